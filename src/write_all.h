// SPDX-License-Identifier: MIT
// Writing a whole buffer to a POSIX descriptor, as the console and the
// output file both need it.

#ifndef QUELMIX_WRITE_ALL_H_
#define QUELMIX_WRITE_ALL_H_

#include <sys/uio.h>

#include <cstddef>
#include <memory>

#include "file_system.h"

namespace quelmix {

/// Writes all `size` bytes to descriptor `fd`: retries what a signal
/// interrupted, waits while a non-blocking descriptor has no room, and
/// splits requests larger than one call transfers. Returns 0 or the system
/// error number; a write that stores nothing counts as a full device.
int WriteAll(int fd, const void* data, std::size_t size);

/// Writes pieces to descriptors, several per call. The table of pieces that
/// each call is handed (IOV_MAX entries, 16 KiB) is made at the first write
/// and kept for the next ones: on the stack it would take most of a small
/// stack (`ulimit -s 16`), and made afresh for every write it would cost
/// time.
class PieceWriter {
 public:
  /// Writes all the bytes of `count` pieces to descriptor `fd`, one after
  /// the other, as WriteAll does: up to IOV_MAX pieces per call.
  int Write(int fd, const Piece* pieces, std::size_t count);

 private:
  std::unique_ptr<iovec[]> batch_;  // null until the first write
};

}  // namespace quelmix

#endif  // QUELMIX_WRITE_ALL_H_
