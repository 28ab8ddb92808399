// SPDX-License-Identifier: MIT
// The command line as the GNU tools read theirs, and the one table of
// options that the reading, the help and the manual page share.

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "messages.h"
#include "options.h"
#include "test_support.h"

namespace quelmix {
namespace {

// What a reading gave, in a few words: the request, the options set, and
// the files after a '|'; or the usage error's line, and "(check)" when it
// fails a check.
std::string Read(const std::vector<std::string>& words) {
  Options options;
  Failure failure;
  const Request request = ReadOptions(words, &options, &failure);
  switch (request) {
    case Request::kHelp: return "help";
    case Request::kVersion: return "version";
    case Request::kUsageError: {
      std::string line = messages::Describe(failure).standard_error;
      line = line.substr(0, line.find('\n'));
      return options.check ? line + " (check)" : line;
    }
    case Request::kRun: break;
  }
  std::string shown;
  const auto add = [&shown](bool set, const std::string& word) {
    if (set) shown += word + " ";
  };
  add(options.mode == Options::Mode::kClean, "clean");
  add(options.mode == Options::Mode::kList, "list");
  add(options.check, "check");
  add(options.quiet, "quiet");
  add(options.json, "json");
  add(options.summary, "summary");
  add(options.salvage, "salvage");
  add(options.backup, "backup");
  add(!options.control.empty(), "control=" + options.control);
  add(options.suffix.has_value(), "suffix=" + options.suffix.value_or(""));
  shown += "|";
  for (const std::string& file : options.files) shown += " " + file;
  return shown;
}

TEST(Options, Grammar) {
  const struct {
    std::vector<std::string> words;
    std::string read;
  } cases[] = {
      // Short options bundle, and take a value attached or as the next word.
      {{"-qb", "a.dat"}, "quiet backup | a.dat"},
      {{"-S.bak", "a.dat"}, "backup suffix=.bak | a.dat"},
      {{"-qS.bak", "a.dat"}, "quiet backup suffix=.bak | a.dat"},
      {{"-Sq", "a.dat"}, "backup suffix=q | a.dat"},
      {{"-qS", "--", "a.dat"}, "quiet backup suffix=-- | a.dat"},
      {{"--suffix", ".old", "a.dat"}, "backup suffix=.old | a.dat"},
      {{"--suffix=", "a.dat"}, "backup suffix= | a.dat"},
      {{"--backup=numbered", "-b", "a.dat"}, "backup control=numbered | a.dat"},
      // --backup takes its CONTROL after '=' only: the next word is a file.
      {{"--backup", "numbered", "a.dat"},
       "quelmix: 2 file names; a run takes 1 (clean-up) or 3 (merge)"},
      // Other names of --check.
      {{"-n", "a.dat"}, "check | a.dat"},
      {{"--dry-run", "a.dat"}, "check | a.dat"},
      {{"-nq", "a.dat"}, "check quiet | a.dat"},
      // Options after the file names are options.
      {{"a.dat", "b.dat", "d.dat", "--check"}, "check | a.dat b.dat d.dat"},
      {{"a.dat", "b.dat", "--check"},
       "quelmix: 2 file names; a run takes 1 (clean-up) or 3 (merge) (check)"},
      {{"a.dat", "--clean", "b.dat", "-q"}, "clean quiet | a.dat b.dat"},
      {{"a.dat", "--list", "--json"}, "list json | a.dat"},
      {{"a.dat", "--help"}, "help"},
      {{"a.dat", "-qh"}, "help"},
      // "--" ends the options; a lone "-" is a file name.
      {{"--", "--check"}, "| --check"},
      {{"--", "--help"}, "| --help"},
      {{"-q", "--", "-n", "--", "-x"}, "quiet | -n -- -x"},
      {{"-"}, "| -"},
      {{"--list", "-", "-q"}, "list quiet | -"},
      // Unknown and misused options.
      {{"-x", "a.dat"}, "quelmix: invalid option -- 'x'"},
      {{"-qx", "-n", "a.dat"}, "quelmix: invalid option -- 'x' (check)"},
      {{"-xn", "a.dat"}, "quelmix: invalid option -- 'x' (check)"},
      {{"--frobnicate", "a.dat"}, "quelmix: unknown option '--frobnicate'"},
      {{"--che", "a.dat"}, "quelmix: unknown option '--che'"},
      {{"--checked", "a.dat", "-n"}, "quelmix: unknown option '--checked' (check)"},
      {{"--quiet=yes", "a.dat"}, "quelmix: option '--quiet' doesn't allow an argument"},
      {{"--dry-run=", "a.dat"}, "quelmix: option '--dry-run' doesn't allow an argument"},
      {{"-S"}, "quelmix: -S takes a suffix: -S SUFFIX or --suffix=SUFFIX"},
      {{"a.dat", "-qS"}, "quelmix: -S takes a suffix: -S SUFFIX or --suffix=SUFFIX"},
      {{"a.dat", "--suffix"}, "quelmix: --suffix takes a suffix: -S SUFFIX or --suffix=SUFFIX"},
      // Help and version where they stand, unless a usage error came first.
      {{"--help", "--frobnicate"}, "help"},
      {{"--frobnicate", "--help"}, "quelmix: unknown option '--frobnicate'"},
      {{"--version", "--help"}, "version"},
      {{"-Vh"}, "version"},
      // Options that do not go together, wherever they stand.
      {{"a.dat", "--summary"}, "quelmix: --summary goes with --list only"},
      {{"--summary", "a.dat", "--list"}, "list summary | a.dat"},
      {{"a.dat", "--list", "-n"}, "quelmix: --list goes with neither --check nor --clean (check)"},
      // -b goes with every mode, so that an alias of "quelmix -b" is safe.
      {{"-b", "--list", "--summary", "a.dat"}, "list summary backup | a.dat"},
      {{"-b", "-n", "--clean", "a.dat"}, "clean check backup | a.dat"},
      {{"-b", "--version"}, "version"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const std::string& word : c.words) words += word + " ";
    SCOPED_TRACE(words);
    EXPECT_EQ(Read(c.words), c.read);
  }
}

// The text between "# OPTIONS" and the next section of the manual page.
std::string ManualOptions() {
  const std::string page =
      testing::ReadFile(std::string(QUELMIX_SOURCE_DIR) + "/docs/quelmix.1.scd").value_or("");
  const std::size_t start = page.find("\n# OPTIONS\n");
  if (start == std::string::npos) return "";
  const std::size_t end = page.find("\n# ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The option names of the help's list of options: the first column of each
// line that starts with "  -", without the value ("[=CONTROL]", "=SUFFIX").
std::set<std::string> HelpOptionNames() {
  std::string help;
  messages::Help(help);
  std::set<std::string> names;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    std::istringstream column(line.substr(2, line.find("  ", 2) - 2));
    for (std::string name; std::getline(column, name, ',');) {
      if (name.front() == ' ') name.erase(0, 1);
      names.insert(name.substr(0, name.find_first_of("[=")));
    }
  }
  return names;
}

// Every option of the table, by each of its names, in the help's list of
// options and in the manual's OPTIONS.
TEST(Options, EveryOptionIsInTheHelpAndTheManual) {
  const std::set<std::string> help = HelpOptionNames();
  const std::string manual = ManualOptions();
  ASSERT_NE(manual, "");
  for (const OptionEntry& entry : OptionTable()) {
    std::vector<std::string> names = {"--" + std::string(entry.long_name)};
    if (!entry.other_long_name.empty()) names.push_back("--" + std::string(entry.other_long_name));
    if (entry.short_name != '\0') names.push_back(std::string{'-', entry.short_name});
    for (const std::string& name : names) {
      EXPECT_EQ(help.count(name), 1u) << name << " is not in the help";
      EXPECT_NE(manual.find("*" + name + "*"), std::string::npos)
          << name << " is not in the manual's OPTIONS";
    }
  }
}

}  // namespace
}  // namespace quelmix
