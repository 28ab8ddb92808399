// SPDX-License-Identifier: MIT
// The loops that move a whole request through system calls that may move
// less. The POSIX and Windows implementations share them and differ only in
// the call itself and in the errors worth another try.

#ifndef QUELMIX_TRANSFER_H_
#define QUELMIX_TRANSFER_H_

#include <cerrno>
#include <cstddef>

namespace quelmix {

/// Most bytes asked of one call: Linux moves at most about 2 GiB at once,
/// and the Windows runtime counts in an unsigned int.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

/// Reads until `size` bytes have arrived or the file ends; `*got` tells how
/// many arrived. `read_some(done, want)` reads up to `want` bytes that
/// follow the `done` already read and returns how many (0 at the end), or a
/// negative number with errno set. A read that a signal interrupted is
/// tried again.
template <typename ReadSome>
int ReadFully(std::size_t size, std::size_t* got, ReadSome read_some) {
  *got = 0;
  while (*got < size) {
    const std::size_t want = size - *got < kMaxTransfer ? size - *got : kMaxTransfer;
    const auto n = read_some(*got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return 0;
}

/// Writes all `size` bytes. `write_some(done, want)` writes up to `want`
/// bytes that follow the `done` already written and returns how many, or a
/// negative number with errno set; `retry()` then returns 0 to try again or
/// the error to stop with. A call that writes nothing counts as a full
/// device.
template <typename WriteSome, typename Retry>
int WriteFully(std::size_t size, WriteSome write_some, Retry retry) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t want = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    const auto n = write_some(done, want);
    if (n < 0) {
      if (const int error = retry()) return error;
      continue;
    }
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace quelmix

#endif  // QUELMIX_TRANSFER_H_
