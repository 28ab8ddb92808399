// SPDX-License-Identifier: MIT
// The console on Windows: the C runtime's descriptors 1 and 2 in text mode,
// so every line ends in CR LF as Windows programs' lines do.

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "console.h"
#include "transfer.h"

namespace quelmix {
namespace {

class DescriptorSink final : public ConsoleSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) { _setmode(fd_, _O_TEXT); }

  bool IsTerminal() const override { return _isatty(fd_) != 0; }

  int Write(std::string_view text) override {
    // In text mode the count returned is that of the bytes given, before
    // each "\n" became "\r\n".
    return WriteFully(
        text.size(),
        [&](std::size_t done, std::size_t want) {
          return _write(fd_, text.data() + done, static_cast<unsigned>(want));
        },
        [] {
          // The runtime calls a pipe whose reader has gone an invalid
          // argument.
          const DWORD code = GetLastError();
          if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE ||
              code == ERROR_PIPE_NOT_CONNECTED)
            return EPIPE;
          return errno;
        });
  }

 private:
  int fd_;
};

}  // namespace

ConsoleSink& StandardOutput() {
  static DescriptorSink sink(1);
  return sink;
}

ConsoleSink& StandardError() {
  static DescriptorSink sink(2);
  return sink;
}

namespace console_host {

bool IsOpen(int fd) { return _get_osfhandle(fd) != -1; }

int OpenPlaceholder() { return _open("NUL", _O_RDONLY); }

void ClosePlaceholder(int fd) { _close(fd); }

}  // namespace console_host

}  // namespace quelmix
