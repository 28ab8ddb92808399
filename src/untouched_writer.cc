// SPDX-License-Identifier: MIT
#include "output_writer.h"

namespace quelmix {

void UntouchedWriter::Append(const unsigned char* data, std::size_t size) {
  if (successor_) return successor_->Append(data, size);
  appended_ += size;
  // The target holds these bytes already; those that may be followed by
  // more stay pending where they lie, for the writer that would take over.
  if (target_.more_may_follow) pending_.Add(data, size);
}

OutputError UntouchedWriter::Flush() {
  if (successor_) return successor_->Flush();
  if (appended_ <= target_.file.size) return {};
  // Bytes beyond the target's own: it is replaced after all.
  successor_ = grown_();
  if (OutputError error = successor_->Start()) return error;
  for (const Piece& piece : pending_.pieces()) successor_->Append(piece.data, piece.size);
  pending_.clear();
  return successor_->Flush();
}

// Left as it is only if every byte of it was kept, and no one wrote it
// since it was read.
OutputError UntouchedWriter::Commit() {
  if (OutputError error = Flush()) return error;
  if (successor_) return successor_->Commit();
  if (appended_ != target_.file.size) return kErrorSourceChanged;
  return StillAsPlanned(file_system_, target_);
}

std::string UntouchedWriter::backup_made() const {
  return successor_ ? successor_->backup_made() : "";
}

}  // namespace quelmix
