#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "console.h"

namespace quelmix {
namespace {

class DescriptorSink final : public ConsoleSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}

  int Write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t written = write(fd_, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        // A non-blocking console whose reader is slow: wait for room.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd waiting = {fd_, POLLOUT, 0};
          if (poll(&waiting, 1, -1) < 0 && errno != EINTR) return errno;
          continue;
        }
        return errno;
      }
      text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
  }

 private:
  int fd_;
};

}  // namespace

ConsoleSink& StandardOutput() {
  static DescriptorSink sink(STDOUT_FILENO);
  return sink;
}

ConsoleSink& StandardError() {
  static DescriptorSink sink(STDERR_FILENO);
  return sink;
}

int GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself. Opened read-only, the
    // placeholder takes it while every write to it still fails with EBADF,
    // as it would have. Where /dev/null is missing, the root folder opened
    // as a bare path does the same.
    int placeholder = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (placeholder < 0) placeholder = open("/", O_PATH | O_DIRECTORY);
    if (placeholder != fd) {
      const int error = placeholder < 0 ? errno : EBADF;
      if (placeholder >= 0) close(placeholder);
      return error;
    }
  }
  return 0;
}

}  // namespace quelmix
