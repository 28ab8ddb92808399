// SPDX-License-Identifier: MIT
#include "run.h"

#include <cerrno>
#include <new>
#include <optional>

#include "listing.h"
#include "loader.h"
#include "messages.h"
#include "output_file.h"
#include "passes.h"

namespace quelmix {
namespace {

// Puts the output in place of its target. The report lines are written out
// first: a console that failed on the way must leave the target untouched,
// which the output does once it goes out of scope uncommitted.
bool Complete(Report& report, OutputFile& output, Failure* failure) {
  if (!report.Flush()) {
    *failure = ConsoleFailure(report.error());
    return false;
  }
  return output.Commit(failure);
}

// Ends the output on every way out of a mode: a temporary that cannot be
// removed is named in the failure, so that the user can remove it.
class EndsOutput {
 public:
  EndsOutput(OutputFile& output, Failure* failure) : output_(output), failure_(failure) {}
  ~EndsOutput() { output_.Discard(failure_); }
  EndsOutput(const EndsOutput&) = delete;
  EndsOutput& operator=(const EndsOutput&) = delete;

 private:
  OutputFile& output_;
  Failure* failure_;
};

// Memory short anywhere but for the sources' buffers and the index of names
// (the report, the pieces waiting to be written) fails the run like any other
// failure of its output: the output object is gone by now, and with it the
// temporary.
bool OutOfMemory(const std::string& target, Failure* failure) {
  failure->step = Step::kOutOfMemory;
  failure->path = target;
  failure->error = ENOMEM;
  failure->number = 0;
  return false;
}

// What the words before the file names ask for.
struct Options {
  enum class Mode { kRun, kCheck, kList } mode = Mode::kRun;
  std::size_t first_file = 0;  // index of the first file name
};

// Reads the options, which end at the first word that is none, or after
// "--". Only the exact words are options; --help and --version end the run
// where they stand.
std::optional<RunResult> ReadOptions(const std::vector<std::string>& arguments,
                                     Options* options) {
  bool check = false;
  bool list = false;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word == "--help") return RunResult::kHelp;
    if (word == "--version") return RunResult::kVersion;
    if (word == "--check") {
      check = true;
    } else if (word == "--list") {
      list = true;
    } else if (word.rfind("--", 0) == 0) {
      return RunResult::kUsage;
    } else {
      break;
    }
  }
  if (check && list) return RunResult::kUsage;
  options->mode = list ? Options::Mode::kList : check ? Options::Mode::kCheck : Options::Mode::kRun;
  options->first_file = i;
  const std::size_t files = arguments.size() - i;
  if (list ? files == 0 : files != 1 && files != 3) return RunResult::kUsage;
  return std::nullopt;
}

// Lists every file, going on past those that cannot be listed: each of
// those gets its failure's lines on the error sink, in its place.
RunResult List(FileSystem& file_system, Report& report,
               const std::vector<std::string>& files, std::size_t chunk, Failure* failure) {
  messages::ListHeader(report.lines());
  bool all_listed = true;
  for (const std::string& path : files) {
    Failure file_failure;
    bool listed = false;
    try {
      listed = ListFile(file_system, report, path, chunk, &file_failure);
    } catch (const std::bad_alloc&) {
      OutOfMemory(path, &file_failure);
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
      *failure = ConsoleFailure(report.error());
      return RunResult::kFailed;
    }
  }
  return all_listed ? RunResult::kCompleted : RunResult::kSomeUnlisted;
}

// The clean-up. `*dropped` tells whether any record was erased.
bool Cleanup(FileSystem& file_system, Report& report, const std::string& path,
             std::size_t chunk, bool check, bool* dropped, Failure* failure) {
  Source source(file_system, path);
  const SourcesClosed closed(&source, nullptr);
  if (!LoadSources(report, &source, nullptr, nullptr, chunk, failure)) return false;
  OutputFile output(file_system, path);
  const EndsOutput ends(output, failure);
  if (check) output.CheckOnly();
  output.Protect(source.path(), source.as_read(), [&source] { return source.OpenedForWriting(); });
  output.WillHold(source.valid() * kRecordSize);
  // A file with nothing to erase is rewritten with its own bytes: it is left
  // as it is, so that backups and scripts do not see it changed.
  if (source.valid() == source.count()) output.SameBytesAs(source.path());
  if (!output.Open(failure)) return false;
  std::uint64_t written = 0;
  if (!CopyPass(source, report, output, nullptr, &written, failure)) return false;
  source.Close();
  if (!Complete(report, output, failure)) return false;
  messages::Cleaned(report.lines(), report.ShownFile(path), source.count() - written);
  *dropped = written < source.count();
  return true;
}

