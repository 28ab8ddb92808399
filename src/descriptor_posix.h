// SPDX-License-Identifier: MIT
// The POSIX layer's own descriptors and paths as the *at system calls take
// them: shared by the file access and the signal handling, which must reach
// a long path the same way.

#ifndef QUELMIX_DESCRIPTOR_POSIX_H_
#define QUELMIX_DESCRIPTOR_POSIX_H_

#include <string>
#include <utility>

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

}  // namespace quelmix

#endif  // QUELMIX_DESCRIPTOR_POSIX_H_
