// SPDX-License-Identifier: MIT
// The host's file system on Windows. Files are C runtime descriptors in
// binary mode, so record bytes pass untranslated and FileHandle stays an int;
// the few things the runtime cannot do (create a temporary that the system
// deletes should the process end, replace a file in one step, flush to
// disk) go to the Win32 calls directly.

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "file_system.h"
#include "path.h"
#include "transfer.h"
#include "win_error.h"

namespace quelmix {
namespace {

// Windows reserves these names in every folder, with any extension: they
// name devices. Not every Windows emulation reports them as devices when
// asked, so the name alone decides.
bool NamesReservedDevice(const std::string& path) {
  const std::string base = BaseOf(path);
  std::string_view name = std::string_view(base).substr(0, base.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper;
  for (char c : name)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 &&
         (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) && upper[3] >= '1' &&
         upper[3] <= '9';
}

int LastError() { return ErrnoFromWin32(GetLastError()); }

std::int64_t Nanoseconds(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks) * 100;
}

// Which file a handle is, its size and its last write.
void DescribeIdentity(const BY_HANDLE_FILE_INFORMATION& facts, FileInfo* info) {
  info->device = facts.dwVolumeSerialNumber;
  info->inode = (static_cast<std::uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow;
  info->size = (static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  info->modified_ns = Nanoseconds(facts.ftLastWriteTime);
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class WindowsFileSystem final : public FileSystem {
 public:
  int Open(FileHandle folder, const std::string& path, FileHandle* file,
           FileInfo* info) override {
    return folder == kCurrentFolder ? OpenAsTyped(path, file, info)
                                    : OpenInFolder(folder, path, file, info);
  }

  int OpenAsTyped(const std::string& path, FileHandle* file, FileInfo* info) {
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
      // Windows refuses to open a directory as a file ("access denied");
      // say what it really is.
      return errno == EACCES && IsDirectory(path) ? EISDIR : errno;
    }
    *info = FileInfo{};
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION facts = {};
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &facts)) {
      info->kind = FileKind::kRegular;
      DescribeIdentity(facts, info);
    } else {
      info->kind = FileKind::kOther;
    }
    *file = fd;
    return 0;
  }

  int MeasureSize(FileHandle file, std::uint64_t* size) override {
    // A pipe or a console has no size: the runtime's seek would pretend one.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(file))) != FILE_TYPE_DISK)
      return ESPIPE;
    const __int64 end = _lseeki64(file, 0, SEEK_END);
    if (end < 0) return errno;
    *size = static_cast<std::uint64_t>(end);
    return 0;
  }

  // Reads are sequential from a seek: nothing else uses the descriptor's
  // offset while a source is read.
  int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) override {
    if (offset != kWhereItIs) {
      if (offset > static_cast<std::uint64_t>(INT64_MAX)) return EOVERFLOW;
      if (_lseeki64(file, static_cast<__int64>(offset), SEEK_SET) < 0) return errno;
    }
    return ReadFully(size, got, [&](std::size_t done, std::size_t want) {
      return _read(file, buffer + done, static_cast<unsigned>(want));
    });
  }

  int OpenStream(const std::string& path, FileHandle* file) override {
    const int fd = path == "-" ? _dup(0)
                               : _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return errno == EACCES && IsDirectory(path) ? EISDIR : errno;
    // Records are bytes: no line ends are translated.
    _setmode(fd, _O_BINARY);
    *file = fd;
    return 0;
  }



  int Close(FileHandle file) override {
    if (folders_.erase(file) > 0) return 0;
    return _close(file) == 0 ? 0 : errno;
  }

  // A folder is its path here: the seam acts by path on Windows, and a
  // folder swapped meanwhile is not guarded against. Its handles are
  // numbers no descriptor takes.
  int OpenFolder(const std::string& directory, FileHandle* folder) override {
    if (!IsDirectory(directory.empty() ? "." : directory)) return ENOENT;
    *folder = next_folder_--;
    folders_[*folder] = directory;
    return 0;
  }


