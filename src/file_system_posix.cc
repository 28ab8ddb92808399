// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "file_system.h"
#include "path.h"
#include "signals.h"
#include "transfer.h"
#include "write_all.h"

namespace quelmix {
namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  return FileKind::kOther;
}

void Describe(const struct stat& st, FileInfo* info) {
  info->kind = KindOf(st.st_mode);
  info->mode = static_cast<unsigned>(st.st_mode) & 07777u;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->device = st.st_dev;
  info->inode = st.st_ino;
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                      st.st_mtim.tv_nsec;
}

// Time and process number, for the temporary's unique name.
std::uint64_t Entropy() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
         (static_cast<std::uint64_t>(getpid()) << 40);
}

// A path as the *at system calls take it. The temporary's path is longer
// than its target's, so a target near PATH_MAX gives a temporary path that
// no single call accepts: such a path is reached through a descriptor of its
// folder and its last name.
class At {
 public:
  // Nothing is copied for a path of usual length: removing the temporary
  // must work when memory is short.
  explicit At(const std::string& path) : name_(path.c_str()) {
    if (path.size() < PATH_MAX) return;
    const std::string folder = DirectoryOf(path);
    folder_ = open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) error_ = errno;
    last_name_ = BaseOf(path);
    name_ = last_name_.c_str();
  }
  ~At() {
    if (folder_ >= 0) close(folder_);
  }
  At(const At&) = delete;
  At& operator=(const At&) = delete;

  int folder() const { return folder_; }
  const char* name() const { return name_; }
  /// The error of opening the folder, or 0.
  int error() const { return error_; }

 private:
  int folder_ = AT_FDCWD;
  const char* name_;
  std::string last_name_;
  int error_ = 0;
};

// Whether an extended attribute is one the replacement must carry over:
// the user's own, and the access control list.
bool CarriedAttribute(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 ||
         std::strcmp(name, "system.posix_acl_access") == 0;
}

