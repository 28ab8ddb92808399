// SPDX-License-Identifier: MIT
// Every text the tool prints, in one place. Each function appends its line(s)
// to `out` exactly as the tool prints them.

#ifndef QUELMIX_MESSAGES_H_
#define QUELMIX_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"
#include "verdict.h"

namespace quelmix {
struct FileSummary;
class Report;
}  // namespace quelmix

namespace quelmix::messages {

/// The three lines of the usage text.
void Usage(std::string& out);

/// The usage text, what both modes do, and the options: `quelmix --help`.
void Help(std::string& out);

/// "quelmix <version>" and the license line: `quelmix --version`.
void Version(std::string& out);

/// The line of a tool that ran out of memory outside a run (in setting up or
/// ending its console): a fixed text, which takes no memory to write.
std::string_view OutOfMemory();

/// The line that ends a check on a terminal: nothing was written.
std::string CheckedOnly();

/// Under --check, a merge's destination that is neither source and cannot
/// be read: the run would replace whatever records it holds.
std::string CannotCountRecords(std::string_view path);

/// The line for the error stream when a run waits for another run of the
/// tool to finish with the file it replaces.
std::string WaitingForAnotherRun(std::string_view path);

/// The line for the error stream when a file of --clean or --salvage is
/// named again, under its own name or another: it is taken once.
std::string NamedAgain(std::string_view path);

/// The line for the error stream when a check finds that the merge would
/// replace the `valid` valid records of its destination, which no backup
/// keeps.
std::string WouldReplaceRecords(std::string_view path, std::uint64_t valid);

/// A file name cut or blank-filled to exactly ten bytes, as it starts every
/// per-record line.
std::string FileField(std::string_view path);

/// "<file field> consists of <count> quelms", the count in decimal.
void RecordCount(std::string& out, std::string_view path, std::uint64_t count);

/// The per-record line of a decision: "<file field> : <name> -> <verdict>",
/// the verdict of kOtherClass as "is <class>, should be <class> !"; and for
/// kOverLimit "<limit> quelms is maximum for <file field>". `file_field` is
/// the FileField of the file reported on.
void RecordLine(std::string& out, std::string_view file_field, std::string_view name,
                const Decision& decision);

/// A decision on a record as a JSON object on a line of its own (JSON
/// Lines): "type":"record", the file's fields (JsonFileFields()), index,
/// name and name_hex as a listing gives them, the verdict as one word
/// (VerdictWord()), and for a record left out the reason, as its report
/// line says it.
void DecisionJsonLine(std::string& out, std::string_view file_fields, std::uint64_t index,
                      const unsigned char* record, const Decision& decision);

/// The stable word of a verdict in JSON: written, added, invalid,
/// duplicate_quelm, duplicate_name, other_class or over_limit.
std::string_view VerdictWord(Verdict verdict);

/// What a clean-up or a merge did, for its JSON summary.
struct RunSummary {
  std::uint64_t read = 0;     ///< records of the sources
  std::uint64_t written = 0;  ///< records in the output
  std::uint64_t erased = 0;   ///< invalid records of the first source, or of the file cleaned
  std::uint64_t added = 0;    ///< records of the second source added
  std::uint64_t refused = 0;  ///< records of the second source left out
  std::uint64_t cut = 0;      ///< bytes after the last whole record, left out
  std::string_view target;    ///< the file written, as typed
  std::string_view backup;    ///< the backup made of it, or ""
};

/// The summary of a clean-up or a merge as a JSON object on a line of its
/// own: "type":"summary", the counts, the file written (file, file_hex) and
/// the backup made (backup, backup_hex; both null when none was made).
void RunJsonLine(std::string& out, const RunSummary& summary);

/// The last line of a clean-up.
void Cleaned(std::string& out, std::string_view path, std::uint64_t erased);

/// The line of a salvage that cut bytes after the last whole record:
/// "<file>: <bytes> bytes after the last whole record cut".
void SalvageCut(std::string& out, std::string_view path, std::uint64_t bytes);

/// The line of a run that kept the old file of its target as a backup:
/// "<target>: old file kept as <backup>".
void BackupKept(std::string& out, std::string_view target, std::string_view backup);

/// What a clean-up of many files did, for its line of totals.
struct CleanTotals {
  std::uint64_t cleaned = 0;  ///< files cleaned (or, in a check, that would be)
  std::uint64_t erased = 0;   ///< records erased from them
  std::uint64_t cut = 0;      ///< bytes cut after their last whole record
  std::uint64_t failed = 0;   ///< files that failed
};

/// The last line of a clean-up of many files: "Total: <n> file(s) cleaned,
/// <n> invalid slot(s) erased, <n> byte(s) cut, <n> file(s) failed".
void CleanedTotals(std::string& out, const CleanTotals& totals);

/// The two summary lines of a merge.
void MergeSummary(std::string& out, std::string_view source1, std::uint64_t first_count,
                  std::string_view source2, std::uint64_t second_count,
                  std::string_view destination, std::uint64_t written);

/// The header line of a listing: its columns, separated by tabs.
void ListHeader(std::string& out);

/// The header line of a summary listing: its columns, separated by tabs.
void SummaryHeader(std::string& out);

/// The summary listing's line for a file, `file` its name as Listed() shows
/// it: its records, valid and invalid ones, the valid ones of each weight
/// class, and the records whose name an earlier one bears.
void SummaryLine(std::string& out, std::string_view file, const FileSummary& summary);

/// The same as a JSON object on a line of its own; `file_fields` as
/// JsonFileFields() gives them.
void SummaryJsonLine(std::string& out, std::string_view file_fields, const FileSummary& summary);

/// The listing's line for record number `index` of a file; `file` is the
/// file's name as Listed() shows it.
void ListLine(std::string& out, std::string_view file, std::uint64_t index,
              const unsigned char* record);

/// The file's fields of a JSON listing line: `"file":"<name>"` (null where
/// the name is no valid UTF-8) and `"file_hex":"<its bytes in hex>"`.
std::string JsonFileFields(std::string_view path);

/// One record as a JSON object on a line of its own (JSON Lines): the
/// file's fields, index, name and name_hex (as the file's), chassis, class
/// (null outside 1-20), weight (a number; null when not finite, with
/// weight_text "nan", "inf" or "-inf" after it), cost and valid.
void ListJsonLine(std::string& out, std::string_view file_fields, std::uint64_t index,
                  const unsigned char* record);

/// The platform's text for a system error number (kErrorShortRead included).
std::string SystemMessage(int error);

/// "<path>: <system message>": the system-error line for an argument as
/// typed.
std::string SystemErrorLine(std::string_view path, int error);

/// One of the standard streams that a failure's lines go to.
enum class Stream { kStandardError, kStandardOutput };

/// The lines that report a failure: first those for the standard error
/// stream, then those for the standard output.
struct FailureLines {
  std::string standard_error;
  std::string standard_output;
  /// The stream of the line that says what failed (and of the line naming a
  /// temporary left behind): the standard error, unless that is a file of
  /// the run; then the standard output.
  Stream stream = Stream::kStandardError;
  /// Whether the report's pending lines may still be written: not when the
  /// standard output or error is a file of the run.
  bool keep_report = true;
};

/// Which of the streams that a failure's lines are bound for a terminal
/// shows.
struct Terminals {
  bool standard_error = false;
  bool standard_output = false;
};

/// How a failure is reported. The file name in a line bound for a terminal
/// has its controls masked (MaskControls()).
FailureLines Describe(const Failure& failure, Terminals terminals = {});

/// How a failure is reported beside `report`: as Describe() says, for the
/// terminals it writes to; a JSON report keeps the standard output for its
/// objects, so every line of the failure goes to the standard error, unless
/// that is a file of the run (FailureLines::stream).
FailureLines DescribeFor(const Report& report, const Failure& failure);

}  // namespace quelmix::messages

#endif  // QUELMIX_MESSAGES_H_
