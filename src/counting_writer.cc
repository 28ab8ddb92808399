// SPDX-License-Identifier: MIT
#include "output_writer.h"

namespace quelmix {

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
