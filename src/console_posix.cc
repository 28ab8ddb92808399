// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "console.h"
#include "descriptor_posix.h"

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

namespace console_host {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Where /dev/null is missing, the root folder opened as a bare path serves:
// it cannot be written either.
int OpenPlaceholder() {
  const int placeholder = open("/dev/null", O_RDONLY | O_NOCTTY);
  return placeholder >= 0 ? placeholder : open("/", O_PATH | O_DIRECTORY);
}

void ClosePlaceholder(int fd) { close(fd); }

}  // namespace console_host

}  // namespace quelmix
