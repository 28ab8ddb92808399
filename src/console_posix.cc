#include <errno.h>
#include <fcntl.h>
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

void GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened read-only, the placeholder takes the descriptor's number while
    // every write to it still fails with EBADF, as it would have.
    const int placeholder = open("/dev/null", O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) close(placeholder);
  }
}

}  // namespace quelmix
