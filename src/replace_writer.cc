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
  const std::string temporary = temporary_.path();
  if (temporary_.Discard() != 0 && ending_) ending_->left_behind = temporary;
}

OutputError ReplaceWriter::Start() {
  const bool replacing = target_.file.kind == FileKind::kRegular;
  // A file that replaces another starts readable by its creator alone: the
  // target's own owner and mode, which may be stricter than the umask's,
  // are in place before any record is written. A new file gets the umask's.
  if (int error = temporary_.Create(target_.final_path, replacing ? 0600 : 0666)) return error;
  if (!replacing) return {};
  return KeepOwnerAndMode(file_system_, target_, temporary_.file());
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
  // The one look: what the rename replaces is what the run read.
  if (int error = StillAsPlanned(file_system_, target_)) return error;
  if (OutputError error = MakeBackup()) return error;
  if (int error = TakeThePlace()) return error;
  return file_system_.SyncDirectory(FolderToOpen(DirectoryOf(target_.final_path)));
}

// The temporary takes the target's name. A target that was not there when
// the run began must still not be: a file another run made there meanwhile
// is not replaced. Where the file system cannot refuse to replace (exFAT
// through FUSE), the look before is all there is.
int ReplaceWriter::TakeThePlace() {
  const std::string& final_path = target_.final_path;
  if (target_.file.kind == FileKind::kRegular)
    return temporary_.Keep(final_path, RenameHow::kReplace);
  const int error = temporary_.Keep(final_path, RenameHow::kNoReplace);
  if (error == EEXIST) return kErrorSourceChanged;
  if (error != ENOSYS && error != EINVAL) return error;
  return temporary_.Keep(final_path, RenameHow::kReplace);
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
  if (int error = file_system_.OpenForReading(target_.final_path, &handle, &old)) return error;
  const OpenFile from(file_system_, handle);
  if (!SameFileUnchanged(old, target_.file)) return kErrorSourceChanged;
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
