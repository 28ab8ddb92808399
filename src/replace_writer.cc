// SPDX-License-Identifier: MIT
#include "replace_writer.h"

#include <cerrno>
#include <utility>

#include "path.h"
#include "plan.h"
#include "source.h"

namespace quelmix {
namespace {

// Bytes written between two starts of writeback. The sync at the end waits
// only for the last of them, and the disk works while the passes go on.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

constexpr unsigned kSetUser = 04000;
constexpr unsigned kSetGroup = 02000;

// The temporary, or a copy standing in for a backup's link, takes the
// target's owner, group, attributes and mode. What cannot be kept must let
// no one in whom the old file kept out: without its group, the group's bits
// are cut to those of all others; without its owner or group, the matching
// set-id bit goes.
int KeepOwnerAndMode(FileSystem& file_system, const OutputTarget& target, FileHandle file) {
  bool owner_kept = false;
  bool group_kept = false;
  // Owner first: changing it may clear set-id bits that the mode restores.
  if (int error = file_system.SetOwner(file, target.file.uid, target.file.gid, &owner_kept,
                                       &group_kept))
    return error;
  if (int error = file_system.CopyAttributes(target.final_path, file)) return error;
  unsigned mode = target.file.mode;
  if (!group_kept) mode = (mode & ~0070u & ~kSetGroup) | (mode & ((mode & 07u) << 3));
  if (!owner_kept) mode &= ~kSetUser;
  return file_system.SetMode(file, mode);
}

// A file system without hard links (FAT, exFAT) refuses a link so.
bool NoHardLinks(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

}  // namespace

ReplaceWriter::~ReplaceWriter() {
  watch_.Close();
  const std::string temporary = temporary_.path();
  if (temporary_.Discard() != 0) left_behind_ = temporary;
  if (ending_ && !left_behind_.empty()) ending_->left_behind = left_behind_;
}

OutputError ReplaceWriter::Start() {
  const bool replacing = target_.file.kind == FileKind::kRegular;
  if (int error = NoWriterSinceTheStart(target_)) return error;
  // A file that replaces another starts readable by its creator alone: the
  // target's own owner and mode, which may be stricter than the umask's,
  // are in place before any record is written. A new file gets the umask's.
  if (int error = temporary_.Create(target_.final_path, replacing ? 0600 : 0666)) return error;
  if (!replacing) return {};
  WatchReplacedSource();
  return KeepOwnerAndMode(file_system_, target_, temporary_.file());
}

// The replaced source is watched from here to the rename: another process
// that opens it for writing meanwhile is noticed, whatever the clock of its
// file system. Another file in its place by now is not watched: the check
// before the rename finds it.
void ReplaceWriter::WatchReplacedSource() {
  FileHandle handle = -1;
  FileInfo watched_as;
  if (!target_.replaced_source ||
      file_system_.OpenForReading(target_.final_path, Watch::kWriters, &handle, &watched_as) != 0)
    return;
  OpenFile watch(file_system_, handle);
  if (SameFileAs(watched_as, target_.file)) watch_ = std::move(watch);
}

// The bytes copied are the file's as the copy finds them: a change made
// to them since they were read moves the file's times, which the look
// before the rename compares with those read. A file that ends before them
// has changed too.
OutputError ReplaceWriter::StartWith(FileHandle file, std::uint64_t size) {
  if (int error = FitsTheSizeLimit(target_, target_.size_before + size)) return error;
  if (size == 0) return {};
  const int error = file_system_.CopyRange(file, 0, size, temporary_.file());
  if (error != 0) return error == kErrorShortRead ? kErrorSourceChanged : error;
  pending_.AddCopied(size);
  return {};
}

OutputError ReplaceWriter::Flush() {
  if (OutputError error = WritePending(file_system_, target_, temporary_.file(), &pending_))
    return error;
  // Every byte added is written by now.
  const std::uint64_t written = pending_.added();
  if (written - written_back_ >= kWritebackStep) {
    file_system_.StartWriteback(temporary_.file(), written_back_, written - written_back_);
    written_back_ = written;
  }
  return {};
}

OutputError ReplaceWriter::Commit() {
  if (OutputError error = Flush()) return error;
  if (int error = file_system_.Sync(temporary_.file())) return error;
  // Closed before the rename, and the close checked: a file that did not
  // close well never takes the target's name.
  if (int error = temporary_.CloseFile()) return error;
  if (int error = StillAsPlanned(file_system_, target_, &watch_)) return error;
  if (OutputError error = MakeBackup()) return error;
  if (int error = TakeThePlace()) return error;
  if (int error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(target_.final_path))))
    return error;
  // A writer that came between the last look and the rename wrote to the
  // file now replaced: the new bytes stand, and the run says what was lost.
  if (!NoWriterMeanwhile(file_system_, target_, &watch_)) return kErrorChangedWhileReplaced;
  watch_.Close();
  return {};
}

