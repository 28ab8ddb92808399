#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <new>

#include "file_system.h"
#include "path.h"
#include "signals.h"

namespace quelmix {
namespace {

// Larger requests are split: Linux transfers at most about 2 GiB per call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Size of a huge page on the hosts the tool is tuned for.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A source block is read once and then walked record by record. In 4 KiB
// pages, reading 82 MB takes some 20,000 page faults and the walk a TLB miss
// every five records; on a virtual machine these cost more than the copying
// itself. Huge pages, where the kernel hands them out on request, remove
// nearly all of both. A refusal is harmless: it only costs speed.
void AdviseHugePages(unsigned char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t start = (first + page - 1) / page * page;
  const std::uintptr_t end = (first + size) / page * page;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

// Time and process number, for the temporary's unique name.
std::uint64_t Entropy() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
         (static_cast<std::uint64_t>(getpid()) << 40);
}

class PosixFileSystem final : public FileSystem {
 public:
  int OpenForReading(const std::string& path, FileHandle* file) override {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
      const int error = errno;
      close(fd);
      return error;
    }
    if (S_ISDIR(info.st_mode)) {
      close(fd);
      return EISDIR;
    }
    *file = fd;
    return 0;
  }

  int MeasureSize(FileHandle file, std::uint64_t* size) override {
    const off_t end = lseek(file, 0, SEEK_END);
    if (end < 0) return errno;
    *size = static_cast<std::uint64_t>(end);
    return 0;
  }

  int ReadFromStart(FileHandle file, unsigned char* buffer, std::size_t size,
                    std::size_t* got) override {
    *got = 0;
    if (lseek(file, 0, SEEK_SET) < 0) return errno;
    while (*got < size) {
      const std::size_t want = size - *got < kMaxTransfer ? size - *got : kMaxTransfer;
      const ssize_t n = read(file, buffer + *got, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      *got += static_cast<std::size_t>(n);
    }
    return 0;
  }

  int Close(FileHandle file) override { return close(file) == 0 ? 0 : errno; }

  Block Allocate(std::size_t bytes) override {
    Block block(new (std::nothrow) unsigned char[bytes]);
    if (block && bytes >= kHugePage) AdviseHugePages(block.get(), bytes);
    return block;
  }

  int Inspect(const std::string& path, FileInfo* info) override {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      *info = FileInfo{};
      return 0;
    }
    info->kind = KindOf(st.st_mode);
    info->mode = static_cast<unsigned>(st.st_mode) & 07777u;
    info->uid = st.st_uid;
    info->gid = st.st_gid;
    return 0;
  }

  int ReadLink(const std::string& path, std::string* target) override {
    char text[PATH_MAX + 1];
    const ssize_t n = readlink(path.c_str(), text, sizeof text);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= sizeof text) return ENAMETOOLONG;
    target->assign(text, static_cast<std::size_t>(n));
    return 0;
  }

  int CreateTemporary(const std::string& prefix, FileHandle* file,
                      std::string* path) override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = prefix + UniqueSuffix(Entropy());
      // Registered before the file exists: a signal in between only finds
      // nothing to remove.
      RegisterTemporary(candidate);
      const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        *file = fd;
        *path = std::move(candidate);
        return 0;
      }
      ForgetTemporary();
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  int OpenForWriting(const std::string& path, FileHandle* file) override {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  int Write(FileHandle file, const unsigned char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = write(file, data, size < kMaxTransfer ? size : kMaxTransfer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return ENOSPC;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  int Sync(FileHandle file) override { return fsync(file) == 0 ? 0 : errno; }

  int SetMode(FileHandle file, unsigned mode) override {
    return fchmod(file, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid) override {
    if (fchown(file, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0) return 0;
    return errno == EPERM ? 0 : errno;
  }

  int Rename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) return errno;
    ForgetTemporary();
    return 0;
  }

  int SyncDirectory(const std::string& directory) override {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = fsync(fd) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory; the rename stands anyway.
    if (error == EINVAL || error == ENOTSUP) error = 0;
    close(fd);
    return error;
  }

  int Remove(const std::string& path) override {
    const int error = unlink(path.c_str()) == 0 ? 0 : errno;
    ForgetTemporary();
    return error;
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem file_system;
  return file_system;
}

}  // namespace quelmix
