// SPDX-License-Identifier: MIT
// The host's file system on Linux: statx for a file's attributes, leases
// for a source's writers, renameat2 for the swap and the rename that never
// replaces, and the kernel's guards and the process's capabilities as
// /proc/sys/fs and capget tell them.
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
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

std::int64_t Nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1000000000 + nanoseconds;
}

// What the tool keeps of a file's status, from the fields that stat and
// statx both give.
FileInfo Status(mode_t mode, uid_t uid, gid_t gid, dev_t device, ino_t inode, std::uint64_t size,
                std::int64_t modified_ns, std::int64_t changed_ns) {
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
  info.changed_ns = changed_ns;
  return info;
}

void FromStat(const struct stat& st, FileInfo* info) {
  *info = Status(st.st_mode, st.st_uid, st.st_gid, st.st_dev, st.st_ino,
                 static_cast<std::uint64_t>(st.st_size),
                 Nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                 Nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
}

// The extended status also gives the file's attributes.
void FromStatx(const struct statx& st, FileInfo* info) {
  *info = Status(st.stx_mode, st.stx_uid, st.stx_gid, makedev(st.stx_dev_major, st.stx_dev_minor),
                 st.stx_ino, st.stx_size, Nanoseconds(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec),
                 Nanoseconds(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec));
  const auto has = [&](std::uint64_t attribute) {
    return (st.stx_attributes_mask & attribute) != 0 && (st.stx_attributes & attribute) != 0;
  };
  info->immutable = has(STATX_ATTR_IMMUTABLE);
  info->append_only = has(STATX_ATTR_APPEND);
#ifdef STATX_ATTR_MOUNT_ROOT
  info->mount_point = has(STATX_ATTR_MOUNT_ROOT);
#endif
}

// File systems that show the kernel's own objects: no user makes a file in
// them, and their links are the kernel's answers, not paths.
constexpr long kProcFileSystem = 0x9fa0;
constexpr long kSysFileSystem = 0x62656572;
constexpr long kCgroupFileSystem = 0x27e0eb;
constexpr long kCgroup2FileSystem = 0x63677270;

// The type of the file system that holds the entry `name` of `folder`
// itself (not what a link there names); 0 where it cannot be told.
long FileSystemType(int folder, const char* name) {
  const Descriptor entry(openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.is_open()) return 0;
  struct statfs fs = {};
  return fstatfs(entry.get(), &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

// One of the kernel's guards, from /proc/sys/fs; a guard that cannot be
// read is taken as on, as distributions set them.
int Guard(const char* name) {
  const std::string path = std::string("/proc/sys/fs/") + name;
  const Descriptor guard(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!guard.is_open()) return 1;
  char text[16] = {};
  const ssize_t n = read(guard.get(), text, sizeof text - 1);
  if (n <= 0 || text[0] < '0' || text[0] > '9') return 1;
  return text[0] - '0';
}

// The kernel tells of a watched file's writer by a signal whose default
// action ends the process: a file is watched only while that signal has a
// handler (the signal handling's, installed at the start of a run).
bool WatchSignalAnswered() {
  struct sigaction now = {};
  return sigaction(WatchSignal(), nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0;
}

// Whether the process may act as owner of any file (CAP_FOWNER).
bool MayActAsOwner() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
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

// The number of this process's own descriptor that `path` stands for, as a
// name in the process's folder of descriptors, or -1.
int OwnDescriptor(const std::string& path) {
  const std::string name = BaseOf(path);
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  // The link's folder as the kernel reaches it, however the path spells
  // it, against the folders of this process's descriptors: as the
  // process and as its one thread.
  const std::string folder = DirectoryOf(path);
  struct stat seen = {};
  // A folder that cannot be reached holds no descriptor: what reaching it
  // fails with is for the rest of the run to meet.
  if (stat(FolderToOpen(folder).c_str(), &seen) != 0) return -1;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat mine = {};
    if (stat(own, &mine) != 0) continue;
    if (mine.st_dev == seen.st_dev && mine.st_ino == seen.st_ino) return std::stoi(name);
  }
  return -1;
}

// Copies `size` bytes of `from` from byte `offset` on to `to` through the
// process, a chunk at a time, where the kernel does not copy them itself.
int CopyByReading(int from, std::uint64_t offset, std::uint64_t size, int to) {
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  const std::size_t chunk = size < kChunk ? static_cast<std::size_t>(size) : kChunk;
  const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunk]);
  if (!buffer) return ENOMEM;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t want = size - done < chunk ? static_cast<std::size_t>(size - done) : chunk;
    std::size_t got = 0;
    const int error = ReadFully(want, &got, [&](std::size_t read, std::size_t part) -> ssize_t {
      const std::uint64_t at = offset + done + read;
      if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return -1;
      }
      return pread(from, buffer.get() + read, part, static_cast<off_t>(at));
    });
    if (error != 0) return error;
    if (got < want) return kErrorShortRead;
    if (int written = WriteAll(to, buffer.get(), got)) return written;
    done += got;
  }
  return 0;
}

