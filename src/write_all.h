// SPDX-License-Identifier: MIT
// Writing a whole buffer to a POSIX descriptor, as the console and the
// output file both need it.

#ifndef QUELMIX_WRITE_ALL_H_
#define QUELMIX_WRITE_ALL_H_

#include <cstddef>

#include "file_system.h"

namespace quelmix {

/// Writes all `size` bytes to descriptor `fd`: retries what a signal
/// interrupted, waits while a non-blocking descriptor has no room, and
/// splits requests larger than one call transfers. Returns 0 or the system
/// error number; a write that stores nothing counts as a full device.
int WriteAll(int fd, const void* data, std::size_t size);

/// Writes all the bytes of `count` pieces to descriptor `fd`, as WriteAll
/// does, several pieces per call.
int WriteAllPieces(int fd, const Piece* pieces, std::size_t count);

}  // namespace quelmix

#endif  // QUELMIX_WRITE_ALL_H_
