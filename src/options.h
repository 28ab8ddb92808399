// SPDX-License-Identifier: MIT
// The command line: one table of the options, which the reading of the words
// and the help both follow, read as the GNU tools read theirs.

#ifndef QUELMIX_OPTIONS_H_
#define QUELMIX_OPTIONS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

namespace quelmix {

/// What an option of the table asks for.
enum class Option {
  kCheck,
  kClean,
  kQuiet,
  kSalvage,
  kBackup,
  kSuffix,
  kList,
  kJson,
  kSummary,
  kHelp,
  kVersion,
};

/// What an option takes after its name.
enum class Takes {
  kNothing,   ///< a switch: "--quiet=yes" is a usage error
  kOptional,  ///< a value after '=' only ("--backup=simple"); none for its short name
  kValue,     ///< a value: attached ("-S.bak", "--suffix=.bak") or the next word
};

/// One row of the option table.
struct OptionEntry {
  Option option;
  char short_name;                   ///< '\0' for none
  std::string_view long_name;        ///< without its "--"
  std::string_view other_long_name;  ///< another long name for it, or ""
  Takes takes;
  std::string_view value_name;  ///< the value as the help names it: CONTROL
};

/// Every option, in the order the help lists them.
std::span<const OptionEntry> OptionTable();

/// What the words of a command line ask for.
struct Options {
  enum class Mode { kCleanupOrMerge, kList, kClean } mode = Mode::kCleanupOrMerge;
  bool check = false;
  bool quiet = false;
  bool json = false;
  bool summary = false;               // --summary: a line a file, with --list
  bool salvage = false;               // --salvage: cut files are taken, a backup kept
  bool backup = false;                // a backup asked for: -b, --backup[=CONTROL], -S, --suffix
  std::string control;                // the CONTROL of --backup=CONTROL; "" for the environment's
  std::optional<std::string> suffix;  // of -S or --suffix
  std::vector<std::string> files;     // the file names, in their order
};

/// What reading the command line ends in.
enum class Request {
  kRun,         ///< the options and files make a run, a check or a listing
  kHelp,        ///< --help (or the host's own help word) came first
  kVersion,     ///< --version came first
  kUsageError,  ///< `failure` says what was wrong; `check` is still read
};

/// Reads the words after the tool's name as the GNU tools do. Options may
/// stand anywhere before "--", among the file names; every word after it,
/// and every other word (a lone "-" included), is a file name. Short options
/// bundle ("-qb") and take their value attached ("-S.bak") or as the next
/// word; a long option takes its value after '=' (or, for -S's, as the next
/// word). Only the exact long names are options: no abbreviations. Help and
/// version end the reading where they stand, unless a usage error came
/// before them; after a usage error the words are still read for --check,
/// whose status the error takes.
Request ReadOptions(const std::vector<std::string>& words, Options* options, Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_OPTIONS_H_
