#include "run.h"

#include <cerrno>
#include <new>

#include "loader.h"
#include "messages.h"
#include "output_file.h"
#include "passes.h"

namespace quelmix {
namespace {

// Puts the output in place of its target. The report lines are written out
// first: a console that failed on the way must leave the target untouched.
bool Complete(Report& report, OutputFile& output, Failure* failure) {
  if (!report.Flush()) {
    output.Discard();
    *failure = ConsoleFailure(report.error());
    return false;
  }
  return output.Commit(failure);
}

// Memory short anywhere but for the sources' records (the index, the report,
// the gathered output) fails the run like any other failure of its output:
// the output object is gone by now, and with it the temporary.
bool OutOfMemory(const std::string& target, Failure* failure) {
  failure->step = Step::kOutOfMemory;
  failure->path = target;
  failure->error = ENOMEM;
  failure->number = 0;
  return false;
}

bool Cleanup(FileSystem& file_system, Report& report, const std::string& source,
             Failure* failure) {
  Source t1{source, nullptr, 0, {}};
  if (!LoadSources(file_system, report, &t1, nullptr, failure)) return false;
  OutputFile output(file_system, source);
  output.Protect(t1.path, t1.as_read);
  if (!output.Open(failure)) return false;
  std::uint64_t sum = 0;
  if (!CopyPass(t1, report, output, &sum, failure)) return false;
  if (!Complete(report, output, failure)) return false;
  messages::Cleaned(report.lines(), source, t1.count - sum);
  return true;
}

bool Merge(FileSystem& file_system, Report& report, const std::string& source1,
           const std::string& source2, const std::string& destination, Failure* failure) {
  Source t1{source1, nullptr, 0, {}};
  Source t2{source2, nullptr, 0, {}};
  if (!LoadSources(file_system, report, &t1, &t2, failure)) return false;
  OutputFile output(file_system, destination);
  output.Protect(t1.path, t1.as_read);
  output.Protect(t2.path, t2.as_read);
  if (!output.Open(failure)) return false;
  std::uint64_t sum = 0;
  if (!CopyPass(t1, report, output, &sum, failure)) return false;
  if (!MergePass(t1, t2, report, output, &sum, failure)) return false;
  const std::uint64_t cnt2 = t2.count;
  t2.records.reset();
  if (!Complete(report, output, failure)) return false;
  messages::MergeSummary(report.lines(), source1, t1.count, source2, cnt2, destination, sum);
  return true;
}

}  // namespace

bool RunCleanup(FileSystem& file_system, Report& report, const std::string& source,
                Failure* failure) {
  try {
    return Cleanup(file_system, report, source, failure);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(source, failure);
  }
}

bool RunMerge(FileSystem& file_system, Report& report, const std::string& source1,
              const std::string& source2, const std::string& destination, Failure* failure) {
  try {
    return Merge(file_system, report, source1, source2, destination, failure);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(destination, failure);
  }
}

}  // namespace quelmix
