// SPDX-License-Identifier: MIT
// The output of a run, replaced safely: records go to a new temporary file in
// the target's own directory, which is synced and renamed over the target
// only when every write has succeeded. Until then the target keeps its old
// bytes, whatever fails.

#ifndef QUELMIX_OUTPUT_FILE_H_
#define QUELMIX_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup.h"
#include "failure.h"
#include "file_system.h"
#include "temporary_file.h"

namespace quelmix {

/// A source that an output may replace, as it was when it was read, and
/// how to ask whether another process opened it for writing since (null
/// where that cannot be told). Before the output takes its place, the
/// source must still be that file, unchanged: a change made meanwhile by
/// someone else is kept. No source may be written in place.
struct ProtectedSource {
  std::string path;
  FileInfo as_read;
  std::function<bool()> opened_for_writing;
};

/// What a run decided for its output before opening it.
struct OutputPlan {
  /// The sources the output may replace.
  std::vector<ProtectedSource> sources;
  /// Bytes the output will hold at least: a file-size limit below that
  /// fails it before anything is written.
  std::uint64_t at_least = 0;
  /// The protected source whose bytes, as read, the output begins with, or
  /// "". If the target is that very file, unchanged, it is still probed for
  /// writing and then left as it is (nothing created, written or renamed;
  /// its inode and modification time stay) unless `more_may_follow` and a
  /// byte beyond them comes: the temporary waits for that byte.
  std::string starts_with;
  bool more_may_follow = false;
  /// The backup that a regular file the output replaces keeps of its old
  /// file: the very file, given the backup name by a hard link before the
  /// rename (a copy where the file system has no hard links), so that the
  /// target's name never stops naming a file. A target left as it is, a
  /// new file and a target written in place get none. A backup that cannot
  /// be made fails the output before the rename, naming the backup.
  BackupPlan backup;
  /// Only a check of what it would do: every step that only looks runs as
  /// it would, and fails as it would; nothing is created, written, renamed
  /// or removed.
  bool check = false;
};

/// An output file with two endings: Commit() puts it in place of the
/// target; an output destroyed without a successful Commit() leaves the
/// target as it was. Only the destructor discards, so a failure anywhere,
/// an early return or an exception all end the same way.
class OutputFile {
 public:
  /// `target` is the argument as typed; it names the file to replace. A
  /// temporary that the output, ending uncommitted, cannot remove is named
  /// in `*failure` as left behind.
  OutputFile(FileSystem& file_system, std::string target, Failure* failure);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  /// Closes and removes the temporary unless the output was committed.
  ~OutputFile();

  /// Prepares the output. First it looks, the same way for a check and for
  /// a run: follows symbolic links under the kernel's rules, tells the
  /// process's own descriptors by what their paths are, and refuses, with
  /// the error the kernel would give, every target that could not be
  /// replaced or written (see Preflight()). Then, unless only checking, it
  /// creates the temporary beside the target with the target's owner,
  /// attributes and mode, or opens a target that is no regular file (a
  /// character device, a FIFO, a descriptor) directly. `plan` says what
  /// the run decided for the output.
  bool Open(const OutputPlan& plan, Failure* failure);

  /// Adds bytes to the output. They are written from where they lie, so
  /// they must stay unchanged until the next Flush() or Commit(). Bytes
  /// that lie right after those appended last join them in one piece: the
  /// records appended one by one from a buffer go out in as few pieces as
  /// they lie in.
  void Append(const unsigned char* data, std::size_t size);

  /// Writes the bytes appended so far.
  bool Flush(Failure* failure);

  /// Writes what is pending, syncs, closes and renames the temporary over
  /// the target, then syncs the directory.
  bool Commit(Failure* failure);

  /// The backup that Commit() gave the old file of the target, by the name
  /// it was made under, or "" when it made none.
  const std::string& backup_made() const { return backup_made_; }

  /// The temporary that could not be removed when the output ended
  /// uncommitted, or "": it is left behind and must be named.
  const std::string& left_behind() const { return left_behind_; }

