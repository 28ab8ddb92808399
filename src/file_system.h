// SPDX-License-Identifier: MIT
// Every file access of the tool goes through this interface, so that a test
// can make any single call fail and check that nothing was lost.

#ifndef QUELMIX_FILE_SYSTEM_H_
#define QUELMIX_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  std::int64_t changed_ns = 0;    ///< last change of contents or metadata
  /// A symbolic link whose target the kernel supplies (a descriptor of a
  /// process, its folder, its program): what reading it gives is no path.
  bool kernel_link = false;
  bool fifo = false;         ///< a FIFO (of kind kOther)
  bool immutable = false;    ///< may be neither written, renamed over nor removed
  bool append_only = false;  ///< may only grow; never renamed over nor removed
  bool mount_point = false;  ///< something is mounted on it: renaming over it fails
  /// A folder on a file system that holds no files of a user's making (the
  /// kernel's views of processes and devices): nothing can be created in it.
  bool holds_no_files = false;
  /// The number of this process's own descriptor that the path stands for,
  /// as a kernel link of the process's folder of descriptors does, or a
  /// missing entry there (a descriptor not open); -1 when it stands for
  /// anything else (another process's descriptor, a folder, a program).
  /// Told by what the link's folder is, not by how the path spells it, and
  /// only where links are not followed.
  int own_descriptor = -1;
};

/// Whether two descriptions are of one file in one state: same file, same
/// size, same times of modification and change, same owner and mode. The
/// change time moves with every write, however coarse the clock that
/// stamps the modification.
inline bool SameFileUnchanged(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns && a.mode == b.mode &&
         a.uid == b.uid && a.gid == b.gid;
}

/// The host's rules for who may do what to a file, as its kernel applies them
/// on `open` and `rename`.
struct HostRules {
  std::uint64_t uid = 0;  ///< the user that files are checked against
  /// Whether the user may remove or rename over another's file in a sticky
  /// folder (as the file system's super-user may).
  bool owner_override = false;
  /// The kernel's guards against links and files planted in sticky,
  /// shared folders: 0 off, 1 on for world-writable folders, 2 also for
  /// group-writable ones (regular files and FIFOs).
  int protected_symlinks = 0;
  int protected_regular = 0;
  int protected_fifos = 0;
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

/// Whether a file opened for reading is watched for writers.
enum class Watch {
  kNone,
  /// Told when another process opens the file for writing (a read lease):
  /// OpenedForWriting() says whether one did.
  kWriters,
};

/// A heap block holding records read from a source.
using Block = std::unique_ptr<unsigned char[]>;

/// How a rename treats the name it moves the file to.
enum class RenameHow {
  kReplace,    ///< a file there is replaced in one step
  kNoReplace,  ///< a file there fails it (EEXIST)
  /// The two files swap names in one step: the file that was at `to` is then
  /// at `from`. Where the system cannot, it fails with ENOSYS or EINVAL,
  /// and nothing is renamed.
  kExchange,
};

/// Opaque handle of an open file.
using FileHandle = int;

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

