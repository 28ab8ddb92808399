// SPDX-License-Identifier: MIT
// Every file access of the tool goes through this interface, so that a test
// can make any single call fail and check that nothing was lost.

#ifndef QUELMIX_FILE_SYSTEM_H_
#define QUELMIX_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"

namespace quelmix {

/// What a path names, for the purpose of replacing it.
enum class FileKind { kMissing, kRegular, kDirectory, kSymlink, kBlockDevice, kOther };

/// The facts about a file that replacing it must keep, and those that tell
/// whether it is still the file that was read.
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  unsigned mode = 0;  ///< permission bits (07777)
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t device = 0;  ///< with `inode`, which file this is
  std::uint64_t inode = 0;
  std::uint64_t size = 0;        ///< bytes
  std::int64_t modified_ns = 0;  ///< last modification, in nanoseconds
  bool fifo = false;             ///< a FIFO (of kind kOther)
};

/// Whether two descriptions are of one file in one state: same file, same
/// size, same modification time, same owner and mode. This is the one look
/// before a rename, as an editor looks before it saves: a program that
/// writes the file without taking the tool's lock is not guarded against.
/// A change of mode (a `chmod 600` during the run) counts as a change, so
/// that the replacement never undoes it.
inline bool SameFileUnchanged(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid;
}

/// The permission bits `mode` of a file, for a new file that stands in for
/// it: what cannot be kept must let no one in whom the old file kept out.
/// Without its group, the group's bits are cut to those of all others;
/// without its owner or group, the matching set-id bit goes.
inline unsigned KeptMode(unsigned mode, bool owner_kept, bool group_kept) {
  constexpr unsigned kSetUser = 04000;
  constexpr unsigned kSetGroup = 02000;
  if (!group_kept) mode = (mode & ~0070u & ~kSetGroup) | (mode & ((mode & 07u) << 3));
  if (!owner_kept) mode &= ~kSetUser;
  return mode;
}

/// What the process is, for the rules that are the tool's own.
struct Process {
  std::uint64_t uid = 0;  ///< the user that owns what it creates
  /// Largest file this process may write, in bytes.
  std::uint64_t file_size_limit = UINT64_MAX;
};

/// How one of the process's own descriptors is open.
struct DescriptorInfo {
  FileInfo file;          ///< what it is open on
  bool writable = false;  ///< open for writing
  bool appends = false;   ///< every write goes to the file's end
};

/// Whether a look at a path follows its symbolic links.
enum class Links {
  kFollowed,     ///< what the path names once the kernel followed every link
  kNotFollowed,  ///< the path itself: a symbolic link is reported as kSymlink
};

/// A heap block holding records read from a source.
using Block = std::unique_ptr<unsigned char[]>;

/// How a rename treats the name it moves the file to.
enum class RenameHow {
  kReplace,    ///< a file there is replaced in one step
  kNoReplace,  ///< a file there fails it (EEXIST)
};

/// What a write would do, for MayWrite().
enum class Writing {
  kFile,      ///< write the existing file
  kCreateIn,  ///< create a file in the folder
};

/// Opaque handle of an open file.
using FileHandle = int;

/// The folder a path as typed is taken from, where a call takes a folder:
/// no handle names it.
inline constexpr FileHandle kCurrentFolder = -2147483647 - 1;

/// The offset a read of a stream takes: where the stream is.
inline constexpr std::uint64_t kWhereItIs = UINT64_MAX;

/// Bytes to write, where they already lie.
struct Piece {
  const unsigned char* data;
  std::size_t size;
};

