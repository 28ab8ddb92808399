#include "write_all.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace quelmix {
namespace {

// Larger requests are split: Linux transfers at most about 2 GiB per call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Waits until a descriptor that refused a write for now (non-blocking, its
// reader slow) can take more.
int AwaitWritable(int fd) {
  pollfd waiting = {fd, POLLOUT, 0};
  while (poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size < kMaxTransfer ? size : kMaxTransfer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int error = AwaitWritable(fd)) return error;
        continue;
      }
      return errno;
    }
    if (n == 0) return ENOSPC;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace quelmix