  /// Opens an existing file for reading and describes it. A directory is
  /// refused (EISDIR), and so is a FIFO or a socket (ESPIPE), without
  /// waiting for a writer. Watched, it fails, nothing left open, with EAGAIN
  /// where another process has the file open for writing already, and with
  /// EOPNOTSUPP where the system cannot watch the file (no leases, a file of
  /// another user's).
  virtual int OpenForReading(const std::string& path, Watch watch, FileHandle* file,
                             FileInfo* info) = 0;
  /// The file's size in bytes, measured by seeking to its end.
  virtual int MeasureSize(FileHandle file, std::uint64_t* size) = 0;
  /// Reads `size` bytes starting at byte `offset`; `*got` tells how many
  /// arrived before the end of the file. The file's own offset is not used,
  /// so the passes over a source can each start where they need to.
  virtual int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer,
                     std::size_t size, std::size_t* got) = 0;
  /// Opens a file to be read once, from its start to its end, as a pipe
  /// is read: "-" is the process's standard input, and a path of one of its
  /// own descriptors is read through that descriptor; a FIFO waits for its
  /// writer. A directory is refused (EISDIR).
  virtual int OpenStream(const std::string& path, FileHandle* file) = 0;
  /// Reads the next `size` bytes of a stream; `*got` tells how many arrived
  /// before its end.
  virtual int ReadNext(FileHandle file, unsigned char* buffer, std::size_t size,
                       std::size_t* got) = 0;
  /// Closes a file opened by this interface.
  virtual int Close(FileHandle file) = 0;
  /// Allocates a block of `bytes` bytes; null when memory is short.
  virtual Block Allocate(std::size_t bytes) = 0;

  /// Describes `path`, its links followed or not. A missing path is no
  /// error: it comes back as kMissing.
  virtual int Inspect(const std::string& path, Links links, FileInfo* info) = 0;
  /// The target text of a symbolic link.
  virtual int ReadLink(const std::string& path, std::string* target) = 0;
  /// How the process's own descriptor `number` is open; EBADF when it is not.
  virtual int InspectDescriptor(int number, DescriptorInfo* info) = 0;
  /// The host's rules for the user running the tool.
  virtual void ReadHostRules(HostRules* rules) = 0;
  /// Whether this process may write the existing file at `path` (following
  /// links): 0, or the error opening it for writing would meet. Looks only;
  /// the file is not opened, so nothing watching it sees anything.
  virtual int MayWrite(const std::string& path) = 0;
  /// Creates the temporary file `path`, new and empty, open for writing,
  /// with the permission bits `mode` less the umask; EEXIST when the name
  /// is taken, whatever it names (a link there is not followed). Where the
  /// system can, it removes the file should the process end before Rename()
  /// gives it another name or Remove() removes it.
  virtual int CreateTemporary(const std::string& path, unsigned mode, FileHandle* file) = 0;
  /// Whether this process may create a file in `directory`, a path's
  /// directory part as DirectoryOf() gives it ("" for the current folder):
  /// 0, or the error creating one there would meet. Looks only; nothing is
  /// created.
  virtual int MayCreateIn(const std::string& directory) = 0;
  /// Opens an existing file for writing without emptying it: a device, a
  /// FIFO, or what a kernel link stands for.
  virtual int OpenForWriting(const std::string& path, FileHandle* file) = 0;
  /// Ends a regular file written in place at the handle's offset, as a
  /// shell's `>` leaves it; a file in append mode, and anything but a
  /// regular file, is left as it is.
  virtual int CutAtOffset(FileHandle file) = 0;
  /// Whether another process opened the file for writing since it was
  /// opened here, watched for writers (and only for such a file).
  virtual bool OpenedForWriting(FileHandle file) = 0;
  /// A handle of this process's own open descriptor `number`, for writing to
  /// it as it is (its offset and append mode shared).
  virtual int OpenDescriptor(int number, FileHandle* file) = 0;
  /// Copies the extended attributes and access control lists of the file at
  /// `path` to `file`; a file system that has none is no error. A file
  /// without an access list leaves `file` without one, whatever its folder
  /// would give a new file.
  virtual int CopyAttributes(const std::string& path, FileHandle file) = 0;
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
  /// Starts writing `size` bytes of the file's data from byte `offset` to
  /// storage, without waiting: the sync at the end then finds most of it
  /// done. Only a hint; where the system has no such call it does nothing.
  virtual void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  /// Flushes the file's data to stable storage.
  virtual int Sync(FileHandle file) = 0;
  /// Sets the permission bits.
  virtual int SetMode(FileHandle file, unsigned mode) = 0;
  /// Sets owner and group; when the owner may not be given away, the group
  /// alone where permitted. Refusal for lack of privilege is no error:
  /// `*owner_kept` and `*group_kept` say what was set.
  virtual int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid, bool* owner_kept,
                       bool* group_kept) = 0;
  /// Renames `from` to `to` in one step, as `how` says.
  virtual int Rename(const std::string& from, const std::string& to, RenameHow how) = 0;
  /// Takes the exclusive lock that runs of this tool take on a regular file
  /// they replace: opens `path` for reading (links followed), describes it
  /// and locks it, waiting as long as another run holds the lock; after a
  /// second of waiting, calls `waiting` once. Closing `*file` lets it go.
  /// EAGAIN when, once locked, the name leads to another file (the lock's
  /// holder replaced it): nothing is held, and the caller locks anew.
  /// ENOSYS where the system has no such lock; EINVAL for a file that is no
  /// regular file.
  virtual int LockExclusive(const std::string& path, const std::function<void()>& waiting,
                            FileHandle* file, FileInfo* info) = 0;
  /// Flushes a directory's entries to stable storage. A directory the user
  /// may not read (EACCES on opening it) is no error; any other failure is.
  virtual int SyncDirectory(const std::string& directory) = 0;
  /// Removes a file.
  virtual int Remove(const std::string& path) = 0;
  /// The names in `directory`, a path's directory part as DirectoryOf()
  /// gives it ("" for the current folder), "." and ".." left out.
  virtual int ListFolder(const std::string& directory, std::vector<std::string>* names) = 0;
  /// Gives the file at `path` the further name `name` in the same file
  /// system: a hard link, the very file, not a copy. It never replaces: a
  /// `name` that exists fails it (EEXIST).
  virtual int LinkAs(const std::string& path, const std::string& name) = 0;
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
