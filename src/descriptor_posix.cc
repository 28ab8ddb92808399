// SPDX-License-Identifier: MIT
#include "descriptor_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "path.h"
#include "transfer.h"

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

namespace {

// Waits until a descriptor that refused a write for now (non-blocking, its
// reader slow) can take more.
int AwaitWritable(int fd) {
  pollfd waiting = {fd, POLLOUT, 0};
  while (poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Handles a write that stored nothing: retried when a signal interrupted it,
// after waiting when the descriptor had no room. Returns the error to stop
// with, or 0 to try again.
int Retry(int fd) {
  if (errno == EINTR) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return AwaitWritable(fd);
  return errno;
}

}  // namespace

int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return WriteFully(
      size, [&](std::size_t done, std::size_t want) { return write(fd, bytes + done, want); },
      [fd] { return Retry(fd); });
}

int PieceWriter::Write(int fd, const Piece* pieces, std::size_t count) {
  if (!batch_) batch_.reset(new (std::nothrow) iovec[IOV_MAX]);
  // Without memory for the table, the pieces still go out, one per call.
  iovec single;
  iovec* const vector = batch_ ? batch_.get() : &single;
  const int capacity = batch_ ? IOV_MAX : 1;
  std::size_t done = 0;  // bytes of pieces[0] already written
  while (count > 0) {
    // Up to `capacity` pieces and kMaxTransfer bytes per call.
    int used = 0;
    std::size_t total = 0;
    for (std::size_t k = 0; k < count && used < capacity && total < kMaxTransfer; ++k) {
      const std::size_t skip = k == 0 ? done : 0;
      std::size_t size = pieces[k].size - skip;
      if (size > kMaxTransfer - total) size = kMaxTransfer - total;
      vector[used++] = {const_cast<unsigned char*>(pieces[k].data) + skip, size};
      total += size;
    }
    if (total == 0) {  // empty pieces only
      ++pieces, --count, done = 0;
      continue;
    }
    const ssize_t n = writev(fd, vector, used);
    if (n < 0) {
      if (int error = Retry(fd)) return error;
      continue;
    }
    if (n == 0) return ENOSPC;
    // Moves past what was written, which may end inside a piece.
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= pieces->size - done) {
      left -= pieces->size - done;
      ++pieces, --count, done = 0;
    }
    done += left;
  }
  return 0;
}

}  // namespace quelmix
