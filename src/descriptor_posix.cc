// SPDX-License-Identifier: MIT
#include "descriptor_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "path.h"

namespace quelmix {

// Closes owned descriptors, and splits a path too long for one system call into an open folder and
// a last name.
int Descriptor::Close() {
  if (fd_ < 0) return 0;
  return close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

At::At(const std::string& path) : name_(path.c_str()) {
  if (path.size() < PATH_MAX) return;
  folder_ = Descriptor(
      open(FolderToOpen(DirectoryOf(path)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.is_open()) error_ = errno;
  last_name_ = BaseOf(path);
  // Points into the member, so the name lives as long as this object.
  name_ = last_name_.c_str();
}

int At::folder() const { return folder_.is_open() ? folder_.get() : AT_FDCWD; }

}  // namespace quelmix
