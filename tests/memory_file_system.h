// SPDX-License-Identifier: MIT
// A file system held in memory: the whole load, copy and merge path can run
// in-process with no disk, fast enough for a fuzzer, and every file can be
// inspected afterwards.

#ifndef QUELMIX_MEMORY_FILE_SYSTEM_H_
#define QUELMIX_MEMORY_FILE_SYSTEM_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"

namespace quelmix::testing {

/// Files and links as a map from path to contents. Paths are taken as typed,
/// without folders: "a.dat" and "./a.dat" are different files.
class MemoryFileSystem final : public FileSystem {
 public:
  /// Creates or replaces a regular file holding a copy of `bytes`.
  void Put(const std::string& path, std::string_view bytes);
  /// Creates a symbolic link holding `target`.
  void Link(const std::string& path, const std::string& target);

  /// The bytes of the regular file at `path`, valid until that file is next
  /// written, replaced or removed; nullopt when there is none.
  std::optional<std::string_view> Get(const std::string& path) const;
  /// Every path that exists, sorted.
  std::vector<std::string> Paths() const;
  /// Makes the process's descriptor `number` (1 or 2) open on the file at
  /// `path`, as a shell's redirection does; others are not open.
  void OpenAsStream(int number, const std::string& path) { streams_[number] = path; }
  /// Handles opened and not closed.
  int open_handles() const { return static_cast<int>(open_.size() + folders_.size()); }

  int OpenForReading(const std::string& path, FileHandle* file, FileInfo* info) override;
  int MeasureSize(FileHandle file, std::uint64_t* size) override;
  int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) override;
  int OpenStream(const std::string& path, FileHandle* file) override;
  int ReadNext(FileHandle file, unsigned char* buffer, std::size_t size,
               std::size_t* got) override;
  int Close(FileHandle file) override;
  Block Allocate(std::size_t bytes) override;
  int Inspect(const std::string& path, Links links, FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int InspectDescriptor(int number, DescriptorInfo* info) override;
  void DescribeProcess(Process* process) override;
  int MayWrite(const std::string& path) override;
  int OpenFolder(const std::string& directory, FileHandle* folder) override;
  int InspectIn(FileHandle folder, const std::string& name, FileInfo* info) override;
  int OpenIn(FileHandle folder, const std::string& name, FileHandle* file, FileInfo* info) override;
  int CreateTemporary(FileHandle folder, const std::string& name, unsigned mode,
                      FileHandle* file) override;
  int MayCreateIn(const std::string& directory) override;
  int OpenForWriting(const std::string& path, FileHandle* file) override;
  int OpenDescriptor(int number, FileHandle* file) override;
  int CopyAttributes(FileHandle from, FileHandle file) override;
  int Write(FileHandle file, const Piece* pieces, std::size_t count) override;
  int CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override;
  void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  int Sync(FileHandle file) override;
  int SetMode(FileHandle file, unsigned mode) override;
  int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid, bool* owner_kept,
               bool* group_kept) override;
  int Rename(FileHandle folder, const std::string& from, const std::string& to,
             RenameHow how) override;
  int LockExclusive(const std::string& path, const std::function<void()>& waiting,
                    FileHandle* file, FileInfo* info) override;
  int SyncDirectory(FileHandle folder) override;
  int Remove(FileHandle folder, const std::string& name) override;
  int ListFolder(const std::string& directory, std::vector<std::string>* names) override;
  int LinkAs(FileHandle file, FileHandle folder, const std::string& file_name,
             const std::string& name) override;
  int ListFolderIn(FileHandle folder, std::vector<std::string>* names) override;
  int TryLock(FileHandle file) override;

 private:
  std::map<int, std::string> streams_;  // descriptor -> the file it is open on
  struct Node {
    FileKind kind = FileKind::kRegular;
    std::string bytes;  // contents, or the target of a link
    unsigned mode = 0644;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // a count of writes, as its modification time
  };
  // An open file keeps its node even when its name is renamed or removed.
  struct OpenFile {
    std::shared_ptr<Node> node;
    bool writable = false;
  };

  OpenFile* Find(FileHandle file);
  std::string In(FileHandle folder, const std::string& name) const;
  FileHandle Add(std::shared_ptr<Node> node, bool writable);
  std::shared_ptr<Node> NewNode(FileKind kind, std::string bytes, unsigned mode);
  static FileInfo InfoOf(const Node& node);

  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::map<FileHandle, OpenFile> open_;
  std::map<FileHandle, std::string> folders_;  // a folder's handle -> its directory part
  FileHandle next_handle_ = 3;
  std::uint64_t next_inode_ = 1;
};

}  // namespace quelmix::testing

#endif  // QUELMIX_MEMORY_FILE_SYSTEM_H_
