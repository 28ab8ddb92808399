// SPDX-License-Identifier: MIT
#include "run.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>

#include "backup.h"
#include "listing.h"
#include "source.h"
#include "messages.h"
#include "options.h"
#include "output.h"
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
  /// The folders listed for a dead run's temporaries so far in this run.
  FolderListings* listings = nullptr;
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
  bool target_kept = true;   // a check: no valid record of the target goes
  // Whether a record, or bytes, stayed out of the output: bytes cut are
  // lost to the new file as an erased record is.
  bool dropped() const { return copied < first || added < second || cut != 0 || !target_kept; }
};

// The backup that a run keeps of a target it replaces, as `cp --backup`
// decides it: the CONTROL given, else VERSION_CONTROL's, else "existing";
// the suffix given, else SIMPLE_BACKUP_SUFFIX's, else "~". A salvage keeps
// one whatever it is told: a simple one where none was asked for, or none.
std::optional<Ending> ReadBackupPlan(const Options& options, BackupPlan* plan, Failure* failure) {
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
        *failure = Failure::Usage(misuse, control, 0);
        return Ending::kFailed;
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
Ending List(FileSystem& file_system, Report& report, const std::vector<std::string>& files,
            std::size_t chunk, ListStyle style, Failure* failure) {
  RunPlan plan;
  try {
    if (!MakePlan(file_system, files, Role::kList, BackupPlan{}, &plan, failure))
      return Ending::kFailed;
  } catch (const std::bad_alloc&) {
    *failure = Failure::OutOfMemory(files.back());
    return Ending::kFailed;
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
      return Ending::kFailed;
    }
  }
  return all_listed ? Ending::kDone : Ending::kSomeFailed;
}

// What a run that waits for another on its file says, once, on the error
// stream.
std::function<void()> WaitingLine(Report& report, const std::string& path) {
  return [&report, path] { report.Error(messages::WaitingForAnotherRun(report.ShownFile(path))); };
}

// What one clean-up or merge reads and replaces, as the plan names them: a
// clean-up reads the file it replaces; a merge reads two sources, the second
// looked up among the first, and replaces its destination.
struct Job {
  const NamedFile* first;   // the file cleaned, or the merge's first source
  const NamedFile* second;  // the merge's second source; null in a clean-up
  const NamedFile* target;  // the file the output replaces
  // Whether `source` is the file the output replaces, by its name or by
  // another.
  bool Replaces(const NamedFile& source) const {
    return source.path == target->path || SameFileAs(source.file, target->file);
  }
};

// The job of the plan's merge, or of its clean-up of file number `file`.
Job JobOf(const RunPlan& plan, std::size_t file) {
  if (plan.role == Role::kMerge) return {&plan.files[0], &plan.files[1], &plan.files[2]};
  return {&plan.files[file], nullptr, &plan.files[file]};
}

// Whether the records of the target are kept: a target that is no source is
// replaced, and its valid records with it, unless a backup keeps them. A
// check says how many would go, on the error stream; the run's own lines
// stay as they are.
bool TargetRecordsKept(FileSystem& file_system, Report& report, const Job& job,
                       const Keeping& keeping, std::size_t chunk) {
  const FileInfo& target = job.target->file;
  // A file shorter than a record holds no record to lose; it is not even
  // opened. One cut short still holds its whole records, which --salvage
  // would keep.
  if (target.kind != FileKind::kRegular || job.target->walk.descriptor >= 0 ||
      keeping.backup.control != BackupControl::kNone || target.size < kRecordSize)
    return true;
  for (const NamedFile* source : {job.first, job.second})
    if (source != nullptr && SameFileAs(source->file, target)) return true;
  Source old(file_system, job.target->path);
  old.AcceptCutTail();
  Failure unread;
  std::uint64_t valid = 0;
  // A file that cannot be read (mode 0200) may hold records the run would
  // replace: the check cannot say how many, and says so.
  if (!old.Open(chunk, &unread) ||
      !old.Pass(
          [&valid](const unsigned char* records, std::uint64_t, std::uint64_t count) {
            for (std::uint64_t k = 0; k < count; ++k) valid += IsValid(records + k * kRecordSize);
            return true;
          },
          &unread)) {
    report.Error(messages::CannotCountRecords(report.ShownFile(job.target->path)));
    return false;
  }
  if (valid == 0) return true;
  report.Error(messages::WouldReplaceRecords(report.ShownFile(job.target->path), valid));
  return false;
}

