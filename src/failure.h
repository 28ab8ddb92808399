// SPDX-License-Identifier: MIT
// A failure of a run, as a value: which step failed, on which argument (as
// typed), with which system error. Only the entry point turns it into lines.

#ifndef QUELMIX_FAILURE_H_
#define QUELMIX_FAILURE_H_

#include <cstdint>
#include <string>
#include <utility>

namespace quelmix {

/// Error number used when a read ends early without a system error.
inline constexpr int kErrorShortRead = -1;
/// Error number used when a source that the output would replace was changed
/// by someone else after it was read: replacing it would lose that change.
inline constexpr int kErrorSourceChanged = -2;
/// Error number used when the target is a block device: it cannot shrink, so
/// writing a shorter file over it would leave stale records behind.
inline constexpr int kErrorBlockDevice = -3;

/// Error number used when the target would be written in place over a source
/// of the run: the source would be overwritten while it is read.
inline constexpr int kErrorWrittenInPlace = -4;
/// Error numbers used when a file of the run is also the standard output, or
/// the standard error: the report would be written into it.
inline constexpr int kErrorIsStandardOutput = -5;
inline constexpr int kErrorIsStandardError = -6;
/// Error number used when another process opened the replaced source for
/// writing just as it was replaced: what it wrote went to the old file.
inline constexpr int kErrorChangedWhileReplaced = -7;

/// The step at which a run failed.
enum class Step {
  kOpenSource,          ///< a source cannot be opened for reading
  kMeasureSource,       ///< a source's size cannot be measured by seeking
  kNotRecordFile,       ///< a source's size is 0 or not a multiple of 820
  kAllocateFirst,       ///< no memory for the first source's records
  kAllocateSecond,      ///< no memory for the second source's records
  kReadSource,          ///< a source read returned fewer records than it holds
  kPrepareOutput,       ///< the output cannot be opened for writing
  kWriteOutput,         ///< a write, sync, close or rename of the output failed
  kWriteConsole,        ///< the standard output cannot be written
  kGuardStreams,        ///< descriptors 0-2 cannot be held open
  kOutOfMemory,         ///< memory ran short other than for a source's records
  kUsage,               ///< the words do not make a run; `error` holds the Misuse
};

/// What is wrong with the words of a usage error.
enum class Misuse {
  kUnknownOption,    ///< `path` is a word that starts with "--" and is no option
  kFileCount,        ///< `number` file names, where a run takes 1 or 3
  kNoFile,           ///< `path` is an option that takes one or more file names
  kListAlone,        ///< --list with --check or --clean
  kJsonWithoutList,  ///< --json without --list
  kInvalidBackup,    ///< `path` is a --backup CONTROL that names no control
  kAmbiguousBackup,  ///< `path` is a --backup CONTROL that starts several
  kInvalidVersionControl,    ///< as kInvalidBackup, from VERSION_CONTROL
  kAmbiguousVersionControl,  ///< as kAmbiguousBackup, from VERSION_CONTROL
  kNoSuffix,         ///< `path` is -S or --suffix with no suffix after it
  kSalvageWithList,  ///< --salvage with --list
};

/// What failed, where, and why.
struct Failure {
  Step step = Step::kOpenSource;
  std::string path;         ///< the argument as typed ("" for the console)
  int error = 0;            ///< errno at the failing call, or kErrorShortRead
  std::uint64_t number = 0; ///< size in bytes (kNotRecordFile) or record count (kReadSource)
  std::string left_behind;  ///< a temporary that could not be removed, or ""

  /// A failure of `step` on `path`, with its error and number.
  static Failure At(Step step, std::string path, int error, std::uint64_t number = 0) {
    Failure failure;
    failure.step = step;
    failure.path = std::move(path);
    failure.error = error;
    failure.number = number;
    return failure;
  }

  /// A usage error: what was wrong, and the word or count it concerns.
  static Failure Usage(Misuse misuse, std::string word, std::uint64_t count) {
    Failure failure;
    failure.step = Step::kUsage;
    failure.error = static_cast<int>(misuse);
    failure.path = std::move(word);
    failure.number = count;
    return failure;
  }
};

/// The failure of a write to the standard output.
inline Failure ConsoleFailure(int error) {
  Failure failure;
  failure.step = Step::kWriteConsole;
  failure.error = error;
  return failure;
}

}  // namespace quelmix

#endif  // QUELMIX_FAILURE_H_
