// SPDX-License-Identifier: MIT
#include <cerrno>

#include "console.h"

namespace quelmix {

int GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (console_host::IsOpen(fd)) continue;
    // The lowest free number is `fd` itself. Opened read-only, the
    // placeholder takes it while every write to it still fails, as it would
    // have.
    const int placeholder = console_host::OpenPlaceholder();
    if (placeholder != fd) {
      const int error = placeholder < 0 ? errno : EBADF;
      if (placeholder >= 0) console_host::ClosePlaceholder(placeholder);
      return error;
    }
  }
  return 0;
}

}  // namespace quelmix