// What the output is told before it opens: the sources it may replace, and
// whether it begins with a source's bytes.
OutputPlan PlanTheOutput(const Job& job, Source& first, std::optional<Source>& second,
                         const Keeping& keeping, bool check) {
  const auto as_read = [](Source& source) {
    return ProtectedSource{source.path(), source.as_read()};
  };
  OutputPlan decided;
  decided.sources = {as_read(first)};
  if (second) decided.sources.push_back(as_read(*second));
  decided.target = job.target;
  decided.check = check;
  decided.listings = keeping.listings;
  // A target that is the first source already holds what the copy pass
  // writes until a record of it is left out, or one added after it: until
  // then it is left as it is, so that backups and scripts do not see it
  // changed when nothing is erased nor added. A cut file is rewritten in
  // any case.
  if (first.cut_bytes() == 0) {
    decided.starts_with = first.path();
    decided.starts_with_file = first.file();
  }
  return decided;
}

// The clean-up or the merge: the lock on the target, the sources loaded,
// the output planned, the passes, each source read once, the output put in
// place.
bool Replace(FileSystem& file_system, Report& report, const Job& job, std::size_t chunk, bool check,
             const Keeping& keeping, Counts* counts, Failure* failure) {
  const std::string& target = job.target->path;
  // Held until the output is in place, and so declared first.
  OpenFile lock;
  // Only a regular file is locked: a FIFO or a device destination is opened
  // once, for writing, and never for reading first.
  const bool replaced = job.target->file.kind == FileKind::kRegular &&
                        job.target->walk.descriptor < 0;
  if (!check && replaced) {
    if (int error = LockTheReplacedFile(file_system, target, WaitingLine(report, target), &lock))
      return Fail(Failure::PrepareOutput(target, error), failure);
  }
  // Declared second first, so that a run that ends early closes the first
  // source before the second, as it opens them.
  std::optional<Source> second;
  if (job.second) second.emplace(file_system, job.second->path);
  Source first(file_system, job.first->path);
  // --salvage makes a clean-up: a merge never takes a cut source.
  if (keeping.salvage) first.AcceptCutTail();
  if (!LoadSources(report, &first, second ? &*second : nullptr, chunk, failure)) return false;
  OutputFile output(file_system, target, failure);
  if (!output.Open(PlanTheOutput(job, first, second, keeping, check), failure)) return false;
  // What the merge pass decides by, gathered as the copy pass reads.
  std::optional<MergeIndex> index;
  if (second) index.emplace();
  std::uint64_t written = 0;
  if (!CopyPass(first, report, output, index ? &*index : nullptr, &written, failure)) return false;
  const std::uint64_t copied = written;
  if (second) {
    // With the limit reached by the copy pass alone, no record of the
    // second source is looked up.
    if (written >= kMergeLimit)
      index.reset();
    else
      index->Seal();
    if (!MergePass(*second, index ? &*index : nullptr, report, output, &written, failure))
      return false;
    index.reset();
  }
  // A record file is never empty: a clean-up or a merge that writes no
  // record creates or replaces nothing, and the run says why, after the
  // last record's line, in a check as in the run.
  if (written == 0) return Fail(Failure::WriteOutput(target, kErrorNothingToWrite), failure);
  // Each source is closed once the passes are over, the output done with
  // it (it may copy the first source's bytes), and before the output takes
  // the place of either: a file open here is not replaced on every system,
  // and others may write it again.
  if (!output.BeforeSourcesClose(failure)) return false;
  first.Close();
  if (second) second->Close();
  if (!Complete(report, output, failure)) return false;
  *counts = {.first = first.count(),
             .second = second ? second->count() : 0,
             .copied = copied,
             .added = written - copied,
             .cut = first.cut_bytes(),
             .backup = output.backup_made(),
             .target_kept = !check || TargetRecordsKept(file_system, report, job, keeping, chunk)};
  return true;
}