/// Narrow file-access interface. Each call returns 0 or the system error
/// number of its failure, and does only what it says: the temporary file
/// (TemporaryFile) alone tells the signal handler which file to remove.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens an existing file to read and describes it. A path as typed
  /// (`folder` kCurrentFolder) has its links followed, and a directory is
  /// refused (EISDIR), and so is a FIFO or a socket (ESPIPE), without
  /// waiting for a writer. The name of an opened `folder` is opened as the
  /// regular file there (a link there is not followed, EINVAL for what is
  /// no regular file) to act on it: to read it, link it and copy its
  /// attributes; one the user may not read is opened for linking only.
  virtual int Open(FileHandle folder, const std::string& path, FileHandle* file,
                   FileInfo* info) = 0;
  /// Open() of a path as typed.
  int OpenForReading(const std::string& path, FileHandle* file, FileInfo* info) {
    return Open(kCurrentFolder, path, file, info);
  }
  /// Open() of the file `name` of an opened `folder`.
  int OpenIn(FileHandle folder, const std::string& name, FileHandle* file, FileInfo* info) {
    return Open(folder, name, file, info);
  }
  /// The file's size in bytes, measured by seeking to its end.
  virtual int MeasureSize(FileHandle file, std::uint64_t* size) = 0;
  /// Reads `size` bytes starting at byte `offset`, or, `offset` being
  /// kWhereItIs, the next `size` bytes of a stream; `*got` tells how many
  /// arrived before the end of the file. Otherwise the file's own offset is
  /// not used, so the passes over a source can each start where they need
  /// to.
  virtual int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
                     std::size_t* got) = 0;
  /// ReadAt() of a stream, from where it is.
  int ReadNext(FileHandle file, unsigned char* buffer, std::size_t size, std::size_t* got) {
    return ReadAt(file, kWhereItIs, buffer, size, got);
  }
  /// Opens a file to be read once, from its start to its end, as a pipe
  /// is read: "-" is the process's standard input, and a path of one of its
  /// own descriptors is read through that descriptor; a FIFO waits for its
  /// writer. A directory is refused (EISDIR).
  virtual int OpenStream(const std::string& path, FileHandle* file) = 0;
  /// Closes a file opened by this interface.
  virtual int Close(FileHandle file) = 0;
  /// Allocates a block of `bytes` bytes; null when memory is short.
  virtual Block Allocate(std::size_t bytes) = 0;

  /// Describes `path` (a name in `folder`, an opened folder; or, where
  /// `folder` is kCurrentFolder, a path as typed), its links followed or
  /// not. A missing path is no error: it comes back as kMissing.
  virtual int Describe(FileHandle folder, const std::string& path, Links links,
                       FileInfo* info) = 0;
  /// Describe() of a path as typed.
  int Inspect(const std::string& path, Links links, FileInfo* info) {
    return Describe(kCurrentFolder, path, links, info);
  }
  /// Describe() of the entry `name` of `folder`, its links not followed.
  int InspectIn(FileHandle folder, const std::string& name, FileInfo* info) {
    return Describe(folder, name, Links::kNotFollowed, info);
  }
  /// The target text of a symbolic link.
  virtual int ReadLink(const std::string& path, std::string* target) = 0;
  /// How the process's own descriptor `number` is open; EBADF when it is not.
  virtual int InspectDescriptor(int number, DescriptorInfo* info) = 0;
  /// Who runs the tool, and what it may write.
  virtual void DescribeProcess(Process* process) = 0;
  /// Whether this process may write the existing file at `path` (following
  /// links), or, `how` being kCreateIn, create a file in the folder `path`,
  /// a path's directory part as DirectoryOf() gives it ("" for the current
  /// folder): 0, or the error the write or the creation would meet. Looks
  /// only; nothing is opened or created, so nothing watching sees anything.
  virtual int MayWrite(const std::string& path, Writing how) = 0;
  /// Opens the folder `directory` (a path's directory part as DirectoryOf()
  /// gives it, "" for the current folder) once, links followed as the
  /// kernel follows them: every create, link, rename, removal and sync of an
  /// output is then made relative to it, so that a folder swapped for a
  /// link meanwhile cannot redirect them. Closed by Close().
  virtual int OpenFolder(const std::string& directory, FileHandle* folder) = 0;
  /// Creates the temporary file `name` in `folder`, new and empty, open for
  /// writing, with the permission bits `mode` less the umask; EEXIST when
  /// the name is taken, whatever it names (a link there is not followed).
  /// Where the system can, it removes the file should the process end
  /// before Rename() gives it another name or Remove() removes it.
  virtual int CreateTemporary(FileHandle folder, const std::string& name, unsigned mode,
                              FileHandle* file) = 0;
  /// Opens an existing file for writing without emptying it: a device, a
  /// FIFO, or what a kernel link stands for. A path that names one of the
  /// process's own descriptors (DescriptorNamed()) is that descriptor, as it
  /// is: its offset and append mode shared.
  virtual int OpenForWriting(const std::string& path, FileHandle* file) = 0;
  /// Gives `file`, which stands in for `from` (opened by OpenIn(), and
  /// described by `of`), its owner and group where permitted (else at least
  /// its group), then its extended attributes and access control list (a
  /// file system that has none is no error; a file without an access list,
  /// or one the user may not read, leaves `file` without one, whatever its
  /// folder would give a new file), then its permission bits as
  /// KeptMode() narrows them for what could not be kept.
  virtual int KeepOwnerAndMode(FileHandle from, const FileInfo& of, FileHandle file) = 0;
  /// Writes all the bytes of the `count` pieces, one after the other, in as
  /// few calls as the system allows: records kept from a source go out from
  /// the buffer they were read into, without being gathered first.
  virtual int Write(FileHandle file, const Piece* pieces, std::size_t count) = 0;
  /// Copies `size` bytes of `from`, starting at its byte `offset`, to `to`
  /// at the offset of `to`, which moves past them. Where the system can,
  /// the kernel copies them without their passing through the process (and
  /// a file system that shares blocks may share them); elsewhere they are
  /// read and written. kErrorShortRead when `from` ends before.
  virtual int CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size,
                        FileHandle to) = 0;

 protected:
  /// CopyRange() through the process: read and written a chunk at a time
  /// by ReadAt() and Write(), where the kernel does not copy.
  int CopyByReadingAndWriting(FileHandle from, std::uint64_t offset, std::uint64_t size,
                              FileHandle to) {
    constexpr std::size_t kChunk = std::size_t{256} << 10;
    const std::size_t chunk = size < kChunk ? static_cast<std::size_t>(size) : kChunk;
    const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunk]);
    if (!buffer) return ENOMEM;
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t want = size - done < chunk ? static_cast<std::size_t>(size - done) : chunk;
      std::size_t got = 0;
      if (int error = ReadAt(from, offset + done, buffer.get(), want, &got)) return error;
      if (got < want) return kErrorShortRead;
      const Piece piece{buffer.get(), got};
      if (int error = Write(to, &piece, 1)) return error;
      done += got;
    }
    return 0;
  }

 public:
  /// Starts writing `size` bytes of the file's data from byte `offset` to
  /// storage, without waiting: the sync at the end then finds most of it
  /// done. Only a hint; where the system has no such call it does nothing.
  virtual void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  /// Flushes the file's data to stable storage, or, for a folder opened by
  /// OpenFolder(), its entries. A folder the user may not read (opened for
  /// its names only) is no error.
  virtual int Sync(FileHandle file) = 0;
  /// Renames the entry `from` of `folder` to `to` in the same folder, in one
  /// step, as `how` says.
  virtual int Rename(FileHandle folder, const std::string& from, const std::string& to,
                     RenameHow how) = 0;
  /// Takes the exclusive lock that runs of this tool take on a regular file
  /// they replace: opens `path` for reading (links followed), describes it
  /// and locks it, waiting while another run holds the lock; after a
  /// second of waiting, calls `waiting` once; after ten, gives up with
  /// kErrorLockHeld. Closing `*file` lets it go.
  /// EAGAIN when, once locked, the name leads to another file (the lock's
  /// holder replaced it): nothing is held, and the caller locks anew.
  /// ENOSYS where the system has no such lock; EINVAL for a file that is no
  /// regular file.
  virtual int LockExclusive(const std::string& path, const std::function<void()>& waiting,
                            FileHandle* file, FileInfo* info) = 0;
  /// Removes the entry `name` of `folder`.
  virtual int Remove(FileHandle folder, const std::string& name) = 0;
  /// The names in the opened `folder`, or, where `folder` is
  /// kCurrentFolder, in `directory` (a path's directory part as DirectoryOf()
  /// gives it, "" for the current folder); "." and ".." left out. ENOSYS
  /// where an opened folder cannot be listed through its handle.
  virtual int List(FileHandle folder, const std::string& directory,
                   std::vector<std::string>* names) = 0;
  /// List() of a directory part as typed.
  int ListFolder(const std::string& directory, std::vector<std::string>* names) {
    return List(kCurrentFolder, directory, names);
  }
  /// List() of an opened folder.
  int ListFolderIn(FileHandle folder, std::vector<std::string>* names) {
    return List(folder, "", names);
  }
  /// Takes, without waiting, the exclusive lock that a run of the tool holds
  /// on its own temporary for as long as it lives: 0; EWOULDBLOCK when
  /// another process holds it; ENOSYS where the system has no such lock.
  virtual int TryLock(FileHandle file) = 0;
  /// Gives the open file `file`, the entry `file_name` of `folder`, the
  /// further name `name` in that folder: a hard link made from the file
  /// itself where the system can, the very file, not a copy. Made by name,
  /// the new link is looked at, and removed unless it is that file
  /// (kErrorSourceChanged). It never replaces: a `name` that exists fails
  /// it (EEXIST).
  virtual int LinkAs(FileHandle file, FileHandle folder, const std::string& file_name,
                     const std::string& name) = 0;
};

