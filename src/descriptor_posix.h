// SPDX-License-Identifier: MIT
// The POSIX layer's own descriptors, paths as the *at system calls take
// them, and the writes of a whole buffer: shared by the file access, the
// console and the signal handling, which must reach a long path the same
// way.

#ifndef QUELMIX_DESCRIPTOR_POSIX_H_
#define QUELMIX_DESCRIPTOR_POSIX_H_

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "file_system.h"

namespace quelmix {

/// One open descriptor, closed by its one owner: when it goes out of scope,
/// or by Close(), whose error is returned. A failed close is not retried:
/// the descriptor is gone either way.
class Descriptor {
 public:
  Descriptor() = default;
  /// Takes `fd` (-1 for none).
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }

  bool is_open() const { return fd_ >= 0; }
  int get() const { return fd_; }
  /// Gives the descriptor up to a caller that closes it itself.
  int Release() { return std::exchange(fd_, -1); }
  /// Closes it now: 0, or the error of the close.
  int Close();

 private:
  int fd_ = -1;
};

/// A path as the *at system calls take it. A path as long as PATH_MAX or
/// longer is accepted by no single call: it is reached through a descriptor
/// of its folder and its last name. A temporary's path is longer than its
/// target's, so a target near the limit needs this.
class At {
 public:
  /// Nothing is copied for a path of usual length: removing the temporary
  /// must work when memory is short. `path` must outlive this.
  explicit At(const std::string& path);
  At(const At&) = delete;
  At& operator=(const At&) = delete;

  /// The folder's descriptor, or AT_FDCWD.
  int folder() const;
  const char* name() const { return name_; }
  /// The error of opening the folder, or 0.
  int error() const { return error_; }
  /// Hands the folder's descriptor over to one who keeps it longer; the
  /// name then stays valid only while `path` and this do.
  Descriptor TakeFolder() { return std::move(folder_); }

 private:
  Descriptor folder_;
  const char* name_;
  std::string last_name_;
  int error_ = 0;
};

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

#endif  // QUELMIX_DESCRIPTOR_POSIX_H_