// The lines that end a clean-up or a merge once its output is in place, and
// the backup it kept of the target's old file. Quiet, a clean-up with
// nothing to erase or cut says nothing (and keeps no backup).
void SayOutcome(Report& report, const Job& job, const Counts& counts) {
  if (!report.outcomes()) return;
  if (report.json()) {
    messages::RunJsonLine(report.lines(), {.read = counts.first + counts.second,
                                           .written = counts.copied + counts.added,
                                           .erased = counts.first - counts.copied,
                                           .added = counts.added,
                                           .refused = counts.second - counts.added,
                                           .cut = counts.cut,
                                           .target = job.target->path,
                                           .backup = counts.backup});
    return;
  }
  if (job.second) {
    messages::MergeSummary(report.lines(), report.ShownFile(job.first->path), counts.first,
                           report.ShownFile(job.second->path), counts.second,
                           report.ShownFile(job.target->path), counts.copied + counts.added);
  } else if (report.records() || counts.dropped()) {
    if (counts.cut != 0)
      messages::SalvageCut(report.lines(), report.ShownFile(job.first->path), counts.cut);
    messages::Cleaned(report.lines(), report.ShownFile(job.first->path),
                      counts.first - counts.copied);
  }
  if (!counts.backup.empty())
    messages::BackupKept(report.lines(), report.ShownFile(job.target->path),
                         report.ShownFile(counts.backup));
}

