// SPDX-License-Identifier: MIT
// The output of a run, replaced safely: records go to a new temporary file in
// the target's own directory, which is synced and renamed over the target
// only when every write has succeeded. Until then the target keeps its old
// bytes, whatever fails.

#ifndef QUELMIX_OUTPUT_FILE_H_
#define QUELMIX_OUTPUT_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "file_system.h"

namespace quelmix {

/// An output file with two endings: Commit() puts it in place of the
/// target; an output destroyed without a successful Commit() leaves the
/// target as it was. Only the destructor discards, so a failure anywhere,
/// an early return or an exception all end the same way.
class OutputFile {
 public:
  /// `target` is the argument as typed; it names the file to replace.
  OutputFile(FileSystem& file_system, std::string target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  /// Closes and removes the temporary unless the output was committed.
  ~OutputFile();

  /// Names a source that this output may replace, as it was when it was
  /// read. Before the output takes its place, the source must still be that
  /// file, unchanged: a change made meanwhile by someone else is kept.
  void Protect(const std::string& path, const FileInfo& as_read);

  /// Says that the output will hold exactly the bytes of the protected
  /// source `path`, as it was read. If the target turns out to be that very
  /// file, unchanged, it is still probed for writing, and then left as it
  /// is: nothing is created, written or renamed, and its inode and
  /// modification time stay.
  void SameBytesAs(const std::string& path) { StartsWith(path, false); }

  /// Says that the output will begin with all the bytes of the protected
  /// source `path`, as it was read, and may hold more after them; the bytes
  /// appended stay where they are until the output ends. If the target is
  /// that very file, unchanged, the temporary waits for the first byte
  /// beyond them: an output that gets none leaves the target as
  /// SameBytesAs() does.
  void MaybeSameBytesAs(const std::string& path) { StartsWith(path, true); }

  /// Makes the output a check of what it would do: every step that only
  /// looks runs as it would, and fails as it would; the folder is checked
  /// where the temporary would be created; nothing is created, written,
  /// renamed or removed.
  void CheckOnly() { check_only_ = true; }

  /// Prepares the output: follows symbolic links to the file they name,
  /// creates the temporary beside it with the target's owner, attributes and
  /// mode, or opens a target that is no regular file (a character device, a
  /// FIFO, one of the process's own descriptors) directly. A directory and a
  /// block device are refused.
  bool Open(Failure* failure);

  /// Adds bytes to the output. They are written from where they lie, so
  /// they must stay unchanged until the next Flush() or Commit().
  void Append(const unsigned char* data, std::size_t size);

  /// Writes the bytes appended so far.
  bool Flush(Failure* failure);

  /// Writes what is pending, syncs, closes and renames the temporary over
  /// the target, then syncs the directory.
  bool Commit(Failure* failure);

 private:
  bool ResolveLinks(std::string* path, int* descriptor, int* error);
  bool OpenTemporaryOrTarget(int* error);
  bool CreateTemporary(const FileInfo& target, int* error);
  bool StillTheSourceRead(int* error);
  bool WritePending(int* error);
  bool WriteSyncAndRename(int* error);
  void StartsWith(const std::string& path, bool more_may_follow);
  bool Failed(Step step, int error, Failure* failure);
  void Discard();

  FileSystem& file_system_;
  std::string target_;
  std::string final_path_;  // the target after following links
  std::string temporary_;   // empty when writing the target directly
  FileHandle file_ = -1;
  bool open_ = false;
  std::vector<Piece> pending_;  // appended, not yet written
  std::uint64_t written_ = 0;    // bytes written to the temporary
  std::uint64_t written_back_ = 0;  // of which writeback was started
  std::vector<std::pair<std::string, FileInfo>> sources_;  // that the output may replace
  std::optional<FileInfo> replaced_source_;                // the source it does replace
  std::optional<std::string> same_bytes_as_;  // the source the output begins with
  bool more_may_follow_ = false;               // bytes beyond that source may come
  bool untouched_ = false;   // the target holds every byte appended so far
  FileInfo target_info_;     // the target, for a temporary created late
  std::uint64_t appended_ = 0;  // bytes appended, written or not
  bool check_only_ = false;
};

}  // namespace quelmix

#endif  // QUELMIX_OUTPUT_FILE_H_
