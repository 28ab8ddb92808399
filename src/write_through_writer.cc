// SPDX-License-Identifier: MIT
#include "output_writer.h"

namespace quelmix {

OutputError WriteThroughWriter::Start() {
  FileHandle handle = -1;
  const int error = target_.descriptor >= 0
                        ? file_system_.OpenDescriptor(target_.descriptor, &handle)
                        : file_system_.OpenForWriting(target_.final_path, &handle);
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

}  // namespace quelmix