// One clean-up or merge, and how it ended: a check's finding, or a failure.
// Memory short anywhere the run does not ask for it by name (the report,
// the pieces waiting to be written) fails it with the target's name, like
// any other failure of its output: unwinding has removed the temporary by
// then, or named it in the failure as left behind.
Ending CleanupOrMerge(FileSystem& file_system, Report& report, const Job& job, std::size_t chunk,
                      bool check, const Keeping& keeping, Counts* counts, Failure* failure) {
  try {
    if (!Replace(file_system, report, job, chunk, check, keeping, counts, failure))
      return Ending::kFailed;
    SayOutcome(report, job, *counts);
    return check && counts->dropped() ? Ending::kDropped : Ending::kDone;
  } catch (const std::bad_alloc&) {
    Failure out_of_memory = Failure::OutOfMemory(job.target->path);
    out_of_memory.left_behind = std::move(failure->left_behind);
    Fail(std::move(out_of_memory), failure);
    return Ending::kFailed;
  }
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
// totals. The worst ending decides.
Ending CleanEach(FileSystem& file_system, Report& report, const RunPlan& plan, std::size_t chunk,
                 bool check, const Keeping& keeping, Failure* failure) {
  Ending worst = Ending::kDone;
  messages::CleanTotals totals;
  for (std::size_t file = 0; file < plan.files.size(); ++file) {
    // A file named again was cleaned under its first name: a check then
    // says what the run does.
    if (plan.files[file].again) {
      if (!report.Error(messages::NamedAgain(report.ShownFile(plan.files[file].path)))) {
        *failure = Failure::WriteConsole(report.error());
        return Ending::kFailed;
      }
      continue;
    }
    Failure file_failure;
    Counts counts;
    Ending ending = CleanupOrMerge(file_system, report, JobOf(plan, file), chunk, check, keeping,
                                   &counts, &file_failure);
    // A check's lines are written file by file: a console that fails on
    // them fails the check, and nothing more is looked at.
    if (ending != Ending::kFailed && check && !report.Flush()) {
      file_failure = Failure::WriteConsole(report.error());
      ending = Ending::kFailed;
    }
    if (ending != Ending::kFailed) {
      ++totals.cleaned;
      totals.erased += counts.first - counts.copied;
      totals.cut += counts.cut;
      worst = std::max(worst, ending);
      continue;
    }
    // A console that failed ends the whole run: nothing more can be said.
    if (file_failure.step == Step::kWriteConsole || !ReportInPlace(report, file_failure)) {
      *failure = file_failure.step == Step::kWriteConsole ? file_failure
                                                          : Failure::WriteConsole(report.error());
      return Ending::kFailed;
    }
    ++totals.failed;
    worst = Ending::kSomeFailed;
  }
  // With --json, each file's summary object says it.
  if (plan.files.size() > 1 && !report.json()) SayTotals(report, totals);
  return worst;
}

// Runs what the options ask for, once they are read.
Ending RunOptions(FileSystem& file_system, Report& report, const Options& options,
                  std::size_t chunk, Failure* failure) {
  const std::vector<std::string>& files = options.files;
  if (options.mode == Options::Mode::kList)
    return List(file_system, report, files, chunk,
                {.json = options.json, .summary = options.summary}, failure);
  Keeping keeping;
  keeping.salvage = options.salvage;
  FolderListings listings;
  keeping.listings = &listings;
  if (const std::optional<Ending> ended = ReadBackupPlan(options, &keeping.backup, failure))
    return *ended;
  // Quiet, a run keeps its outcome lines and its failures; a check keeps
  // only its failures: its status is the answer.
  // Under --json, the summary objects are the answer a script reads: -q
  // keeps them, check or not.
  if (options.quiet)
    report.Quiet(options.check && !options.json ? Report::Keep::kFailures
                                                : Report::Keep::kOutcomes);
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
  if (!planned) return Ending::kFailed;
  // Records on the standard output leave it to them alone.
  if (plan.report_to_errors) report.LinesToErrors();
  if (options.mode == Options::Mode::kClean)
    return CleanEach(file_system, report, plan, chunk, options.check, keeping, failure);
  Counts counts;
  return CleanupOrMerge(file_system, report, JobOf(plan, 0), chunk, options.check, keeping, &counts,
                        failure);
}

}  // namespace

int ExitStatus(const RunResult& result) {
  switch (result.ending) {
    case Ending::kDone:
      return 0;
    case Ending::kDropped:
      return 1;
    case Ending::kSomeFailed:
    case Ending::kFailed:
      // A check that fails says so apart from one that finds records to drop.
      return result.check ? 2 : 1;
  }
  return 1;
}

RunResult Run(FileSystem& file_system, Report& report, const std::vector<std::string>& arguments,
              Failure* failure, std::size_t chunk) {
  Options options;
  const Request request = ReadOptions(arguments, &options, failure);
  // Help and version check nothing, whatever else the words say.
  RunResult result{.check = options.check && request != Request::kHelp &&
                            request != Request::kVersion};
  switch (request) {
    case Request::kHelp:
      messages::Help(report.lines());
      break;
    case Request::kVersion:
      messages::Version(report.lines());
      break;
    case Request::kUsageError:
      result.ending = Ending::kFailed;
      break;
    case Request::kRun:
      result.ending = RunOptions(file_system, report, options, chunk, failure);
      break;
  }
  if (result.ending == Ending::kFailed) {
    // A usage error, in the words or in the backup's control, comes after
    // the usage text as it always was; the entry point says what was wrong.
    if (failure->step == Step::kUsage) messages::Usage(report.lines());
    return result;
  }
  // The last lines are written here, so that a console failing on them
  // fails the run, or the check, as a failure and not as a finding.
  if (!report.Flush()) {
    *failure = Failure::WriteConsole(report.error());
    result.ending = Ending::kFailed;
  }
  return result;
}

}  // namespace quelmix