  // Shared for deletion: a file held open so would otherwise stop its
  // other names, and itself, from being renamed over or replaced.
  int OpenInFolder(FileHandle folder, const std::string& name, FileHandle* file,
                   FileInfo* info) {
    const std::string path = In(folder, name);
    if (int error = Inspect(path, Links::kNotFollowed, info)) return error;
    if (info->kind != FileKind::kRegular) return info->kind == FileKind::kMissing ? ENOENT : EINVAL;
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
      const int error = errno;
      CloseHandle(handle);
      return error;
    }
    *file = fd;
    return 0;
  }

  Block Allocate(std::size_t bytes) override {
    return Block(new (std::nothrow) unsigned char[bytes]);
  }

  // Links are followed by the system on every call: a linked target is
  // replaced as the link itself, so kSymlink never comes back here, and
  // no link stands for a descriptor.
  int Describe(FileHandle folder, const std::string& name, Links, FileInfo* info) override {
    const std::string path = folder == kCurrentFolder ? name : In(folder, name);
    *info = FileInfo{};
    if (NamesReservedDevice(path)) {
      info->kind = FileKind::kOther;
      return 0;
    }
    const HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A missing folder on the way is for the temporary's creation to report.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
      return ErrnoFromWin32(error);
    }
    int result = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      info->kind = FileKind::kOther;  // NUL, CON, a named pipe
    } else {
      BY_HANDLE_FILE_INFORMATION facts = {};
      if (GetFileInformationByHandle(handle, &facts)) {
        info->kind = (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory
                                                                         : FileKind::kRegular;
        DescribeIdentity(facts, info);
      } else {
        result = LastError();
      }
    }
    CloseHandle(handle);
    return result;
  }

  int ReadLink(const std::string&, std::string*) override { return EINVAL; }

  // No descriptor of the process is described here: the standard streams
  // are taken for no file of the run.
  int InspectDescriptor(int, DescriptorInfo*) override { return EBADF; }

  // No sticky folders or owners to apply; the defaults hold.
  void DescribeProcess(Process* process) override { *process = Process{}; }

  // The read-only attribute is what refuses a write here.
  int MayWrite(const std::string& path, Writing how) override {
    if (how == Writing::kCreateIn) return MayCreateIn(path);
    return _access(path.c_str(), 2) == 0 ? 0 : errno;
  }

  // The new file takes the access rules of its folder; there are no
  // permission bits to start it with. It is marked for deletion from the
  // moment it exists: the system removes it when its last handle closes,
  // which a process ended in any way (TerminateProcess, a crash, the
  // console's close) does too. A second handle of its own is held until it
  // is kept or removed, so that closing the written file before the rename
  // does not remove it.
  int CreateTemporary(FileHandle folder, const std::string& name, unsigned,
                      FileHandle* file) override {
    const std::string path = In(folder, name);
    // Shared for deletion, so that it can be renamed, and removed by the
    // console handler, while it is open.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return EEXIST;
      return ErrnoFromWin32(error);
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (!MarkForDeletion(handle, true) ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &held, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      const int error = LastError();
      CloseHandle(handle);
      DeleteFileA(path.c_str());
      return error;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      const int error = errno;
      CloseHandle(handle);
      CloseHandle(held);  // the last handle: the mark removes it
      return error;
    }
    held_temporaries_.emplace(path, held);
    *file = fd;
    return 0;
  }

  int OpenForWriting(const std::string& path, FileHandle* file) override {
    const int fd = _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  // The runtime has no gathering write: the pieces go one by one.
  int Write(FileHandle file, const Piece* pieces, std::size_t count) override {
    for (std::size_t k = 0; k < count; ++k) {
      const unsigned char* data = pieces[k].data;
      // The runtime reports a full disk as a write of nothing, which
      // WriteFully takes for one.
      if (const int error = WriteFully(
              pieces[k].size,
              [&](std::size_t done, std::size_t want) {
                return _write(file, data + done, static_cast<unsigned>(want));
              },
              [] { return errno; }))
        return error;
    }
    return 0;
  }

  // No call copies part of one file into another here: the bytes are read
  // and written, a chunk at a time.
  int CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override {
    return CopyByReadingAndWriting(from, offset, size, to);
  }

  // The system writes back on its own schedule; the sync does the rest.
  void StartWriteback(FileHandle, std::uint64_t, std::uint64_t) override {}

  // MOVEFILE_WRITE_THROUGH already flushed the rename; folders cannot be
  // flushed on their own.
  int Sync(FileHandle file) override {
    if (folders_.count(file) > 0) return 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    return FlushFileBuffers(handle) ? 0 : LastError();
  }

  // Windows keeps no permission bits nor owner to carry over, and alternate
  // data streams and access rules are not carried over: a new file takes
  // those of its folder, as every Windows program's output.
  int KeepOwnerAndMode(FileHandle, const FileInfo&, FileHandle) override { return 0; }

  // A temporary of this process loses its mark for deletion just before it
  // takes its new name, and gets it back if the rename fails.
  int Rename(FileHandle folder, const std::string& from_name, const std::string& to_name,
             RenameHow how) override {
    const std::string from = In(folder, from_name);
    const std::string to = In(folder, to_name);
    const auto held = held_temporaries_.find(from);
    if (held != held_temporaries_.end() && !MarkForDeletion(held->second, false))
      return LastError();
    // Replaces an existing target in one step (unless told not to);
    // write-through returns only once the new name is on disk.
    const DWORD replace = how == RenameHow::kReplace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!MoveFileExA(from.c_str(), to.c_str(), replace | MOVEFILE_WRITE_THROUGH)) {
      const int error = LastError();
      if (held != held_temporaries_.end()) MarkForDeletion(held->second, true);
      return error;
    }
    if (held != held_temporaries_.end()) {
      CloseHandle(held->second);
      held_temporaries_.erase(held);
    }
    return 0;
  }

  // A lock on Windows keeps every other reader out, not only other runs:
  // runs there are not serialised.
  int LockExclusive(const std::string&, const std::function<void()>&, FileHandle*,
                    FileInfo*) override {
    return ENOSYS;
  }

  // Only whether the folder is there: its access control lists are for the
  // creation itself to meet. A file where the folder should be fails the
  // creation as a missing path does.
  static int MayCreateIn(const std::string& directory) {
    const DWORD attributes = GetFileAttributesA((directory + ".").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ENOENT;
  }

  // A temporary of this process is marked for deletion already: the system
  // removes it as its last handle closes. Its name stays while another
  // program still holds it open, as a deleted file's does here.
  int Remove(FileHandle folder, const std::string& name) override {
    const std::string path = In(folder, name);
    const auto held = held_temporaries_.find(path);
    if (held == held_temporaries_.end()) return DeleteFileA(path.c_str()) ? 0 : LastError();
    const int error = MarkForDeletion(held->second, true) ? 0 : LastError();
    CloseHandle(held->second);
    held_temporaries_.erase(held);
    return error;
  }

  int List(FileHandle folder, const std::string& directory,
           std::vector<std::string>* names) override {
    // The temporary is removed by the system however the run ends: no
    // folder opened is looked through for a dead run's.
    if (folder != kCurrentFolder) return ENOSYS;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return LastError();
    names->clear();
    int error = 0;
    do {
      const std::string_view name = found.cFileName;
      if (name != "." && name != "..") names->emplace_back(name);
    } while (FindNextFileA(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) error = LastError();
    FindClose(search);
    return error;
  }

  // The temporary is removed by the system however the run ends: none of a
  // dead run is left to find.
  int TryLock(FileHandle) override { return ENOSYS; }

  int LinkAs(FileHandle, FileHandle folder, const std::string& file_name,
             const std::string& name) override {
    return CreateHardLinkA(In(folder, name).c_str(), In(folder, file_name).c_str(), nullptr)
               ? 0
               : LastError();
  }

 private:
  std::string In(FileHandle folder, const std::string& name) const {
    const auto found = folders_.find(folder);
    return (found == folders_.end() ? std::string() : found->second) + name;
  }

  std::map<FileHandle, std::string> folders_;
  FileHandle next_folder_ = -2;
  // Sets or clears the mark that removes the file when its last handle
  // closes.
  static bool MarkForDeletion(HANDLE handle, bool mark) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = mark ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
  }

  // The temporaries this process made and has neither kept nor removed,
  // each with the handle that holds it marked.
  std::map<std::string, HANDLE> held_temporaries_;
};

}  // namespace

FileSystem& RealFileSystem() {
  static WindowsFileSystem file_system;
  return file_system;
}

}  // namespace quelmix
