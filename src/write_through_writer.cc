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

void WriteThroughWriter::Append(const unsigned char* data, std::size_t size) {
  appended_ += size;
  pending_.Add(data, size);
}

OutputError WriteThroughWriter::Flush() {
  if (int error = FitsTheSizeLimit(target_, target_.size_before + appended_)) return error;
  if (pending_.empty()) return {};
  const int error = file_system_.Write(file_.get(), pending_.pieces().data(),
                                       pending_.pieces().size());
  pending_.clear();
  return error;
}

// A regular file behind a descriptor ends where the records end. Its close
// is checked: a write the system held back may fail only there.
OutputError WriteThroughWriter::Commit() {
  if (OutputError error = Flush()) return error;
  if (int error = file_system_.CutAtOffset(file_.get())) return error;
  return file_.Close();
}

}  // namespace quelmix
