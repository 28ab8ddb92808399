// SPDX-License-Identifier: MIT
#include "replace_writer.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "backup.h"
#include "path.h"
#include "plan.h"
#include "source.h"

namespace quelmix {
namespace {

// Bytes written between two starts of writeback. The sync at the end waits
// only for the last of them, and the disk works while the passes go on.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// A file system without hard links (FAT, exFAT) refuses a link so.
bool NoHardLinks(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

}  // namespace

ReplaceWriter::ReplaceWriter(FileSystem& file_system, const OutputTarget& target, Failure* ending,
                             FolderListings* listings)
    : file_system_(file_system),
      target_(target),
      ending_(ending),
      listings_(listings),
      name_(BaseOf(target.final_path)),
      temporary_(file_system) {}

ReplaceWriter::~ReplaceWriter() {
  const std::string temporary = temporary_.path();
  if (temporary_.Discard() != 0 && ending_) ending_->left_behind = temporary;
}

// The target's folder is opened once, and the target in it: from here on
// every create, link, rename, removal and sync is made relative to what was
// opened, so that a folder swapped for a link meanwhile redirects nothing.
// A target that is no longer the file planned is not replaced.
OutputError ReplaceWriter::Start() {
  const bool replacing = target_.file.kind == FileKind::kRegular;
  FileHandle handle = -1;
  if (int error = file_system_.OpenFolder(DirectoryOf(target_.final_path), &handle)) return error;
  folder_file_ = OpenFile(file_system_, handle);
  folder_ = {handle, DirectoryOf(target_.final_path)};
  // The folder opened is the one the plan walked to: a folder swapped for a
  // link since then is not taken, for a new file as for a replaced one.
  if (target_.folder.kind == FileKind::kDirectory) {
    FileInfo opened;
    if (int error = file_system_.InspectIn(handle, ".", &opened)) return error;
    if (!SameFileAs(opened, target_.folder)) return kErrorSourceChanged;
  }
  RemoveDeadTemporaries();
  if (replacing) {
    FileInfo opened;
    const int error = file_system_.OpenIn(handle, name_, &handle, &opened);
    if (error == ENOENT || error == ELOOP || error == EINVAL) return kErrorSourceChanged;
    if (error != 0) return error;
    old_file_ = OpenFile(file_system_, handle);
    if (!SameFileAs(opened, target_.file)) return kErrorSourceChanged;
  }
  // A file that replaces another starts readable by its creator alone: the
  // target's own owner and mode, which may be stricter than the umask's,
  // are in place before any record is written. A new file gets the umask's.
  if (int error = temporary_.Create(folder_, name_, replacing ? 0600 : 0666)) return error;
  if (!replacing) return {};
  // The target's owner, attributes and mode, from its file as opened; what
  // cannot be kept lets no one in whom the old file kept out.
  return file_system_.KeepOwnerAndMode(old_file_.get(), target_.file, temporary_.file());
}

// A run that died (SIGKILL, a power cut) leaves its temporary behind: the
// next run on the target removes it. Only a regular file of the user's,
// named as a temporary of this target is, whose lock (held by every live
// run on its own temporary) can be taken, and that still is the file
// locked. Never a backup's hidden link, which may hold the only old bytes;
// nothing where the lock is not supported. Best effort: what cannot be
// looked at or removed stays, and the run goes on.
void ReplaceWriter::RemoveDeadTemporaries() {
  // A folder is listed once in a run, however many of its files it cleans.
  if (listings_ == nullptr) return;
  auto listed = listings_->find(folder_.directory);
  if (listed == listings_->end()) {
    std::vector<std::string> names;
    if (file_system_.ListFolderIn(folder_.handle, &names) != 0) names.clear();
    listed = listings_->emplace(folder_.directory, std::move(names)).first;
  }
  const std::vector<std::string>& names = listed->second;
  for (const std::string& name : names) {
    if (!IsTemporaryName(name_, name)) continue;
    FileHandle handle = -1;
    FileInfo found;
    if (file_system_.OpenIn(folder_.handle, name, &handle, &found) != 0) continue;
    const OpenFile held(file_system_, handle);
    if (found.uid != target_.uid || file_system_.TryLock(handle) != 0) continue;
    FileInfo now;
    if (file_system_.InspectIn(folder_.handle, name, &now) != 0 || !SameFileAs(now, found))
      continue;
    file_system_.Remove(folder_.handle, name);
  }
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
  // The one look: what the rename replaces is what the run read.
  if (int error = StillThere()) return error;
  if (OutputError error = MakeBackup()) return error;
  // Let go before the rename: Windows replaces no file held open.
  old_file_.Close();
  if (int error = TakeThePlace()) return error;
  return file_system_.Sync(folder_.handle);
}

// The target in the folder opened is still the file planned and read, as
// it was read: a record another run added meanwhile would be lost.
int ReplaceWriter::StillThere() {
  if (target_.file.kind != FileKind::kRegular) return 0;
  FileInfo now;
  if (int error = file_system_.InspectIn(folder_.handle, name_, &now)) return error;
  return StillThePlannedFile(target_, now);
}

// The temporary takes the target's name. A target that was not there when
// the run began must still not be: a file another run made there meanwhile
// is not replaced. Where the file system cannot refuse to replace (exFAT
// through FUSE), the look before is all there is.
int ReplaceWriter::TakeThePlace() {
  if (target_.file.kind == FileKind::kRegular) return temporary_.Keep(name_, RenameHow::kReplace);
  const int error = temporary_.Keep(name_, RenameHow::kNoReplace);
  if (error == EEXIST) return kErrorSourceChanged;
  if (error != ENOSYS && error != EINVAL) return error;
  return temporary_.Keep(name_, RenameHow::kReplace);
}

// Gives the old file its backup name, then syncs the folder, so that the
// name is there for good before the target's name moves to the new file.
// The link is made from the file opened, never from its name again. A
// numbered backup never replaces another: a number taken meanwhile is
// passed over. A simple backup replaces the one before it in one step,
// through a temporary link, so that its name never stops naming a file.
OutputError ReplaceWriter::MakeBackup() {
  if (target_.backup.name.empty()) return {};
  const bool replace = target_.backup.replaces();
  std::string name = BaseOf(target_.backup.name);
  std::string number = target_.backup.number;
  int error = 0;
  for (;;) {
    error = file_system_.LinkAs(old_file_.get(), folder_.handle, name_, name);
    if (error == EEXIST && replace) {
      TemporaryLink link(file_system_);
      error = link.Make(folder_, old_file_.get(), name_, name);
      if (error == 0) error = link.Keep(name);
    }
    // A file system without hard links gets a copy.
    if (NoHardLinks(error)) error = CopyAs(name, replace);
    if (error != EEXIST || replace) break;
    number = NextBackupNumber(number);
    name = BaseOf(NumberedBackupName(target_.final_path, number));
  }
  if (error == 0) error = file_system_.Sync(folder_.handle);
  if (error != 0) return {error, folder_.directory + name};
  backup_made_ = folder_.directory + name;
  return {};
}

// A backup where the file system has no second name for a file: a copy of
// the old file, as opened, with its owner and mode, made beside the
// backup's name as the output is, synced, and then given that name
// (replacing a simple backup, never a numbered one).
int ReplaceWriter::CopyAs(const std::string& name, bool replace) {
  const FileInfo& old = target_.file;
  TemporaryFile copy(file_system_);
  if (int error = copy.Create(folder_, name, 0600)) return error;
  if (int error = file_system_.KeepOwnerAndMode(old_file_.get(), target_.file, copy.file()))
    return error;
  const std::size_t chunk = old.size < kReadChunk ? static_cast<std::size_t>(old.size) : kReadChunk;
  const Block buffer = file_system_.Allocate(chunk > 0 ? chunk : 1);
  if (!buffer) return ENOMEM;
  for (std::uint64_t offset = 0; offset < old.size;) {
    const std::uint64_t left = old.size - offset;
    const std::size_t size = left < chunk ? static_cast<std::size_t>(left) : chunk;
    std::size_t got = 0;
    int error = file_system_.ReadAt(old_file_.get(), offset, buffer.get(), size, &got);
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
  if ((error = file_system_.InspectIn(folder_.handle, name, &there))) return error;
  return there.kind == FileKind::kMissing ? copy.Keep(name, RenameHow::kReplace) : EEXIST;
}

}  // namespace quelmix