/// One file opened through a FileSystem, closed by its one owner: when it
/// goes out of scope, or by Close(), whose error is returned. A failed
/// close is not retried: the handle is gone either way.
class OpenFile {
 public:
  OpenFile() = default;
  /// Takes `handle`, just opened through `file_system`.
  OpenFile(FileSystem& file_system, FileHandle handle)
      : file_system_(&file_system), handle_(handle) {}
  OpenFile(OpenFile&& other) noexcept
      : file_system_(std::exchange(other.file_system_, nullptr)), handle_(other.handle_) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    if (this != &other) {
      Close();
      file_system_ = std::exchange(other.file_system_, nullptr);
      handle_ = other.handle_;
    }
    return *this;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { Close(); }

  bool is_open() const { return file_system_ != nullptr; }
  /// The handle, for the calls of the FileSystem; valid while open.
  FileHandle get() const { return handle_; }
  /// Closes it now: 0, or the error of the close.
  int Close() {
    if (file_system_ == nullptr) return 0;
    return std::exchange(file_system_, nullptr)->Close(handle_);
  }

 private:
  FileSystem* file_system_ = nullptr;  // null once closed
  FileHandle handle_ = -1;
};

/// The host's file system.
FileSystem& RealFileSystem();

}  // namespace quelmix

#endif  // QUELMIX_FILE_SYSTEM_H_