// The temporary takes the target's name only from the file the run decided
// on: what the run read, as it read it. Where the kernel swaps two names in
// one step, the swap is the comparison: the file swapped out is looked at,
// and swapped back when another process put its own file there since the
// last look (a rename by an editor, a copy, another run). A target that was
// not there must still not be. Where the file system cannot swap, or cannot
// refuse to replace, the last look before the rename is all there is.
int ReplaceWriter::TakeThePlace() {
  const std::string& final_path = target_.final_path;
  if (target_.file.kind != FileKind::kRegular) {
    const int error = temporary_.Keep(final_path, RenameHow::kNoReplace);
    if (error == EEXIST) return kErrorSourceChanged;
    if (error != ENOSYS && error != EINVAL) return error;
    return temporary_.Keep(final_path, RenameHow::kReplace);
  }
  // The backup's link and the swap itself move the old file's change time;
  // a write in place since the last look is what the lease tells. Signals
  // are held over the swap, so a writer let in by the lease's end waits
  // until the swap is undone: what it writes goes to its own file.
  int error = temporary_.KeepInPlaceOf(final_path, [this](const FileInfo& old) {
    return SameFileUnchangedBut(old, target_.file) &&
           NoWriterMeanwhile(file_system_, target_, &watch_);
  });
  if (error == ENOSYS || error == EINVAL) return temporary_.Keep(final_path, RenameHow::kReplace);
  if (error != 0) {
    // A file swapped out that could not go back is left, and named.
    if (!temporary_.displaced().empty()) left_behind_ = temporary_.displaced();
    return error;
  }
  // The old file, kept by its backup where one was asked for.
  error = file_system_.Remove(temporary_.displaced());
  if (error != 0) left_behind_ = temporary_.displaced();
  return error;
}

// Gives the old file its backup name, then syncs the folder, so that the
// name is there for good before the target's name moves to the new file.
// A numbered backup never replaces another: a number taken meanwhile is
// passed over. A simple backup replaces the one before it in one step,
// through a temporary link, so that its name never stops naming a file.
OutputError ReplaceWriter::MakeBackup() {
  if (target_.backup.name.empty()) return {};
  const bool replace = target_.backup.replaces();
  std::string name = target_.backup.name;
  std::string number = target_.backup.number;
  int error = 0;
  for (;;) {
    error = file_system_.LinkAs(target_.final_path, name);
    if (error == EEXIST && replace) {
      TemporaryLink link(file_system_);
      error = link.Make(target_.final_path, name);
      if (error == 0) error = link.Keep(name);
    }
    // A file system without hard links gets a copy.
    if (NoHardLinks(error)) error = CopyAs(name, replace);
    if (error != EEXIST || replace) break;
    number = NextBackupNumber(number);
    name = NumberedBackupName(target_.final_path, number);
  }
  if (error == 0) error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(target_.final_path)));
  if (error != 0) return {error, name};
  backup_made_ = name;
  return {};
}

// A backup where the file system has no second name for a file: a copy of
// the old file, with its owner and mode, made beside the backup's name as
// the output is, synced, and then given that name (replacing a simple
// backup, never a numbered one).
int ReplaceWriter::CopyAs(const std::string& name, bool replace) {
  FileHandle handle = -1;
  FileInfo old;
  if (int error = file_system_.OpenForReading(target_.final_path, Watch::kNone, &handle, &old))
    return error;
  const OpenFile from(file_system_, handle);
  if (!SameFileUnchangedBut(old, target_.file)) return kErrorSourceChanged;
  TemporaryFile copy(file_system_);
  if (int error = copy.Create(name, 0600)) return error;
  if (int error = KeepOwnerAndMode(file_system_, target_, copy.file())) return error;
  const std::size_t chunk = old.size < kReadChunk ? static_cast<std::size_t>(old.size) : kReadChunk;
  const Block buffer = file_system_.Allocate(chunk > 0 ? chunk : 1);
  if (!buffer) return ENOMEM;
  for (std::uint64_t offset = 0; offset < old.size;) {
    const std::uint64_t left = old.size - offset;
    const std::size_t size = left < chunk ? static_cast<std::size_t>(left) : chunk;
    std::size_t got = 0;
    int error = file_system_.ReadAt(from.get(), offset, buffer.get(), size, &got);
    if (error == 0 && got != size) error = kErrorShortRead;
    if (error != 0) return error;
    const Piece piece{buffer.get(), size};
    if (int error = file_system_.Write(copy.file(), &piece, 1)) return error;
    offset += size;
  }
  if (int error = file_system_.Sync(copy.file())) return error;
  if (int error = copy.CloseFile()) return error;
  if (replace) return copy.Keep(name, RenameHow::kReplace);
  // A file system that cannot refuse to replace (exFAT through FUSE: EINVAL)
  // has the name looked at instead: a number taken is passed over.
  int error = copy.Keep(name, RenameHow::kNoReplace);
  if (error != ENOSYS && error != EINVAL) return error;
  FileInfo there;
  if ((error = file_system_.Inspect(name, Links::kNotFollowed, &there))) return error;
  return there.kind == FileKind::kMissing ? copy.Keep(name, RenameHow::kReplace) : EEXIST;
}

}  // namespace quelmix
