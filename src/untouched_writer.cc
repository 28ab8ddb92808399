// SPDX-License-Identifier: MIT
#include "output_writer.h"

namespace quelmix {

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

}  // namespace quelmix
