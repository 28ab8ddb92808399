// SPDX-License-Identifier: MIT
// A file system held in memory: the whole load, copy and merge path can run
// in-process with no disk, fast enough for a fuzzer, and every file can be
// inspected afterwards.

#ifndef QUELMIX_MEMORY_FILE_SYSTEM_H_
#define QUELMIX_MEMORY_FILE_SYSTEM_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"

namespace quelmix::testing {

/// Files and links as a map from path to contents. Paths are taken as typed,
/// without folders: "a.dat" and "./a.dat" are different files, and a path's
/// folder is DirectoryOf() it.
///
/// It knows what a power cut would leave, pessimistically: a regular file's
/// bytes as its last Sync() left them (none, for a file never synced), and
/// a folder's names as its last folder sync (Sync() of a folder) left them, with any of the
/// changes to them made since (a creation, a link, a rename, a removal),
/// each whole or not at all, in any choice: the disk may have written some
/// ahead of the sync, and not in the order they were made. What the test
/// puts in place itself (Put(), Link()) is on the disk from the start, and
/// so is what is written through OpenForWriting(), which only devices and
/// pipes are written through. A file's mode is taken as it is now: the
/// tool sets it before it writes a record, long before the sync.
class MemoryFileSystem final : public FileSystem {
 public:
  /// Creates or replaces a regular file holding a copy of `bytes`.
  void Put(const std::string& path, std::string_view bytes);
  /// Creates a symbolic link holding `target`.
  void Link(const std::string& path, const std::string& target);

  /// The changes to the folders' names made since each folder's last
  /// sync, in the order made, as "made a", "renamed a to b", "removed a":
  /// a power cut may leave each of them or not.
  std::vector<std::string> UnsyncedNameChanges() const;
  /// What a power cut now would leave: each folder's names as last synced,
  /// and of the changes made since, those whose bit is set in `reached`
  /// (bit k: the k-th in the order made), made in that order; each name
  /// with its file's bytes as last synced. A file of two names stays one
  /// file. Nothing of it is open.
  MemoryFileSystem AfterPowerCut(std::uint64_t reached = 0) const;
  /// Calls `callback` after every call that changes what a power cut
  /// would leave (a creation, a link, a rename, a removal, a sync of a
  /// file or of a folder, a write in place), so that a test can cut the
  /// power after any call: one between two of these leaves what the first
  /// left. An empty callback stops it.
  void AfterEachChange(std::function<void()> callback) { after_change_ = std::move(callback); }
  /// Makes LinkAs() fail with EPERM, as a file system without hard links
  /// (FAT, exFAT) refuses them.
  void RefuseHardLinks(bool refuse) { refuse_hard_links_ = refuse; }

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

  int Open(FileHandle folder, const std::string& path, FileHandle* file, FileInfo* info) override;
  int MeasureSize(FileHandle file, std::uint64_t* size) override;
  int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) override;
  int OpenStream(const std::string& path, FileHandle* file) override;
  int Close(FileHandle file) override;
  Block Allocate(std::size_t bytes) override;
  int Describe(FileHandle folder, const std::string& path, Links links,
               FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int InspectDescriptor(int number, DescriptorInfo* info) override;
  void DescribeProcess(Process* process) override;
  int MayWrite(const std::string& path, Writing how) override;
  int OpenFolder(const std::string& directory, FileHandle* folder) override;
  int CreateTemporary(FileHandle folder, const std::string& name, unsigned mode,
                      FileHandle* file) override;
  int OpenForWriting(const std::string& path, FileHandle* file) override;
  int KeepOwnerAndMode(FileHandle from, const FileInfo& of, FileHandle file) override;
  int Write(FileHandle file, const Piece* pieces, std::size_t count) override;
  int CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override;
  void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  int Sync(FileHandle file) override;
  int Rename(FileHandle folder, const std::string& from, const std::string& to,
             RenameHow how) override;
  int LockExclusive(const std::string& path, const std::function<void()>& waiting, FileHandle* file,
                    FileInfo* info) override;

  int Remove(FileHandle folder, const std::string& name) override;
  int List(FileHandle folder, const std::string& directory,
           std::vector<std::string>* names) override;
  int LinkAs(FileHandle file, FileHandle folder, const std::string& file_name,
             const std::string& name) override;
  int TryLock(FileHandle file) override;

 private:
  std::map<int, std::string> streams_;  // descriptor -> the file it is open on
  struct Node {
    FileKind kind = FileKind::kRegular;
    std::string bytes;  // contents, or the target of a link
    unsigned mode = 0644;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // a count of writes, as its modification time
    std::string synced;         // its bytes as its last sync left them on the disk
  };
  // An open file keeps its node even when its name is renamed or removed.
  struct OpenFile {
    std::shared_ptr<Node> node;
    bool writable = false;
    bool in_place = false;  // OpenForWriting(): written as a device is
  };

  OpenFile* Find(FileHandle file);
  std::string In(FileHandle folder, const std::string& name) const;
  int OpenAsTyped(const std::string& path, FileHandle* file, FileInfo* info);
  int OpenInFolder(FileHandle folder, const std::string& name, FileHandle* file, FileInfo* info);
  // A folder's sync: its names as they are now are durable.
  int SyncFolder(FileHandle folder);
  FileHandle Add(std::shared_ptr<Node> node, bool writable, bool in_place = false);
  void Changed() const {
    if (after_change_) after_change_();
  }
  void NamesChanged(std::string from, std::string to, std::shared_ptr<Node> node) {
    unsynced_.push_back({std::move(from), std::move(to), std::move(node)});
    Changed();
  }
  std::shared_ptr<Node> NewNode(FileKind kind, std::string bytes, unsigned mode);
  static FileInfo InfoOf(const Node& node);

  std::map<std::string, std::shared_ptr<Node>> nodes_;
  // The names as the folders' last syncs left them on the disk, and what
  // changed them since, in order: `from` lost (none when empty) and `to`
  // given (none when empty) `node`.
  std::map<std::string, std::shared_ptr<Node>> synced_names_;
  struct NameChange {
    std::string from;
    std::string to;
    std::shared_ptr<Node> node;
  };
  std::vector<NameChange> unsynced_;
  std::function<void()> after_change_;
  bool refuse_hard_links_ = false;
  std::map<FileHandle, OpenFile> open_;
  std::map<FileHandle, std::string> folders_;  // a folder's handle -> its directory part
  FileHandle next_handle_ = 3;
  std::uint64_t next_inode_ = 1;
};

}  // namespace quelmix::testing

#endif  // QUELMIX_MEMORY_FILE_SYSTEM_H_
