// SPDX-License-Identifier: MIT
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
enum class FileKind { kMissing, kRegular, kDirectory, kSymlink, kBlockDevice, kOther };

/// The facts about a file that replacing it must keep, and those that tell
/// whether it is still the file that was read.
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  unsigned mode = 0;       ///< permission bits (07777)
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t device = 0;       ///< with `inode`, which file this is
  std::uint64_t inode = 0;
  std::uint64_t size = 0;         ///< bytes
  std::int64_t modified_ns = 0;   ///< last modification, in nanoseconds
};

/// Whether two descriptions are of one file in one state: same file, same
/// size, same modification time.
inline bool SameFileUnchanged(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns;
}

/// A heap block holding records read from a source.
using Block = std::unique_ptr<unsigned char[]>;

/// Opaque handle of an open file.
using FileHandle = int;

/// Bytes to write, where they already lie.
struct Piece {
  const unsigned char* data;
  std::size_t size;
};

/// Narrow file-access interface. Each call returns 0 or the system error
/// number of its failure.
///
/// The temporary file of a run is known to the signal handlers through
/// three of these calls, so that a signal that ends the process removes it
/// and nothing else: CreateTemporary registers the file it created, and
/// Rename and Remove end the registration. Each holds signals across the
/// change and its bookkeeping, so a handler finds either the file and its
/// registration or neither. The registration lives in the implementation
/// because only it can make the two one step; the output file (OutputFile)
/// only decides when to call them.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens an existing file for reading and describes it. A directory is
  /// refused (EISDIR), and so is a FIFO or a socket (ESPIPE), without
  /// waiting for a writer.
  virtual int OpenForReading(const std::string& path, FileHandle* file, FileInfo* info) = 0;
  /// The file's size in bytes, measured by seeking to its end.
  virtual int MeasureSize(FileHandle file, std::uint64_t* size) = 0;
  /// Reads `size` bytes starting at byte `offset`; `*got` tells how many
  /// arrived before the end of the file. The file's own offset is not used,
  /// so the passes over a source can each start where they need to.
  virtual int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer,
                     std::size_t size, std::size_t* got) = 0;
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
  /// with the permission bits `mode` less the umask, and registers it for
  /// removal if a signal ends the process. Only a file this call created is
  /// ever registered.
  virtual int CreateTemporary(const std::string& prefix, unsigned mode, FileHandle* file,
                              std::string* path) = 0;
  /// Whether this process may create a file in `directory`, a path's
  /// directory part as DirectoryOf() gives it ("" for the current folder):
  /// 0, or the error creating one there would meet. Looks only; nothing is
  /// created.
  virtual int MayCreateIn(const std::string& directory) = 0;
  /// Opens an existing file for writing without emptying it: a device or a
  /// FIFO to write to, or a regular file to learn whether it may be written.
  virtual int OpenForWriting(const std::string& path, FileHandle* file) = 0;
  /// A handle of this process's own open descriptor `number`, for writing to
  /// it as it is (its offset and append mode shared).
  virtual int OpenDescriptor(int number, FileHandle* file) = 0;
  /// Copies the extended attributes and access control lists of the file at
  /// `path` to `file`; a file system that has none is no error.
  virtual int CopyAttributes(const std::string& path, FileHandle file) = 0;
  /// Writes all the bytes of the `count` pieces, one after the other, in as
  /// few calls as the system allows: records kept from a source go out from
  /// the buffer they were read into, without being gathered first.
  virtual int Write(FileHandle file, const Piece* pieces, std::size_t count) = 0;
  /// Starts writing `size` bytes of the file's data from byte `offset` to
  /// storage, without waiting: the sync at the end then finds most of it
  /// done. Only a hint; where the system has no such call it does nothing.
  virtual void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  /// Flushes the file's data to stable storage.
  virtual int Sync(FileHandle file) = 0;
  /// Sets the permission bits.
  virtual int SetMode(FileHandle file, unsigned mode) = 0;
  /// Sets owner and group; when the owner may not be given away, the group
  /// alone where permitted. Refusal for lack of privilege is no error.
  virtual int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid) = 0;
  /// Renames `from` over `to` in one step; the registered temporary, once
  /// renamed, is no longer removed by a signal.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  /// Flushes a directory's entries to stable storage. A directory that
  /// cannot be opened for it (no read permission) is no error.
  virtual int SyncDirectory(const std::string& directory) = 0;
  /// Removes a file and ends the registration of the temporary.
  virtual int Remove(const std::string& path) = 0;
};

/// The host's file system.
FileSystem& RealFileSystem();

}  // namespace quelmix

#endif  // QUELMIX_FILE_SYSTEM_H_
