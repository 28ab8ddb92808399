// SPDX-License-Identifier: MIT
// A failure of a run, as a value: which step failed, on which argument (as
// typed), with which system error. Only the entry point turns it into lines.

#ifndef QUELMIX_FAILURE_H_
#define QUELMIX_FAILURE_H_

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace quelmix {

/// Error number used when a read of a source ends early without a system
/// error.
inline constexpr int kErrorShortRead = -1;
/// Error number used when a file of the run changed after it was read: the
/// source or target that the output would replace, whose change the
/// replacing would lose.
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
/// Error number used when a backup would replace another file named on the
/// command line: that file's records would be in no file.
inline constexpr int kErrorNamedOnCommandLine = -8;
/// Error number used when an output would hold no record: a record file is
/// never empty, so the files are left as they were.
inline constexpr int kErrorNothingToWrite = -9;
/// Error number used when another process held the lock on the file a run
/// replaces for as long as a run waits for it.
inline constexpr int kErrorLockHeld = -10;

/// The step at which a run failed.
enum class Step {
  kOpenSource,      ///< a source cannot be opened for reading, or a file
                    ///< listed as it comes cannot be read
  kMeasureSource,   ///< a source's size cannot be measured by seeking
  kNotRecordFile,   ///< a source's size is 0 or not a multiple of 820
                    ///< (salvaged: less than 820)
  kAllocateFirst,   ///< no memory for the first source's records, or for
                    ///< the chunk of a listed file
  kAllocateSecond,  ///< no memory for the second source's records
  kReadSource,      ///< a read of a source failed or ended early
  kPrepareOutput,   ///< the output cannot be opened for writing
  kWriteOutput,     ///< a write, sync, close or rename of the output failed
  kWriteConsole,    ///< the standard output cannot be written
  kGuardStreams,    ///< descriptors 0-2 cannot be held open
  kOutOfMemory,     ///< memory ran short other than for a source's records
  kUsage,           ///< the words do not make a run; `error` holds the Misuse
};

/// What is wrong with the words of a usage error.
enum class Misuse {
  kUnknownOption,            ///< `path` is a word that starts with "--" and is no option
  kInvalidOption,            ///< `path` is the letter of a short option there is none of
  kTakesNoArgument,          ///< `path` is "--name" of a switch given "--name=value"
  kFileCount,                ///< `number` file names, where a run takes 1 or 3
  kNoFile,                   ///< `path` is an option that takes one or more file names
  kListAlone,                ///< --list with --check or --clean
  kSummaryWithoutList,       ///< --summary without --list
  kInvalidBackup,            ///< `path` is a --backup CONTROL that names no control
  kAmbiguousBackup,          ///< `path` is a --backup CONTROL that starts several
  kInvalidVersionControl,    ///< as kInvalidBackup, from VERSION_CONTROL
  kAmbiguousVersionControl,  ///< as kAmbiguousBackup, from VERSION_CONTROL
  kNoSuffix,                 ///< `path` is -S or --suffix with no suffix after it
  kSalvageWithList,          ///< --salvage with --list
};

/// What failed, where, and why. Made by the constructor of its step.
struct Failure {
  Step step = Step::kOpenSource;
  /// The argument as typed: the source, the target, or the backup or folder
  /// of the target that failed; the word of a usage error; "" for the console.
  std::string path;
  /// errno at the failing call, or one of the kError numbers above; the
  /// Misuse of a usage error.
  int error = 0;
  /// Size in bytes (kNotRecordFile), record count (kReadSource) or count of
  /// file names (kUsage).
  std::uint64_t number = 0;
  std::string left_behind;  ///< a temporary that could not be removed, or ""

  /// A source that cannot be opened, or a file listed as it comes that
  /// cannot be read.
  static Failure OpenSource(std::string path, int error) {
    return Of(Step::kOpenSource, std::move(path), error, 0);
  }
  /// A source whose size cannot be measured.
  static Failure MeasureSource(std::string path, int error) {
    return Of(Step::kMeasureSource, std::move(path), error, 0);
  }
  /// A source of `size` bytes, which is no record file.
  static Failure NotRecordFile(std::string path, std::uint64_t size) {
    return Of(Step::kNotRecordFile, std::move(path), 0, size);
  }
  /// No memory for the first source's records, or for a listed file's.
  static Failure AllocateFirst(std::string path) {
    return Of(Step::kAllocateFirst, std::move(path), 0, 0);
  }
  /// No memory for the second source's records.
  static Failure AllocateSecond(std::string path) {
    return Of(Step::kAllocateSecond, std::move(path), 0, 0);
  }
  /// A read of a source of `count` records that failed or ended early
  /// (kErrorShortRead).
  static Failure ReadSource(std::string path, int error, std::uint64_t count) {
    return Of(Step::kReadSource, std::move(path), error, count);
  }
  /// An output that cannot be prepared; `path` is the target, or what the
  /// failure names in its place (a folder, a backup, a console).
  static Failure PrepareOutput(std::string path, int error) {
    return Of(Step::kPrepareOutput, std::move(path), error, 0);
  }
  /// A write, sync, close, backup or rename of the output that failed.
  static Failure WriteOutput(std::string path, int error) {
    return Of(Step::kWriteOutput, std::move(path), error, 0);
  }
  /// A write to the standard output that failed.
  static Failure WriteConsole(int error) { return Of(Step::kWriteConsole, "", error, 0); }
  /// Descriptors 0-2 that cannot be held open.
  static Failure GuardStreams(int error) { return Of(Step::kGuardStreams, "", error, 0); }
  /// Memory short other than for a source's records, in a run on `target`
  /// or a listing of it.
  static Failure OutOfMemory(std::string target) {
    return Of(Step::kOutOfMemory, std::move(target), ENOMEM, 0);
  }
  /// A usage error: what was wrong, and the word or count it concerns.
  static Failure Usage(Misuse misuse, std::string word, std::uint64_t count) {
    return Of(Step::kUsage, std::move(word), static_cast<int>(misuse), count);
  }

 private:
  static Failure Of(Step step, std::string path, int error, std::uint64_t number) {
    Failure failure;
    failure.step = step;
    failure.path = std::move(path);
    failure.error = error;
    failure.number = number;
    return failure;
  }
};

/// Stores `what` in `*failure` and returns false: the way out of a step
/// that failed.
inline bool Fail(Failure what, Failure* failure) {
  *failure = std::move(what);
  return false;
}

}  // namespace quelmix

#endif  // QUELMIX_FAILURE_H_
