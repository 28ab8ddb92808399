// SPDX-License-Identifier: MIT
#include "output.h"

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

OutputError WriteThroughWriter::Start() {
  FileHandle handle = -1;
  const int error = file_system_.OpenForWriting(target_.final_path, &handle);
  if (error == 0) file_ = OpenFile(file_system_, handle);
  return error;
}

OutputError WriteThroughWriter::Flush() {
  return WritePending(file_system_, target_, file_.get(), &pending_);
}

// Written from the descriptor's offset, as `cat` writes: a regular file
// behind it is never cut. Its close is checked: a write the system held
// back may fail only there.
OutputError WriteThroughWriter::Commit() {
  if (OutputError error = Flush()) return error;
  return file_.Close();
}

void UntouchedWriter::Append(const unsigned char* data, std::size_t size) {
  if (successor_) return successor_->Append(data, size);
  if (!parted_ && size <= target_.file.size - kept_) {
    kept_ += size;
    return;
  }
  // Bytes past the target's own: it is replaced after all. They wait where
  // they lie for the writer that takes over, made once they are written.
  parted_ = true;
  pending_.Add(data, size);
}

void UntouchedWriter::LeaveOut() { parted_ = true; }

// Nothing is made until a byte is to be written: a run that ends up
// writing no record makes no temporary.
OutputError UntouchedWriter::Flush() {
  if (successor_) return successor_->Flush();
  if (!parted_ || (kept_ == 0 && pending_.empty())) return {};
  if (OutputError error = Grow()) return error;
  return successor_->Flush();
}

// The bytes kept are copied from the file read, which closes next: the
// writer that takes over is made now, the bytes appended since still
// pending in the buffers they lie in.
OutputError UntouchedWriter::BeforeSourcesClose() {
  if (successor_ || !parted_ || kept_ == 0) return {};
  return Grow();
}

// The writer that replaces the target, given the bytes kept so far and
// those appended since, once the folder and the backup's name a replacement
// needs are looked at: what refuses them fails the output here, in a check
// as in the run.
OutputError UntouchedWriter::Grow() {
  OutputTarget replaced = target_;
  if (OutputError refused = PlanTheReplacement(file_system_, named_, &replaced)) return refused;
  successor_ = grown_(replaced);
  if (OutputError error = successor_->Start()) return error;
  if (OutputError error = successor_->StartWith(target_.own_bytes, kept_)) return error;
  for (const Piece& piece : pending_.pieces()) successor_->Append(piece.data, piece.size);
  pending_.clear();
  return {};
}

// Left as it is only if every byte of it was kept, and no one wrote it
// since it was read. One the output parted from with nothing kept, its
// successor not made yet, needs no byte of the file read.
OutputError UntouchedWriter::Commit() {
  if (parted_ && !successor_) {
    if (OutputError error = Grow()) return error;
  }
  if (successor_) return successor_->Commit();
  if (kept_ != target_.file.size) return kErrorSourceChanged;
  return StillAsPlanned(file_system_, target_);
}

std::string UntouchedWriter::backup_made() const {
  return successor_ ? successor_->backup_made() : "";
}

OutputError CountingWriter::Start() {
  if (!folder_first_) return {};
  return FolderTakesATemporary(file_system_, target_.final_path);
}

// The bytes a target left as it is kept so far are counted as if copied.
OutputError CountingWriter::StartWith(FileHandle, std::uint64_t size) {
  appended_ += size;
  return {};
}

OutputError CountingWriter::Flush() {
  return FitsTheSizeLimit(target_, target_.size_before + appended_);
}

// A check ends where the real run would rename: the source it replaces
// must still be as it was read.
OutputError CountingWriter::Commit() {
  if (OutputError error = Flush()) return error;
  return StillAsPlanned(file_system_, target_);
}

}  // namespace quelmix