// The merge. `*dropped` tells whether any record of either source stayed out
// of the destination.
bool Merge(FileSystem& file_system, Report& report, const std::string& first_path,
           const std::string& second_path, const std::string& destination, std::size_t chunk,
           bool check, bool* dropped, Failure* failure) {
  Source first(file_system, first_path);
  Source second(file_system, second_path);
  const SourcesClosed closed(&first, &second);
  std::optional<MergeIndex> index(std::in_place);
  if (!LoadSources(report, &first, &second, &*index, chunk, failure)) return false;
  // With the limit reached by the copy pass alone, no record of the second
  // source is looked up.
  if (first.valid() >= kMergeLimit) index.reset();
  OutputFile output(file_system, destination);
  const EndsOutput ends(output, failure);
  if (check) output.CheckOnly();
  output.Protect(first.path(), first.as_read(), [&first] { return first.OpenedForWriting(); });
  output.Protect(second.path(), second.as_read(), [&second] { return second.OpenedForWriting(); });
  output.WillHold(first.valid() * kRecordSize);
  // A destination that is the first source, with nothing of it to drop,
  // already holds what the copy pass writes. With the limit reached, that
  // is all; otherwise the source is kept whole, small as it is, and the
  // output waits for a record added after it. Either way, a merge that adds
  // nothing leaves the file as it is.
  if (first.valid() == first.count()) {
    if (!index)
      output.SameBytesAs(first.path());
    else if (first.kept_whole())
      output.MaybeSameBytesAs(first.path());
  }
  if (!output.Open(failure)) return false;
  std::uint64_t written = 0;
  MergeIndex* lookups = index ? &*index : nullptr;
  if (!CopyPass(first, report, output, lookups, &written, failure)) return false;
  first.Close();
  if (!MergePass(second, lookups, report, output, &written, failure)) return false;
  second.Close();
  index.reset();
  if (!Complete(report, output, failure)) return false;
  messages::MergeSummary(report.lines(), report.ShownFile(first_path), first.count(),
                         report.ShownFile(second_path), second.count(),
                         report.ShownFile(destination), written);
  *dropped = written < first.count() + second.count();
  return true;
}

}  // namespace

RunResult Run(FileSystem& file_system, Report& report,
              const std::vector<std::string>& arguments, Failure* failure, std::size_t chunk) {
  Options options;
  if (const std::optional<RunResult> ended = ReadOptions(arguments, &options)) return *ended;
  const std::vector<std::string> files(
      arguments.begin() + static_cast<std::ptrdiff_t>(options.first_file), arguments.end());
  if (options.mode == Options::Mode::kList) return List(file_system, report, files, chunk, failure);
  const bool check = options.mode == Options::Mode::kCheck;
  // Memory short anywhere the run does not ask for it by name fails it with
  // the target's name; unwinding has removed the temporary by then.
  const std::string& target = files.back();
  bool done = false;
  bool dropped = false;
  try {
    done = files.size() == 1 ? Cleanup(file_system, report, files[0], chunk, check, &dropped,
                                       failure)
                             : Merge(file_system, report, files[0], files[1], files[2], chunk,
                                     check, &dropped, failure);
  } catch (const std::bad_alloc&) {
    done = OutOfMemory(target, failure);
  }
  if (!done) return check ? RunResult::kCheckFailed : RunResult::kFailed;
  if (!check) return RunResult::kCompleted;
  // A check's last lines are written here, so that a console failing on
  // them fails the check as a failure, not as a finding.
  if (!report.Flush()) {
    *failure = ConsoleFailure(report.error());
    return RunResult::kCheckFailed;
  }
  if (dropped) return RunResult::kWouldDrop;
  return RunResult::kCompleted;
}

}  // namespace quelmix