 private:
  // Ends the output: closes what it holds and removes an uncommitted
  // temporary, naming one that cannot be removed in `*failure`.
  void Discard(Failure* failure);

  // What the output does with its target. Until Open() it is the plan for
  // a target reached by name; the links followed and the target's kind
  // decide, then Open() the rest.
  enum class Mode {
    kCheck,       // only looks: nothing is created, written, renamed or removed
    kUntouched,   // the target holds every byte appended so far, and is left as it is
    kTemporary,   // records go to a temporary renamed over the target at the end
    kInPlace,     // records go to the target itself, opened by name: a device,
                  // a FIFO, what a kernel link stands for
    kDescriptor,  // records go through one of the process's own descriptors
  };

  // The protected source that the output begins with, byte for byte.
  struct StartingSource {
    std::string path;
    bool more_may_follow = false;  // bytes beyond that source may come
  };
  using Protected = ProtectedSource;

  // Each helper that can fail returns 0 or the error number of its
  // failure, as the file access does.
  int ResolveLinks();
  int Preflight();
  int PreflightDescriptor();
  int PreflightKernelLink();
  int PreflightNamed();
  int PreflightDeviceOrFifo(const FileInfo& target);
  int PreflightInPlace(const FileInfo& file, bool appends);
  int PreflightReplace(const FileInfo& target);
  int PreflightFolder();
  int ReplaceableFolder();
  int FitsTheSizeLimit(std::uint64_t bytes) const;
  int OpenTarget();
  int CreateTemporary();
  void WatchReplacedSource();
  int KeepOwnerAndMode(FileHandle file);
  int StillTheSourceRead();
  bool NoWriterMeanwhile() const;
  int WritePending();
  int WriteSyncAndRename();
  int SyncAndRename();
  int TakeThePlace();
  int BackupName(std::string* name, std::string* number);
  int PreflightBackup();
  int MakeBackup();
  int WouldBackUp();
  int CopyAs(const std::string& name, bool replace);
  FileHandle Written() const;
  // Fills `failure` by the named constructor `step`, on the path a failure
  // names; returns false.
  bool Failed(Failure (*step)(std::string path, int error), int error, Failure* failure);

  FileSystem& file_system_;
  std::string target_;
  Failure* ending_failure_;  // where a temporary left behind is named
  std::string final_path_;  // the target after following links
  Mode mode_ = Mode::kTemporary;
  bool check_only_ = false;  // asked for a check: Open() makes the mode kCheck
  int descriptor_ = -1;      // the descriptor the target names, or -1
  TemporaryFile temporary_;  // exists while the mode is kTemporary
  OpenFile direct_;          // open while the mode is kInPlace or kDescriptor
  OpenFile watch_;           // the replaced source, while watched for writers
  std::vector<Piece> pending_;  // appended, not yet written
  std::uint64_t written_ = 0;    // bytes written to the temporary
  std::uint64_t written_back_ = 0;  // of which writeback was started
  std::vector<Protected> sources_;            // that the output may replace
  std::optional<Protected> replaced_source_;  // the source it does replace
  HostRules rules_;              // of the user, read as the output opens
  std::uint64_t at_least_ = 0;   // bytes the output is known to hold
  std::uint64_t size_before_ = 0;  // bytes an appended-to target holds already
  std::optional<StartingSource> starts_with_;
  FileInfo target_info_;         // the target as the temporary took after it
  std::uint64_t appended_ = 0;   // bytes appended, written or not
  BackupPlan backup_;            // the backup the replaced target keeps
  // What a failure names in place of the target: a file of the run that is
  // also a console, a backup that could not be made, a folder that refuses
  // the temporary; "" for the target itself.
  std::string failure_path_;
  std::string left_behind_;      // a temporary that could not be removed
  std::string backup_made_;      // the backup made of the target, once made
};

}  // namespace quelmix

#endif  // QUELMIX_OUTPUT_FILE_H_