bool Unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Reads one attribute's value whole; the value may grow between the calls
// that size and read it.
int ReadAttribute(int fd, const char* name, std::vector<char>* value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno;
    value->resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, name, value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// The names of a file's extended attributes, each ended by a zero byte.
int ListAttributes(int fd, std::vector<char>* names) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno;
    names->resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, names->data(), names->size());
    if (got >= 0) {
      names->resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

class PosixFileSystem final : public FileSystem {
 public:
  int OpenForReading(const std::string& path, FileHandle* file, FileInfo* info) override {
    const At at(path);
    if (at.error()) return at.error();
    // Non-blocking, so that a FIFO with no writer is refused instead of
    // waiting for one.
    const int fd = openat(at.folder(), at.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st = {};
    int error = fstat(fd, &st) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
    // A FIFO or a socket has no size to measure: what seeking it would say.
    if (error == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) error = ESPIPE;
    if (error == 0) {
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) error = errno;
    }
    if (error != 0) {
      close(fd);
      return error;
    }
    Describe(st, info);
    *file = fd;
    return 0;
  }

  int MeasureSize(FileHandle file, std::uint64_t* size) override {
    const off_t end = lseek(file, 0, SEEK_END);
    if (end < 0) return errno;
    *size = static_cast<std::uint64_t>(end);
    return 0;
  }

  int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) override {
    return ReadFully(size, got, [&](std::size_t done, std::size_t want) -> ssize_t {
      const std::uint64_t at = offset + done;
      if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return -1;
      }
      return pread(file, buffer + done, want, static_cast<off_t>(at));
    });
  }

  int Close(FileHandle file) override { return close(file) == 0 ? 0 : errno; }

  Block Allocate(std::size_t bytes) override {
    return Block(new (std::nothrow) unsigned char[bytes]);
  }

  int Inspect(const std::string& path, FileInfo* info) override {
    const At at(path);
    if (at.error()) return at.error();
    struct stat st = {};
    if (fstatat(at.folder(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      *info = FileInfo{};
      return 0;
    }
    Describe(st, info);
    return 0;
  }

  int ReadLink(const std::string& path, std::string* target) override {
    const At at(path);
    if (at.error()) return at.error();
    char text[PATH_MAX + 1];
    const ssize_t n = readlinkat(at.folder(), at.name(), text, sizeof text);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= sizeof text) return ENAMETOOLONG;
    target->assign(text, static_cast<std::size_t>(n));
    return 0;
  }

  int CreateTemporary(const std::string& prefix, unsigned mode, FileHandle* file,
                      std::string* path) override {
    return CreateUniquelyNamed(prefix, Entropy, [&](const std::string& candidate) {
      const At at(candidate);
      if (at.error()) return at.error();
      // Registered only once this process has created the file, and with
      // no signal in between: a signal never removes another's file.
      const SignalsHeld held;
      const int fd = openat(at.folder(), at.name(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
      if (fd < 0) return errno;
      RegisterTemporary(candidate);
      *file = fd;
      *path = candidate;
      return 0;
    });
  }

  int OpenForWriting(const std::string& path, FileHandle* file) override {
    const At at(path);
    if (at.error()) return at.error();
    const int fd = openat(at.folder(), at.name(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  int OpenDescriptor(int number, FileHandle* file) override {
    // A copy of the descriptor: the same open file, its offset and append
    // mode shared, so that "/dev/stdout >> log" appends.
    const int fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  int CopyAttributes(const std::string& path, FileHandle file) override {
    const At at(path);
    if (at.error()) return at.error();
    const int from = openat(at.folder(), at.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A file this user cannot read has no attributes this user could read.
    if (from < 0) return errno == EACCES ? 0 : errno;
    int error = CopyAttributesOf(from, file);
    close(from);
    return error;
  }

  int Write(FileHandle file, const Piece* pieces, std::size_t count) override {
    return WriteAllPieces(file, pieces, count);
  }

  void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
#ifdef SYNC_FILE_RANGE_WRITE
    // A failure only leaves the work to the sync.
    sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)size;
#endif
  }

  int Sync(FileHandle file) override { return fsync(file) == 0 ? 0 : errno; }

  int SetMode(FileHandle file, unsigned mode) override {
    return fchmod(file, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid) override {
    if (fchown(file, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0) return 0;
    if (errno != EPERM) return errno;
    // Not permitted to give the file away: keep at least its group, which
    // a member of that group may set.
    if (fchown(file, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0) return 0;
    return errno == EPERM ? 0 : errno;
  }

  int Rename(const std::string& from, const std::string& to) override {
    const At old_name(from);
    const At new_name(to);
    if (old_name.error()) return old_name.error();
    if (new_name.error()) return new_name.error();
    const SignalsHeld held;
    if (renameat(old_name.folder(), old_name.name(), new_name.folder(), new_name.name()) != 0)
      return errno;
    ForgetTemporary();
    return 0;
  }

  int MayCreateIn(const std::string& directory) override {
    // "dir/." fails as creating "dir/name" would: ENOENT for a missing
    // folder, ENOTDIR for a file on the way. The effective ids decide, as
    // they do for the creation.
    const std::string folder = directory + ".";
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  }

  int SyncDirectory(const std::string& directory) override {
    // The rename stands whether or not it can be synced here: a folder the
    // user may write to but not read cannot be opened for syncing.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int error = fsync(fd) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory; the rename stands anyway.
    if (error == EINVAL || error == ENOTSUP) error = 0;
    close(fd);
    return error;
  }

  int Remove(const std::string& path) override {
    const At at(path);
    if (at.error()) return at.error();
    const SignalsHeld held;
    const int error = unlinkat(at.folder(), at.name(), 0) == 0 ? 0 : errno;
    ForgetTemporary();
    return error;
  }

 private:
  static int CopyAttributesOf(int from, int to) {
    std::vector<char> names;
    if (int error = ListAttributes(from, &names)) return Unsupported(error) ? 0 : error;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
      const char* name = names.data() + at;
      if (!CarriedAttribute(name)) continue;
      if (int error = ReadAttribute(from, name, &value)) {
        if (error == ENODATA) continue;  // removed since it was listed
        return error;
      }
      if (fsetxattr(to, name, value.data(), value.size(), 0) != 0 && !Unsupported(errno))
        return errno;
    }
    return 0;
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem file_system;
  return file_system;
}

}  // namespace quelmix
