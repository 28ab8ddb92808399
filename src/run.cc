// SPDX-License-Identifier: MIT
#include "run.h"

#include <cerrno>
#include <new>
#include <optional>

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

bool Cleanup(FileSystem& file_system, Report& report, const std::string& path,
             std::size_t chunk, Failure* failure) {
  Source source(file_system, path);
  const SourcesClosed closed(&source, nullptr);
  if (!LoadSources(report, &source, nullptr, nullptr, chunk, failure)) return false;
  OutputFile output(file_system, path);
  output.Protect(source.path(), source.as_read());
  // A file with nothing to erase is rewritten with its own bytes: it is left
  // as it is, so that backups and scripts do not see it changed.
  if (source.valid() == source.count()) output.SameBytesAs(source.path());
  if (!output.Open(failure)) return false;
  std::uint64_t written = 0;
  if (!CopyPass(source, report, output, nullptr, &written, failure)) return false;
  source.Close();
  if (!Complete(report, output, failure)) return false;
  messages::Cleaned(report.lines(), path, source.count() - written);
  return true;
}

bool Merge(FileSystem& file_system, Report& report, const std::string& first_path,
           const std::string& second_path, const std::string& destination, std::size_t chunk,
           Failure* failure) {
  Source first(file_system, first_path);
  Source second(file_system, second_path);
  const SourcesClosed closed(&first, &second);
  std::optional<MergeIndex> index(std::in_place);
  if (!LoadSources(report, &first, &second, &*index, chunk, failure)) return false;
  // With the limit reached by the copy pass alone, no record of the second
  // source is looked up.
  if (first.valid() >= kMergeLimit) index.reset();
  OutputFile output(file_system, destination);
  output.Protect(first.path(), first.as_read());
  output.Protect(second.path(), second.as_read());
  if (!output.Open(failure)) return false;
  std::uint64_t written = 0;
  MergeIndex* lookups = index ? &*index : nullptr;
  if (!CopyPass(first, report, output, lookups, &written, failure)) return false;
  first.Close();
  if (!MergePass(second, lookups, report, output, &written, failure)) return false;
  second.Close();
  index.reset();
  if (!Complete(report, output, failure)) return false;
  messages::MergeSummary(report.lines(), first_path, first.count(), second_path, second.count(),
                         destination, written);
  return true;
}

}  // namespace

RunResult Run(FileSystem& file_system, Report& report,
              const std::vector<std::string>& arguments, Failure* failure, std::size_t chunk) {
  // Only the exact option words are options, and only before the file
  // names. --help and --version end the run, so only the first word can be
  // an option; after "--" every word is a file name, "--help" too.
  std::size_t first_file = 0;
  if (!arguments.empty()) {
    const std::string& word = arguments[0];
    if (word == "--help") return RunResult::kHelp;
    if (word == "--version") return RunResult::kVersion;
    if (word == "--")
      first_file = 1;
    else if (word.rfind("--", 0) == 0)
      return RunResult::kUsage;
  }
  const std::vector<std::string> files(arguments.begin() + static_cast<std::ptrdiff_t>(first_file),
                                       arguments.end());
  if (files.size() != 1 && files.size() != 3) return RunResult::kUsage;
  // Memory short anywhere the run does not ask for it by name fails it with
  // the target's name; unwinding has removed the temporary by then.
  const std::string& target = files.back();
  bool done = false;
  try {
    done = files.size() == 1
               ? Cleanup(file_system, report, files[0], chunk, failure)
               : Merge(file_system, report, files[0], files[1], files[2], chunk, failure);
  } catch (const std::bad_alloc&) {
    done = OutOfMemory(target, failure);
  }
  return done ? RunResult::kCompleted : RunResult::kFailed;
}

}  // namespace quelmix
