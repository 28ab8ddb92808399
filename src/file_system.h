// Every file access of the tool goes through this interface, so that a test
// can make any single call fail and check that nothing was lost.

#ifndef QUELMIX_FILE_SYSTEM_H_
#define QUELMIX_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quelmix {

/// What a path names, for the purpose of replacing it.
enum class FileKind { kMissing, kRegular, kDirectory, kSymlink, kOther };

/// The facts about a path that replacing it must keep.
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  unsigned mode = 0;       ///< permission bits (07777)
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
};

/// A heap block holding a source's records.
using Block = std::unique_ptr<unsigned char[]>;

/// Opaque handle of an open file.
using FileHandle = int;

/// Narrow file-access interface. Each call returns 0 or the system error
/// number of its failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens an existing file for reading; a directory is refused (EISDIR).
  virtual int OpenForReading(const std::string& path, FileHandle* file) = 0;
  /// The file's size in bytes, measured by seeking to its end.
  virtual int MeasureSize(FileHandle file, std::uint64_t* size) = 0;
  /// Reads `size` bytes from the start of the file; `*got` tells how many
  /// arrived before the end of the file.
  virtual int ReadFromStart(FileHandle file, unsigned char* buffer, std::size_t size,
                            std::size_t* got) = 0;
  /// Closes a file opened by this interface.
  virtual int Close(FileHandle file) = 0;
  /// Allocates a block of `bytes` bytes; null when memory is short.
  virtual Block Allocate(std::size_t bytes) = 0;

  /// Describes `path` itself; a symbolic link is reported as kSymlink.
  /// A missing path is no error: it comes back as kMissing.
  virtual int Inspect(const std::string& path, FileInfo* info) = 0;
  /// The target text of a symbolic link.
  virtual int ReadLink(const std::string& path, std::string* target) = 0;
  /// Creates a new, empty file whose name starts with `prefix` and is unused,
  /// with the permission bits 0666 less the umask.
  virtual int CreateTemporary(const std::string& prefix, FileHandle* file,
                              std::string* path) = 0;
  /// Opens an existing file for writing without emptying it: a device or a
  /// FIFO to write to, or a regular file to learn whether it may be written.
  virtual int OpenForWriting(const std::string& path, FileHandle* file) = 0;
  /// Writes all `size` bytes.
  virtual int Write(FileHandle file, const unsigned char* data, std::size_t size) = 0;
  /// Flushes the file's data to stable storage.
  virtual int Sync(FileHandle file) = 0;
  /// Sets the permission bits.
  virtual int SetMode(FileHandle file, unsigned mode) = 0;
  /// Sets owner and group; refusal for lack of privilege is no error.
  virtual int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid) = 0;
  /// Renames `from` over `to` in one step.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  /// Flushes a directory's entries to stable storage.
  virtual int SyncDirectory(const std::string& directory) = 0;
  /// Removes a file.
  virtual int Remove(const std::string& path) = 0;
};

/// The host's file system.
FileSystem& RealFileSystem();

}  // namespace quelmix

#endif  // QUELMIX_FILE_SYSTEM_H_
