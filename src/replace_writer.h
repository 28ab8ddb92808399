// SPDX-License-Identifier: MIT
// The output that replaces its target safely: records go to a new temporary
// file in the target's own directory, which is synced and renamed over the
// target only when every write has succeeded. Until then the target keeps
// its old bytes, whatever fails.

#ifndef QUELMIX_REPLACE_WRITER_H_
#define QUELMIX_REPLACE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.h"
#include "file_system.h"
#include "output_plan.h"
#include "output.h"
#include "temporary_file.h"

namespace quelmix {

/// Replaces a regular file, or makes a new one, through a temporary: its
/// owner and mode, its backup, the look that what it replaces is what the
/// run decided on, the rename that commits, the folder's sync.
class ReplaceWriter : public OutputWriter {
 public:
  /// A temporary or an old file that the writer, ending uncommitted, cannot
  /// remove is named in `*ending` as left behind.
  /// The folders the run listed so far are in `*listings` (null for none):
  /// a folder already listed is not listed again.
  ReplaceWriter(FileSystem& file_system, const OutputTarget& target, Failure* ending,
                FolderListings* listings = nullptr);
  /// Closes and removes the temporary unless the output was committed.
  ~ReplaceWriter() override;

  /// Creates the temporary beside the target with the target's owner,
  /// attributes and mode.
  OutputError Start() override;
  void Append(const unsigned char* data, std::size_t size) override { pending_.Add(data, size); }
  /// Copies the bytes a target left as it is kept so far into the
  /// temporary, in the kernel where it can.
  OutputError StartWith(FileHandle file, std::uint64_t size) override;
  OutputError Flush() override;
  /// Syncs, closes and renames the temporary over the target, once its
  /// backup is made, then syncs the folder.
  OutputError Commit() override;
  std::string backup_made() const override { return backup_made_; }

 private:
  void RemoveDeadTemporaries();
  int StillThere();
  int TakeThePlace();
  OutputError MakeBackup();
  int CopyAs(const std::string& name, bool replace);

  FileSystem& file_system_;
  const OutputTarget target_;
  Failure* ending_;           // where a file left behind is named
  FolderListings* listings_;  // the run's folders listed so far, or null
  std::string name_;          // the target's name in its folder
  OpenFile folder_file_;      // the target's folder, opened once
  Folder folder_;
  OpenFile old_file_;  // the file replaced, opened in that folder
  TemporaryFile temporary_;
  PendingPieces pending_;           // and how many bytes were added
  std::uint64_t written_back_ = 0;  // bytes of the temporary whose writeback was started
  std::string backup_made_;         // once made
};

}  // namespace quelmix

#endif  // QUELMIX_REPLACE_WRITER_H_
