// SPDX-License-Identifier: MIT
// The host's file system on Linux: renameat2 for the rename that never
// replaces, flock for the lock that runs of the tool share.
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"
#include "descriptor_posix.h"
#include "failure.h"
#include "path.h"
#include "transfer.h"
#include "descriptor_posix.h"

namespace quelmix {
namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  return FileKind::kOther;
}

std::int64_t Nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1000000000 + nanoseconds;
}

// What the tool keeps of a file's status.
FileInfo Status(mode_t mode, uid_t uid, gid_t gid, dev_t device, ino_t inode, std::uint64_t size,
                std::int64_t modified_ns) {
  FileInfo info;
  info.kind = KindOf(mode);
  info.fifo = S_ISFIFO(mode);
  info.mode = static_cast<unsigned>(mode) & 07777u;
  info.uid = uid;
  info.gid = gid;
  info.device = device;
  info.inode = inode;
  info.size = size;
  info.modified_ns = modified_ns;
  return info;
}

void FromStat(const struct stat& st, FileInfo* info) {
  *info = Status(st.st_mode, st.st_uid, st.st_gid, st.st_dev, st.st_ino,
                 static_cast<std::uint64_t>(st.st_size),
                 Nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

// Whether an extended attribute is one the replacement must carry over:
// the user's own, and the access control list.
constexpr char kAccessList[] = "system.posix_acl_access";

bool CarriedAttribute(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, kAccessList) == 0;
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

class LinuxFileSystem final : public FileSystem {
 public:
  int Open(FileHandle folder, const std::string& path, FileHandle* file,
           FileInfo* info) override {
    return folder == kCurrentFolder ? OpenAsTyped(path, file, info)
                                    : OpenInFolder(folder, path, file, info);
  }

  int OpenAsTyped(const std::string& path, FileHandle* file, FileInfo* info) {
    const At at(path);
    if (at.error()) return at.error();
    // Non-blocking, so that a FIFO with no writer is refused instead of
    // waiting for one.
    Descriptor opened(openat(at.folder(), at.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.is_open()) return errno;
    const int fd = opened.get();
    struct stat st = {};
    int error = fstat(fd, &st) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
    // A FIFO or a socket has no size to measure: what seeking it would say.
    if (error == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) error = ESPIPE;
    if (error == 0) {
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) error = errno;
    }
    if (error != 0) return error;
    FromStat(st, info);
    *file = opened.Release();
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
    if (offset == kWhereItIs) {
      return ReadFully(size, got, [&](std::size_t done, std::size_t want) -> ssize_t {
        return read(file, buffer + done, want);
      });
    }
    return ReadFully(size, got, [&](std::size_t done, std::size_t want) -> ssize_t {
      const std::uint64_t at = offset + done;
      if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return -1;
      }
      return pread(file, buffer + done, want, static_cast<off_t>(at));
    });
  }

  int OpenStream(const std::string& path, FileHandle* file) override {
    // Standard input, and a path of one of this process's own descriptors
    // (a shell's "<(command)"), are read through the descriptor: opened
    // again, a pipe whose writer is done would wait for another.
    const int number = path == "-" ? STDIN_FILENO : DescriptorNamed(path);
    Descriptor opened;
    if (number >= 0) {
      opened = Descriptor(fcntl(number, F_DUPFD_CLOEXEC, 3));
    } else {
      const At at(path);
      if (at.error()) return at.error();
      opened = Descriptor(openat(at.folder(), at.name(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    }
    if (!opened.is_open()) return errno;
    struct stat st = {};
    const int error = fstat(opened.get(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error != 0) return error;
    *file = opened.Release();
    return 0;
  }



  int Close(FileHandle file) override { return close(file) == 0 ? 0 : errno; }

  Block Allocate(std::size_t bytes) override {
    return Block(new (std::nothrow) unsigned char[bytes]);
  }

  int Describe(FileHandle folder, const std::string& path, Links links,
               FileInfo* info) override {
    const int flags = links == Links::kFollowed ? 0 : AT_SYMLINK_NOFOLLOW;
    struct stat st = {};
    int described = 0;
    if (folder == kCurrentFolder) {
      const At at(path);
      if (at.error()) return at.error();
      described = fstatat(at.folder(), at.name(), &st, flags);
    } else {
      described = fstatat(folder, path.c_str(), &st, flags);
    }
    if (described != 0) {
      if (errno != ENOENT) return errno;
      *info = FileInfo{};
      return 0;
    }
    FromStat(st, info);
    return 0;
  }


  int InspectDescriptor(int number, DescriptorInfo* info) override {
    const int flags = fcntl(number, F_GETFL);
    if (flags < 0) return errno;
    struct stat st = {};
    if (fstat(number, &st) != 0) return errno;
    FromStat(st, &info->file);
    info->writable = (flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0;
    info->appends = (flags & O_APPEND) != 0;
    return 0;
  }

  void DescribeProcess(Process* process) override {
    *process = Process{};
    // Asking to become -1 changes nothing and answers the current one.
    process->uid = static_cast<std::uint64_t>(setfsuid(static_cast<uid_t>(-1)));
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      process->file_size_limit = static_cast<std::uint64_t>(limit.rlim_cur);
  }

  int MayWrite(const std::string& path, Writing how) override {
    // "dir/." fails as creating "dir/name" would: ENOENT for a missing
    // folder, ENOTDIR for a file on the way. The effective ids decide, as
    // they do for the write or the creation. A path too long for one call
    // is reached through its folder, as the creation reaches it.
    const std::string looked_at = how == Writing::kCreateIn ? path + "." : path;
    const At at(looked_at);
    if (at.error()) return at.error();
    const int mode = how == Writing::kCreateIn ? W_OK | X_OK : W_OK;
    return faccessat(at.folder(), at.name(), mode, AT_EACCESS) == 0 ? 0 : errno;
  }

  int ReadLink(const std::string& path, std::string* target) override {
    const At at(path);
    if (at.error()) return at.error();
    // Read straight into the string: a buffer of PATH_MAX bytes on the stack
    // would take a quarter of a small one (`ulimit -s 16`).
    target->resize(PATH_MAX + 1);
    const ssize_t n = readlinkat(at.folder(), at.name(), target->data(), target->size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= target->size()) return ENAMETOOLONG;
    target->resize(static_cast<std::size_t>(n));
    return 0;
  }

  int OpenFolder(const std::string& directory, FileHandle* folder) override {
    const std::string path = FolderToOpen(directory);
    const At at(path);
    if (at.error()) return at.error();
    // Opened for reading, so that it can be synced; a folder the user may
    // write but not read is opened for its names alone.
    int fd = openat(at.folder(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
      fd = openat(at.folder(), at.name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    *folder = fd;
    return 0;
  }



  int OpenInFolder(FileHandle folder, const std::string& name, FileHandle* file,
                   FileInfo* info) {
    int fd = openat(folder, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
      fd = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    Descriptor opened(fd);
    struct stat st = {};
    if (fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    FromStat(st, info);
    *file = opened.Release();
    return 0;
  }

  int CreateTemporary(FileHandle folder, const std::string& name, unsigned mode,
                      FileHandle* file) override {
    const int fd = openat(folder, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  int OpenForWriting(const std::string& path, FileHandle* file) override {
    // A copy of one of this process's own descriptors: the same open file,
    // its offset and append mode shared, so that "/dev/stdout >> log"
    // appends.
    if (const int number = DescriptorNamed(path); number >= 0) {
      const int fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return errno;
      *file = fd;
      return 0;
    }
    const At at(path);
    if (at.error()) return at.error();
    const int fd = openat(at.folder(), at.name(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  static int CopyAttributes(FileHandle from, FileHandle file) {
    // A file this user cannot read (opened for linking only) has no
    // attributes this user could read; its replacement gets none either.
    const int flags = fcntl(from, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) != 0) return RemoveAccessList(file);
    return CopyAttributesOf(from, file);
  }

  int Write(FileHandle file, const Piece* pieces, std::size_t count) override {
    return piece_writer_.Write(file, pieces, count);
  }

  // copy_file_range moves at most about 2 GiB per call, and may move less
  // than asked: it is called until the bytes are all there. Where it cannot
  // copy between the two files (another file system: EXDEV; one that
  // does not copy: EINVAL, EOPNOTSUPP; a kernel without the call: ENOSYS),
  // or stops before the end as the kernel's own views of files do, the rest
  // is read and written.
  int CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override {
    std::uint64_t done = 0;
    while (done < size) {
      const std::uint64_t at = offset + done;
      if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EOVERFLOW;
      auto from_offset = static_cast<off_t>(at);
      const std::size_t want = size - done < kMaxTransfer ? static_cast<std::size_t>(size - done)
                                                          : kMaxTransfer;
      const ssize_t n = copy_file_range(from, &from_offset, to, nullptr, want, 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)
        return CopyByReadingAndWriting(from, at, size - done, to);
      return errno;
    }
    return 0;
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

  int Sync(FileHandle file) override {
    // A folder opened for its names alone (the user may not read it)
    // cannot be synced: the rename stands, unsynced, as documented.
    const int flags = fcntl(file, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) != 0) return 0;
    if (fsync(file) == 0) return 0;
    const int error = errno;
    // Some file systems cannot sync a directory; the rename stands anyway.
    struct stat st = {};
    if ((error == EINVAL || error == ENOTSUP) && fstat(file, &st) == 0 && S_ISDIR(st.st_mode))
      return 0;
    return error;
  }

  // Owner first: changing it may clear set-id bits that the mode restores;
  // the access list before the mode, whose group bits are its mask.
  int KeepOwnerAndMode(FileHandle from, const FileInfo& of, FileHandle file) override {
    bool owner_kept = false;
    bool group_kept = false;
    if (int error = SetOwner(file, of.uid, of.gid, &owner_kept, &group_kept)) return error;
    if (int error = CopyAttributes(from, file)) return error;
    const mode_t mode = static_cast<mode_t>(KeptMode(of.mode, owner_kept, group_kept));
    return fchmod(file, mode) == 0 ? 0 : errno;
  }

  // Sets owner and group; when the owner may not be given away, the group
  // alone where permitted. Refusal for lack of privilege is no error:
  // `*owner_kept` and `*group_kept` say what was set.
  static int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid, bool* owner_kept,
                      bool* group_kept) {
    *owner_kept = *group_kept = false;
    if (fchown(file, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0) {
      *owner_kept = *group_kept = true;
      return 0;
    }
    // Not permitted to give the file away (EPERM), or the owner is one that
    // this user namespace cannot name (EINVAL, as in a rootless container):
    // keep at least its group, which a member of that group may set.
    if (errno != EPERM && errno != EINVAL) return errno;
    if (fchown(file, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0) {
      *group_kept = true;
    } else if (errno != EPERM && errno != EINVAL) {
      return errno;
    }
    // The owner may be the user already.
    struct stat st = {};
    if (fstat(file, &st) != 0) return errno;
    *owner_kept = st.st_uid == uid;
    *group_kept = st.st_gid == gid;
    return 0;
  }

  int Rename(FileHandle folder, const std::string& from, const std::string& to,
             RenameHow how) override {
    const unsigned flags = how == RenameHow::kNoReplace ? RENAME_NOREPLACE : 0;
    return renameat2(folder, from.c_str(), folder, to.c_str(), flags) == 0 ? 0 : errno;
  }

  int LockExclusive(const std::string& path, const std::function<void()>& waiting, FileHandle* file,
                    FileInfo* info) override {
    FileHandle opened = -1;
    if (int error = OpenForReading(path, &opened, info)) return error;
    Descriptor held(opened);
    if (info->kind != FileKind::kRegular) return EINVAL;
    // Tried without waiting every 20 ms: after a second the run says it
    // waits, after ten it gives up. It never waits for ever: a reader that
    // holds the lock (a run's report piped into a second run on the same
    // file) would otherwise keep both waiting.
    for (int tries = 1; flock(held.get(), LOCK_EX | LOCK_NB) != 0; ++tries) {
      if (errno != EWOULDBLOCK && errno != EINTR) return errno;
      if (tries == 50) waiting();
      if (tries == 500) return kErrorLockHeld;
      usleep(20000);
    }
    // The run before may have put another file in this one's place while
    // this run waited: the lock must be on the file the name leads to.
    struct stat now = {};
    if (stat(path.c_str(), &now) != 0) return errno;
    if (now.st_dev != info->device || now.st_ino != info->inode) return EAGAIN;
    *file = held.Release();
    return 0;
  }



  int Remove(FileHandle folder, const std::string& name) override {
    return unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
  }

  int List(FileHandle folder, const std::string& directory,
           std::vector<std::string>* names) override {
    if (folder != kCurrentFolder) return ListOpened(folder, names);
    DIR* listing = opendir(FolderToOpen(directory).c_str());
    if (listing == nullptr) return errno;
    return ReadNames(listing, names);
  }

  int TryLock(FileHandle file) override { return flock(file, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

  int LinkAs(FileHandle file, FileHandle folder, const std::string& file_name,
             const std::string& name) override {
    // From the file itself: where the process may (CAP_DAC_READ_SEARCH),
    // by its descriptor; else through its entry in /proc.
    if (linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
    const std::string own = "/proc/self/fd/" + std::to_string(file);
    if (linkat(AT_FDCWD, own.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0) return errno;
    // Without /proc, by name; then the new link must be that very file.
    if (linkat(folder, file_name.c_str(), folder, name.c_str(), 0) != 0) return errno;
    struct stat linked = {};
    struct stat opened = {};
    if (fstatat(folder, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(file, &opened) == 0 && linked.st_dev == opened.st_dev &&
        linked.st_ino == opened.st_ino)
      return 0;
    unlinkat(folder, name.c_str(), 0);
    return kErrorSourceChanged;
  }

 private:
  static int ListOpened(FileHandle folder, std::vector<std::string>* names) {
    // A folder opened for its names alone cannot be read.
    const int flags = fcntl(folder, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) != 0) return ENOSYS;
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return errno;
    DIR* listing = fdopendir(copy);
    if (listing == nullptr) {
      const int error = errno;
      close(copy);
      return error;
    }
    rewinddir(listing);
    return ReadNames(listing, names);
  }

  // The names a listing holds, "." and ".." left out; the listing is closed.
  static int ReadNames(DIR* listing, std::vector<std::string>* names) {
    names->clear();
    int error = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(listing);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names->emplace_back(name);
    }
    closedir(listing);
    return error;
  }
  static int CopyAttributesOf(int from, int to) {
    std::vector<char> names;
    if (int error = ListAttributes(from, &names)) return Unsupported(error) ? 0 : error;
    std::vector<char> value;
    bool access_list = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
      const char* name = names.data() + at;
      if (!CarriedAttribute(name)) continue;
      if (int error = ReadAttribute(from, name, &value)) {
        if (error == ENODATA) continue;  // removed since it was listed
        return error;
      }
      if (fsetxattr(to, name, value.data(), value.size(), 0) != 0 && !Unsupported(errno))
        return errno;
      access_list = access_list || std::strcmp(name, kAccessList) == 0;
    }
    return access_list ? 0 : RemoveAccessList(to);
  }

  // A new file in a folder with a default access list gets that list; a
  // replacement for a file that had none must not let in whom it kept out.
  static int RemoveAccessList(int file) {
    if (fremovexattr(file, kAccessList) == 0 || errno == ENODATA || Unsupported(errno)) return 0;
    return errno;
  }

  PieceWriter piece_writer_;
};

}  // namespace

FileSystem& RealFileSystem() {
  static LinuxFileSystem file_system;
  return file_system;
}

}  // namespace quelmix
