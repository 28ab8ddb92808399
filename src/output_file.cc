// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <utility>

#include "replace_writer.h"

namespace quelmix {
namespace {

// The writer that carries out `target`: a check's counts and looks where
// the run would write, or the run's own writer.
std::unique_ptr<OutputWriter> WriterFor(FileSystem& file_system, const OutputTarget& target,
                                        const OutputPlan& plan, Failure* ending) {
  const bool check = plan.check;
  switch (target.reach) {
    case Reach::kUntouched:
      // A target left as it is stays so in a check too: the check must
      // still see where the output would part from it, and replace it.
      return std::make_unique<UntouchedWriter>(
          file_system, target, *plan.target,
          [&file_system, check, ending, listings = plan.listings](const OutputTarget& replaced) {
            return check ? std::unique_ptr<OutputWriter>(
                               std::make_unique<CountingWriter>(file_system, replaced, true))
                         : std::make_unique<ReplaceWriter>(file_system, replaced, ending, listings);
          });
    case Reach::kWriteThrough:
      if (check) break;
      return std::make_unique<WriteThroughWriter>(file_system, target);
    case Reach::kReplace:
      if (check) break;
      return std::make_unique<ReplaceWriter>(file_system, target, ending, plan.listings);
  }
  return std::make_unique<CountingWriter>(file_system, target, false);
}

}  // namespace

bool OutputFile::Open(const OutputPlan& plan, Failure* failure) {
  OutputTarget target;
  if (!PlanOutput(file_system_, plan, &target, failure)) return false;
  writer_ = WriterFor(file_system_, target, plan, ending_failure_);
  if (OutputError error = writer_->Start()) return Failed(Failure::PrepareOutput, error, failure);
  return true;
}

bool OutputFile::Flush(Failure* failure) {
  if (OutputError error = writer_->Flush()) return Failed(Failure::WriteOutput, error, failure);
  return true;
}

bool OutputFile::BeforeSourcesClose(Failure* failure) {
  if (OutputError error = writer_->BeforeSourcesClose())
    return Failed(Failure::WriteOutput, error, failure);
  return true;
}

bool OutputFile::Commit(Failure* failure) {
  if (OutputError error = writer_->Commit()) return Failed(Failure::WriteOutput, error, failure);
  return true;
}

bool OutputFile::Failed(Failure (*step)(std::string path, int error), const OutputError& error,
                        Failure* failure) const {
  return Fail(step(error.path.empty() ? target_ : error.path, error.error), failure);
}

}  // namespace quelmix