class LinuxFileSystem final : public FileSystem {
 public:
  int OpenForReading(const std::string& path, Watch watch, FileHandle* file,
                     FileInfo* info) override {
    const At at(path);
    if (at.error()) return at.error();
    // Non-blocking, so that a FIFO with no writer is refused instead of
    // waiting for one.
    Descriptor opened(
        openat(at.folder(), at.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
    // A lease is granted only while no one has the file open for writing
    // (EAGAIN: what that writer writes later would go unseen), and only to
    // its owner or a privileged user.
    if (watch == Watch::kWriters) {
      if (!WatchSignalAnswered() || fcntl(fd, F_SETSIG, WatchSignal()) != 0) return EOPNOTSUPP;
      if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? EAGAIN : EOPNOTSUPP;
    }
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
    const int number = path == "-" ? STDIN_FILENO : OwnDescriptor(path);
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
    const int error =
        fstat(opened.get(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error != 0) return error;
    *file = opened.Release();
    return 0;
  }

  int ReadNext(FileHandle file, unsigned char* buffer, std::size_t size,
               std::size_t* got) override {
    return ReadFully(size, got, [&](std::size_t done, std::size_t want) -> ssize_t {
      return read(file, buffer + done, want);
    });
  }

  int Close(FileHandle file) override { return close(file) == 0 ? 0 : errno; }

  Block Allocate(std::size_t bytes) override {
    return Block(new (std::nothrow) unsigned char[bytes]);
  }

  int Inspect(const std::string& path, Links links, FileInfo* info) override {
    const At at(path);
    if (at.error()) return at.error();
    const int flags = links == Links::kFollowed ? 0 : AT_SYMLINK_NOFOLLOW;
    struct statx st = {};
    if (statx(at.folder(), at.name(), flags, STATX_BASIC_STATS, &st) != 0) {
      if (errno != ENOENT) return errno;
      *info = FileInfo{};
      // A descriptor not open is missing from the folder of descriptors.
      if (links == Links::kNotFollowed) info->own_descriptor = OwnDescriptor(path);
      return 0;
    }
    FromStatx(st, info);
    if (info->kind == FileKind::kSymlink) {
      info->kernel_link = FileSystemType(at.folder(), at.name()) == kProcFileSystem;
      if (info->kernel_link) info->own_descriptor = OwnDescriptor(path);
    } else if (info->kind == FileKind::kDirectory) {
      const long type = FileSystemType(at.folder(), at.name());
      info->holds_no_files = type == kProcFileSystem || type == kSysFileSystem ||
                             type == kCgroupFileSystem || type == kCgroup2FileSystem;
    }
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

  void ReadHostRules(HostRules* rules) override {
    *rules = HostRules{};
    // Asking to become -1 changes nothing and answers the current one.
    rules->uid = static_cast<std::uint64_t>(setfsuid(static_cast<uid_t>(-1)));
    rules->owner_override = MayActAsOwner();
    rules->protected_symlinks = Guard("protected_symlinks");
    rules->protected_regular = Guard("protected_regular");
    rules->protected_fifos = Guard("protected_fifos");
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      rules->file_size_limit = static_cast<std::uint64_t>(limit.rlim_cur);
  }

  int MayWrite(const std::string& path) override {
    const At at(path);
    if (at.error()) return at.error();
    return faccessat(at.folder(), at.name(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  }

  int CutAtOffset(FileHandle file) override {
    struct stat st = {};
    if (fstat(file, &st) != 0) return errno;
    const int flags = fcntl(file, F_GETFL);
    if (flags < 0) return errno;
    if (!S_ISREG(st.st_mode) || (flags & O_APPEND) != 0) return 0;
    const off_t end = lseek(file, 0, SEEK_CUR);
    if (end < 0) return errno;
    return ftruncate(file, end) == 0 ? 0 : errno;
  }

  // The signal's handler released the lease when the kernel told of the
  // writer.
  bool OpenedForWriting(FileHandle file) override { return fcntl(file, F_GETLEASE) != F_RDLCK; }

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

  int CreateTemporary(const std::string& path, unsigned mode, FileHandle* file) override {
    const At at(path);
    if (at.error()) return at.error();
    const int fd = openat(at.folder(), at.name(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    *file = fd;
    return 0;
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
    const Descriptor from(
        openat(at.folder(), at.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A file this user cannot read has no attributes this user could read;
    // its replacement gets none either.
    if (!from.is_open()) return errno == EACCES ? RemoveAccessList(file) : errno;
    return CopyAttributesOf(from.get(), file);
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
        return CopyByReading(from, at, size - done, to);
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

  int Sync(FileHandle file) override { return fsync(file) == 0 ? 0 : errno; }

  int SetMode(FileHandle file, unsigned mode) override {
    return fchmod(file, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid, bool* owner_kept,
               bool* group_kept) override {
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

  int Rename(const std::string& from, const std::string& to, RenameHow how) override {
    const At old_name(from);
    const At new_name(to);
    if (old_name.error()) return old_name.error();
    if (new_name.error()) return new_name.error();
    const unsigned flags = how == RenameHow::kExchange    ? RENAME_EXCHANGE
                           : how == RenameHow::kNoReplace ? RENAME_NOREPLACE
                                                          : 0;
    return renameat2(old_name.folder(), old_name.name(), new_name.folder(), new_name.name(),
                     flags) == 0
               ? 0
               : errno;
  }

  int LockExclusive(const std::string& path, const std::function<void()>& waiting,
                    FileHandle* file, FileInfo* info) override {
    FileHandle opened = -1;
    if (int error = OpenForReading(path, Watch::kNone, &opened, info)) return error;
    Descriptor held(opened);
    if (info->kind != FileKind::kRegular) return EINVAL;
    // Tried without waiting every 20 ms for a second, then waited for.
    int tries = 50;
    while (flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return errno;
      if (--tries > 0) {
        usleep(20000);
        continue;
      }
      waiting();
      while (flock(held.get(), LOCK_EX) != 0)
        if (errno != EINTR) return errno;
      break;
    }
    // The run before may have put another file in this one's place while
    // this run waited: the lock must be on the file the name leads to.
    struct stat now = {};
    if (stat(path.c_str(), &now) != 0) return errno;
    if (now.st_dev != info->device || now.st_ino != info->inode) return EAGAIN;
    *file = held.Release();
    return 0;
  }

  int MayCreateIn(const std::string& directory) override {
    // "dir/." fails as creating "dir/name" would: ENOENT for a missing
    // folder, ENOTDIR for a file on the way. The effective ids decide, as
    // they do for the creation. A folder path too long for one call is
    // reached through its parent, as the creation reaches it.
    const std::string folder = directory + ".";
    const At at(folder);
    if (at.error()) return at.error();
    return faccessat(at.folder(), at.name(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  }

  int SyncDirectory(const std::string& directory) override {
    // A folder the user may write to but not read cannot be opened for
    // syncing: the rename stands, unsynced, as documented. Any other
    // failure to open it is the failure of the sync.
    const Descriptor folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) return errno == EACCES ? 0 : errno;
    const int error = fsync(folder.get()) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory; the rename stands anyway.
    return error == EINVAL || error == ENOTSUP ? 0 : error;
  }

  int Remove(const std::string& path) override {
    const At at(path);
    if (at.error()) return at.error();
    return unlinkat(at.folder(), at.name(), 0) == 0 ? 0 : errno;
  }

  int ListFolder(const std::string& directory, std::vector<std::string>* names) override {
    DIR* folder = opendir(FolderToOpen(directory).c_str());
    if (folder == nullptr) return errno;
    names->clear();
    int error = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(folder);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names->emplace_back(name);
    }
    closedir(folder);
    return error;
  }

  int LinkAs(const std::string& path, const std::string& name) override {
    const At file(path);
    if (file.error()) return file.error();
    const At link(name);
    if (link.error()) return link.error();
    return linkat(file.folder(), file.name(), link.folder(), link.name(), 0) == 0 ? 0 : errno;
  }

 private:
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
