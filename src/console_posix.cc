// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "console.h"
#include "write_all.h"

namespace quelmix {
namespace {

class DescriptorSink final : public ConsoleSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}

  int Write(std::string_view text) override { return WriteAll(fd_, text.data(), text.size()); }
  bool IsTerminal() const override { return isatty(fd_) == 1; }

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
