// SPDX-License-Identifier: MIT
#include "run.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <optional>

#include "backup.h"
#include "listing.h"
#include "loader.h"
#include "messages.h"
#include "options.h"
#include "output_file.h"
#include "passes.h"
#include "plan.h"

namespace quelmix {
namespace {

// Puts the output in place of its target. The report lines are written out
// first: a console that failed on the way must leave the target untouched,
// which the output does once it goes out of scope uncommitted.
bool Complete(Report& report, OutputFile& output, Failure* failure) {
  if (!report.Flush()) return Fail(Failure::WriteConsole(report.error()), failure);
  return output.Commit(failure);
}

// What a clean-up or a merge does beside its records: the backup it keeps
// of the target it replaces, and whether it salvages a cut file.
struct Keeping {
  BackupPlan backup;
  bool salvage = false;
};

// What a clean-up or a merge did: what its outcome lines, the totals of
// many clean-ups and its check's status tell.
struct Counts {
  std::uint64_t first = 0;   // records of the first source, or of the file cleaned
  std::uint64_t second = 0;  // records of the second source; none in a clean-up
  std::uint64_t copied = 0;  // records of the first source written
  std::uint64_t added = 0;   // records of the second source written
  std::uint64_t cut = 0;     // bytes after the last whole record, left out
  std::string backup;        // the backup made of the target, or ""
  bool destination_kept = true;  // a check: no valid record of the destination goes
  // Whether a record, or bytes, stayed out of the output: bytes cut are
  // lost to the new file as an erased record is.
  bool dropped() const {
    return copied < first || added < second || cut != 0 || !destination_kept;
  }
};

// A usage error: what was wrong, for the line after the usage text.
RunResult UsageError(const Options& options, Misuse misuse, std::string word,
                     std::uint64_t count, Failure* failure) {
  *failure = Failure::Usage(misuse, std::move(word), count);
  return options.check ? RunResult::kCheckUsage : RunResult::kUsage;
}

// The backup that a run keeps of a target it replaces, as `cp --backup`
// decides it: the CONTROL given, else VERSION_CONTROL's, else "existing";
// the suffix given, else SIMPLE_BACKUP_SUFFIX's, else "~". A salvage keeps
// one whatever it is told: a simple one where none was asked for, or none.
std::optional<RunResult> ReadBackupPlan(const Options& options, BackupPlan* plan,
                                        Failure* failure) {
  if (options.backup) {
    const bool given = !options.control.empty();
    const char* environment = std::getenv("VERSION_CONTROL");
    const std::string control = given ? options.control : environment ? environment : "";
    if (!control.empty()) {
      const ControlWord read = ReadBackupControl(control, &plan->control);
      if (read != ControlWord::kFound) {
        const bool invalid = read == ControlWord::kInvalid;
        const Misuse misuse = given ? (invalid ? Misuse::kInvalidBackup : Misuse::kAmbiguousBackup)
                                    : (invalid ? Misuse::kInvalidVersionControl
                                               : Misuse::kAmbiguousVersionControl);
        return UsageError(options, misuse, control, 0, failure);
      }
    } else {
      plan->control = BackupControl::kExisting;
    }
    plan->suffix = SimpleBackupSuffix(options.suffix ? options.suffix->c_str()
                                                     : std::getenv("SIMPLE_BACKUP_SUFFIX"));
  }
  if (options.salvage && plan->control == BackupControl::kNone) {
    plan->control = BackupControl::kSimple;
    plan->suffix = SimpleBackupSuffix(options.suffix ? options.suffix->c_str()
                                                     : std::getenv("SIMPLE_BACKUP_SUFFIX"));
  }
  return std::nullopt;
}

// Lists every file, going on past those that cannot be listed: each of
// those gets its failure's lines on the error sink, in its place.
RunResult List(FileSystem& file_system, Report& report, const std::vector<std::string>& files,
               std::size_t chunk, ListStyle style, Failure* failure) {
  RunPlan plan;
  try {
    if (!MakePlan(file_system, files, Role::kList, BackupPlan{}, &plan, failure))
      return RunResult::kFailed;
  } catch (const std::bad_alloc&) {
    *failure = Failure::OutOfMemory(files.back());
    return RunResult::kFailed;
  }
  // JSON Lines have no header: every line is one record, or one file.
  if (!style.json) {
    if (style.summary)
      messages::SummaryHeader(report.lines());
    else
      messages::ListHeader(report.lines());
  }
  bool all_listed = true;
  for (const std::string& path : files) {
    Failure file_failure;
    bool listed = false;
    try {
      listed = ListFile(file_system, report, path, chunk, style, &file_failure);
    } catch (const std::bad_alloc&) {
      file_failure = Failure::OutOfMemory(path);
    }
    if (listed) continue;
    all_listed = false;
    // Both kinds of line go to the error sink, and are shown as it shows them.
    const bool terminal = report.errors_terminal();
    const messages::FailureLines lines = messages::Describe(
        file_failure, {.standard_error = terminal, .standard_output = terminal});
    // A console that failed, on this file's lines or any before, ends the
    // listing here: the report writes nothing more.
    if (!report.Error(lines.standard_error + lines.standard_output)) {
      *failure = Failure::WriteConsole(report.error());
      return RunResult::kFailed;
    }
  }
  return all_listed ? RunResult::kCompleted : RunResult::kSomeUnlisted;
}

// What a run that waits for another on its file says, once, on the error
// stream.
std::function<void()> WaitingLine(Report& report, const std::string& path) {
  return [&report, path] { report.Error(messages::WaitingForAnotherRun(report.ShownFile(path))); };
}

// The clean-up.
bool Cleanup(FileSystem& file_system, Report& report, const std::string& path, std::size_t chunk,
             bool check, const Keeping& keeping, Counts* counts, Failure* failure) {
  // Held until the output is in place, and so declared first.
  OpenFile lock;
  if (!check) LockTheReplacedFile(file_system, path, WaitingLine(report, path), &lock);
  Source source(file_system, path);
  source.WatchForWriters();
  if (keeping.salvage) source.AcceptCutTail();
  if (!LoadSources(report, &source, nullptr, nullptr, chunk, failure)) return false;
  // A record file is never empty: one with no valid record is left as it
  // is, and the run says why.
  if (source.valid() == 0) return Fail(Failure::PrepareOutput(path, kErrorNothingToWrite), failure);
  OutputFile output(file_system, path, failure);
  OutputPlan decided;
  decided.sources = {{source.path(), source.as_read(), [&source] { return source.OpenedForWriting(); }}};
  decided.at_least = source.valid() * kRecordSize;
  decided.backup = keeping.backup;
  decided.check = check;
  // A file with nothing to erase or cut is rewritten with its own bytes: it
  // is left as it is, so that backups and scripts do not see it changed.
  if (source.valid() == source.count() && source.cut_bytes() == 0)
    decided.starts_with = source.path();
  if (!output.Open(decided, failure)) return false;
  std::uint64_t written = 0;
  if (!CopyPass(source, report, output, nullptr, &written, failure)) return false;
  // Closed before the output takes its place: a file open here is not
  // replaced on every system, and its watch must end.
  source.Close();
  if (!Complete(report, output, failure)) return false;
  *counts = {.first = source.count(),
             .copied = written,
             .cut = source.cut_bytes(),
             .backup = output.backup_made()};
  return true;
}

// Whether the records of the merge's destination are kept: a destination
// that is neither source is replaced, and its valid records with it, unless
// a backup keeps them. A check says how many would go, on the error stream;
// the run's own lines stay as they are.
bool KeptByTheMerge(FileSystem& file_system, Report& report, const RunPlan& plan,
                    const Keeping& keeping, std::size_t chunk) {
  const FileInfo& destination = plan.files[2].file;
  // A file shorter than a record holds no record to lose; it is not even
  // opened. One cut short still holds its whole records, which --salvage
  // would keep.
  if (destination.kind != FileKind::kRegular || plan.files[2].walk.descriptor >= 0 ||
      keeping.backup.control != BackupControl::kNone || destination.size < kRecordSize)
    return true;
  for (int k = 0; k < 2; ++k)
    if (SameFileAs(plan.files[k].file, destination)) return true;
  Source old(file_system, plan.files[2].path);
  old.AcceptCutTail();
  Failure unread;
  std::uint64_t valid = 0;
  if (!old.Open(chunk, &unread) ||
      !old.Pass(
          [&valid](const unsigned char* records, std::uint64_t, std::uint64_t count) {
            for (std::uint64_t k = 0; k < count; ++k) valid += IsValid(records + k * kRecordSize);
            return true;
          },
          &unread))
    return true;
  if (valid == 0) return true;
  report.Error(messages::WouldReplaceRecords(report.ShownFile(plan.files[2].path), valid));
  return false;
}

// The merge.
bool Merge(FileSystem& file_system, Report& report, const RunPlan& plan, std::size_t chunk,
           bool check, const Keeping& keeping, Counts* counts, Failure* failure) {
  const std::string& first_path = plan.files[0].path;
  const std::string& second_path = plan.files[1].path;
  const std::string& destination = plan.files[2].path;
  // Held until the output is in place, and so declared first.
  OpenFile lock;
  if (!check) LockTheReplacedFile(file_system, destination, WaitingLine(report, destination), &lock);
  // Declared second first, so that a run that ends early closes the first
  // source before the second, as it opens them.
  Source second(file_system, second_path);
  Source first(file_system, first_path);
  // The source the destination replaces is watched for writers.
  for (auto [source, k] : {std::pair{&first, 0}, std::pair{&second, 1}})
    if (plan.files[k].path == destination || SameFileAs(plan.files[k].file, plan.files[2].file))
      source->WatchForWriters();
  std::optional<MergeIndex> index(std::in_place);
  if (!LoadSources(report, &first, &second, &*index, chunk, failure)) return false;
  // With the limit reached by the copy pass alone, no record of the second
  // source is looked up.
  if (first.valid() >= kMergeLimit) index.reset();
  OutputFile output(file_system, destination, failure);
  OutputPlan decided;
  decided.sources = {{first.path(), first.as_read(), [&first] { return first.OpenedForWriting(); }},
                     {second.path(), second.as_read(), [&second] { return second.OpenedForWriting(); }}};
  decided.at_least = first.valid() * kRecordSize;
  decided.backup = keeping.backup;
  decided.check = check;
  // A destination that is the first source, with nothing of it to drop,
  // already holds what the copy pass writes. With the limit reached, that
  // is all; otherwise the source is kept whole, small as it is, and the
  // output waits for a record added after it. Either way, a merge that adds
  // nothing leaves the file as it is.
  if (first.valid() == first.count() && (!index || first.kept_whole())) {
    decided.starts_with = first.path();
    decided.more_may_follow = index.has_value();
  }
  if (!output.Open(decided, failure)) return false;
  std::uint64_t written = 0;
  MergeIndex* lookups = index ? &*index : nullptr;
  if (!CopyPass(first, report, output, lookups, &written, failure)) return false;
  const std::uint64_t copied = written;
  // Each source is closed once its pass is over, and before the output
  // takes the place of either, so that others may write it again.
  first.Close();
  if (!MergePass(second, lookups, report, output, &written, failure)) return false;
  second.Close();
  index.reset();
  // A record file is never empty: a merge that writes no record creates
  // and replaces nothing.
  if (written == 0)
    return Fail(Failure::WriteOutput(destination, kErrorNothingToWrite), failure);
  if (!Complete(report, output, failure)) return false;
  *counts = {.first = first.count(),
             .second = second.count(),
             .copied = copied,
             .added = written - copied,
             .backup = output.backup_made(),
             .destination_kept = !check || KeptByTheMerge(file_system, report, plan, keeping, chunk)};
  return true;
}

// The lines that end a clean-up or a merge once its output is in place, and
// the backup it kept of the target's old file. Quiet, a clean-up with
// nothing to erase or cut says nothing (and keeps no backup).
void SayOutcome(Report& report, const std::vector<std::string>& files, const Counts& counts) {
  if (!report.outcomes()) return;
  if (report.json()) {
    messages::RunJsonLine(report.lines(), {.read = counts.first + counts.second,
                                           .written = counts.copied + counts.added,
                                           .erased = counts.first - counts.copied,
                                           .added = counts.added,
                                           .refused = counts.second - counts.added,
                                           .cut = counts.cut,
                                           .target = files.back(),
                                           .backup = counts.backup});
    return;
  }
  if (files.size() == 3) {
    messages::MergeSummary(report.lines(), report.ShownFile(files[0]), counts.first,
                           report.ShownFile(files[1]), counts.second, report.ShownFile(files[2]),
                           counts.copied + counts.added);
  } else if (report.records() || counts.dropped()) {
    if (counts.cut != 0)
      messages::SalvageCut(report.lines(), report.ShownFile(files[0]), counts.cut);
    messages::Cleaned(report.lines(), report.ShownFile(files[0]), counts.first - counts.copied);
  }
  if (!counts.backup.empty())
    messages::BackupKept(report.lines(), report.ShownFile(files.back()),
                         report.ShownFile(counts.backup));
}

// One clean-up or merge, as the file names say. Memory short anywhere the
// run does not ask for it by name (the report, the pieces waiting to be
// written) fails it with the target's name, like any other failure of its
// output: unwinding has removed the temporary by then, or named it in the
// failure as left behind.
bool CleanupOrMerge(FileSystem& file_system, Report& report, const RunPlan& plan,
                    std::size_t file, std::size_t chunk, bool check, const Keeping& keeping,
                    Counts* counts, Failure* failure) {
  const bool merge = plan.role == Role::kMerge;
  const std::vector<std::string> files =
      merge ? std::vector<std::string>{plan.files[0].path, plan.files[1].path, plan.files[2].path}
            : std::vector<std::string>{plan.files[file].path};
  try {
    const bool done =
        merge ? Merge(file_system, report, plan, chunk, check, keeping, counts, failure)
              : Cleanup(file_system, report, files[0], chunk, check, keeping, counts, failure);
    if (done) SayOutcome(report, files, *counts);
    return done;
  } catch (const std::bad_alloc&) {
    Failure out_of_memory = Failure::OutOfMemory(files.back());
    out_of_memory.left_behind = std::move(failure->left_behind);
    return Fail(std::move(out_of_memory), failure);
  }
}

// How a run or a check of it ended. A check's last lines are written here,
// so that a console failing on them fails the check as a failure, not as a
// finding.
RunResult Outcome(Report& report, bool check, bool done, bool dropped, Failure* failure) {
  if (!done) return check ? RunResult::kCheckFailed : RunResult::kFailed;
  if (!check) return RunResult::kCompleted;
  if (!report.Flush()) {
    *failure = Failure::WriteConsole(report.error());
    return RunResult::kCheckFailed;
  }
  return dropped ? RunResult::kWouldDrop : RunResult::kCompleted;
}

// Writes a failure's lines where the entry point would write them: the
// report so far, then the standard-error line, then the failure's own
// standard-output lines. False once the console has failed.
bool ReportInPlace(Report& report, const Failure& failure) {
  const messages::FailureLines lines = messages::DescribeFor(report, failure);
  if (!lines.keep_report) report.lines().clear();
  if (!report.Error(lines.standard_error)) return false;
  report.lines() += lines.standard_output;
  return report.Flush();
}

// The totals line of many clean-ups: quiet, only when some file had
// something erased or cut, or failed, so that a quiet run with nothing to do
// says nothing.
void SayTotals(Report& report, const messages::CleanTotals& totals) {
  if (!report.outcomes()) return;
  if (!report.records() && totals.erased == 0 && totals.cut == 0 && totals.failed == 0) return;
  messages::CleanedTotals(report.lines(), totals);
}

// Cleans (or checks) each file in turn, each with exactly the lines that
// cleaning it alone prints; a file that fails gets its failure's lines in
// its place, and the others are still cleaned. Many files end with a line of
// totals. The worst outcome decides.
RunResult CleanEach(FileSystem& file_system, Report& report, const RunPlan& plan,
                    std::size_t chunk, bool check, const Keeping& keeping, Failure* failure) {
  RunResult worst = RunResult::kCompleted;
  messages::CleanTotals totals;
  for (std::size_t file = 0; file < plan.files.size(); ++file) {
    // A file named again was cleaned under its first name: a check then
    // says what the run does.
    if (plan.files[file].again) {
      if (!report.Error(messages::NamedAgain(report.ShownFile(plan.files[file].path)))) {
        *failure = Failure::WriteConsole(report.error());
        return check ? RunResult::kCheckFailed : RunResult::kFailed;
      }
      continue;
    }
    Failure file_failure;
    Counts counts;
    const bool done = CleanupOrMerge(file_system, report, plan, file, chunk, check, keeping,
                                     &counts, &file_failure);
    const RunResult outcome = Outcome(report, check, done, counts.dropped(), &file_failure);
    if (outcome == RunResult::kCompleted || outcome == RunResult::kWouldDrop) {
      ++totals.cleaned;
      totals.erased += counts.first - counts.copied;
      totals.cut += counts.cut;
      if (outcome == RunResult::kWouldDrop && worst == RunResult::kCompleted) worst = outcome;
      continue;
    }
    // A console that failed ends the whole run: nothing more can be said.
    if (file_failure.step == Step::kWriteConsole || !ReportInPlace(report, file_failure)) {
      *failure = file_failure.step == Step::kWriteConsole ? file_failure
                                                          : Failure::WriteConsole(report.error());
      return check ? RunResult::kCheckFailed : RunResult::kFailed;
    }
    ++totals.failed;
    worst = check ? RunResult::kSomeChecksFailed : RunResult::kSomeFailed;
  }
  // With --json, each file's summary object says it.
  if (plan.files.size() > 1 && !report.json()) SayTotals(report, totals);
  // A check's last line is written here, as Outcome writes a file's.
  if (check && !report.Flush()) {
    *failure = Failure::WriteConsole(report.error());
    return RunResult::kCheckFailed;
  }
  return worst;
}

}  // namespace

RunResult Run(FileSystem& file_system, Report& report,
              const std::vector<std::string>& arguments, Failure* failure, std::size_t chunk) {
  Options options;
  switch (ReadOptions(arguments, &options, failure)) {
    case Request::kRun:
      break;
    case Request::kHelp:
      return RunResult::kHelp;
    case Request::kVersion:
      return RunResult::kVersion;
    case Request::kUsageError:
      return options.check ? RunResult::kCheckUsage : RunResult::kUsage;
  }
  const std::vector<std::string>& files = options.files;
  if (options.mode == Options::Mode::kList)
    return List(file_system, report, files, chunk,
                {.json = options.json, .summary = options.summary}, failure);
  Keeping keeping;
  keeping.salvage = options.salvage;
  if (const std::optional<RunResult> ended = ReadBackupPlan(options, &keeping.backup, failure))
    return *ended;
  // Quiet, a run keeps its outcome lines and its failures; a check keeps
  // only its failures: its status is the answer.
  if (options.quiet) report.Quiet(options.check ? Report::Keep::kFailures : Report::Keep::kOutcomes);
  if (options.json) report.Json();
  if (options.check && report.errors_terminal()) report.CloseWith(messages::CheckedOnly());
  // Before a byte is written, the run knows every file it reads and
  // replaces, and refuses what would put a record in no file.
  RunPlan plan;
  const Role role = files.size() == 3 && options.mode != Options::Mode::kClean ? Role::kMerge
                                                                                : Role::kClean;
  bool planned = false;
  try {
    planned = MakePlan(file_system, files, role, keeping.backup, &plan, failure);
  } catch (const std::bad_alloc&) {
    *failure = Failure::OutOfMemory(files.back());
  }
  if (!planned) return options.check ? RunResult::kCheckFailed : RunResult::kFailed;
  // Records on the standard output leave it to them alone.
  if (plan.report_to_errors) report.LinesToErrors();
  if (options.mode == Options::Mode::kClean)
    return CleanEach(file_system, report, plan, chunk, options.check, keeping, failure);
  Counts counts;
  const bool done = CleanupOrMerge(file_system, report, plan, 0, chunk, options.check, keeping,
                                   &counts, failure);
  return Outcome(report, options.check, done, counts.dropped(), failure);
}

}  // namespace quelmix
