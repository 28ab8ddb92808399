// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "path.h"
#include "plan.h"
#include "source.h"

namespace quelmix {
namespace {


// Bytes written between two starts of writeback. The sync at the end waits
// only for the last of them, and the disk works while the passes go on.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

constexpr unsigned kSticky = 01000;
constexpr unsigned kSetUser = 04000;
constexpr unsigned kSetGroup = 02000;

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// As SameFileUnchanged(), but for the change time, which a new link of the
// file moves.
bool SameFileUnchangedBut(const FileInfo& a, const FileInfo& b) {
  FileInfo same_change = a;
  same_change.changed_ns = b.changed_ns;
  return SameFileUnchanged(same_change, b);
}

// A folder in which the kernel guards files and links against those who
// share it: sticky, and writable by all (or, at `level` 2, by its group).
bool Shared(const FileInfo& folder, int level) {
  if ((folder.mode & kSticky) == 0 || level == 0) return false;
  return (folder.mode & 0002) != 0 || (level >= 2 && (folder.mode & 0020) != 0);
}

// The folder a path's last name lies in, as Inspect() takes it.
std::string FolderOf(const std::string& path) { return DirectoryOf(path) + "."; }

}  // namespace

OutputFile::OutputFile(FileSystem& file_system, std::string target, Failure* failure)
    : file_system_(file_system),
      target_(std::move(target)),
      ending_failure_(failure),
      temporary_(file_system) {}

OutputFile::~OutputFile() { Discard(ending_failure_); }

bool OutputFile::Open(const OutputPlan& plan, Failure* failure) {
  sources_ = plan.sources;
  at_least_ = plan.at_least;
  if (!plan.starts_with.empty()) starts_with_ = StartingSource{plan.starts_with, plan.more_may_follow};
  backup_ = plan.backup;
  check_only_ = plan.check;
  if (int error = Preflight()) return Failed(Failure::PrepareOutput, error, failure);
  // A target left as it is stays so in a check too: the check must still
  // see whether bytes beyond it would replace it.
  if (check_only_ && mode_ != Mode::kUntouched) mode_ = Mode::kCheck;
  if (int error = OpenTarget()) return Failed(Failure::PrepareOutput, error, failure);
  return true;
}

// Follows the target's links as the kernel would; a kernel link is written
// through the descriptor it stands for, or opened by the kernel.
int OutputFile::ResolveLinks() {
  LinkWalk walk;
  if (int error = FollowLinks(file_system_, rules_, target_, &walk)) return error;
  final_path_ = walk.final_path;
  descriptor_ = walk.descriptor;
  if (descriptor_ >= 0)
    mode_ = Mode::kDescriptor;
  else if (walk.kernel_link)
    mode_ = Mode::kInPlace;
  return 0;
}

// Everything that can be known about the target without writing, the same
// for a check and a run: a run that fails here has created and written
// nothing.
int OutputFile::Preflight() {
  // An empty name names no file; a temporary made beside it would only fail
  // to be renamed at the end, after the whole report.
  if (target_.empty()) return ENOENT;
  file_system_.ReadHostRules(&rules_);
  if (int error = ResolveLinks()) return error;
  switch (mode_) {
    case Mode::kDescriptor:
      return PreflightDescriptor();
    case Mode::kInPlace:  // only a kernel link is written in place by now
      return PreflightKernelLink();
    case Mode::kTemporary:
    case Mode::kCheck:
    case Mode::kUntouched:
      break;
  }
  return PreflightNamed();
}

int OutputFile::PreflightDescriptor() {
  DescriptorInfo descriptor;
  if (int error = file_system_.InspectDescriptor(descriptor_, &descriptor)) return error;
  // A descriptor open for reading only fails every write.
  if (!descriptor.writable) return EBADF;
  return PreflightInPlace(descriptor.file, descriptor.appends);
}

// What a kernel link stands for is opened through the link itself (the
// final path), by the kernel.
int OutputFile::PreflightKernelLink() {
  FileInfo file;
  if (int error = file_system_.InspectFollowing(final_path_, &file)) return error;
  if (file.kind == FileKind::kMissing) return ENOENT;
  if (int error = file_system_.MayWrite(final_path_)) return error;
  return PreflightInPlace(file, false);
}

// A target reached by its name, links followed.
int OutputFile::PreflightNamed() {
  FileInfo target;
  if (int error = file_system_.Inspect(final_path_, &target)) return error;
  switch (target.kind) {
    case FileKind::kDirectory:
    case FileKind::kBlockDevice:
      return PreflightInPlace(target, false);
    case FileKind::kOther:
      return PreflightDeviceOrFifo(target);
    case FileKind::kRegular:
      return PreflightReplace(target);
    case FileKind::kSymlink:  // not reached: links were followed
    case FileKind::kMissing:
      break;
  }
  if (int error = PreflightFolder()) return error;
  return FitsTheSizeLimit(at_least_);
}

// A character device or a FIFO cannot be replaced by renaming: it is
// written. A FIFO planted in a shared folder by someone else is refused as
// the kernel refuses opening it to create.
int OutputFile::PreflightDeviceOrFifo(const FileInfo& target) {
  FileInfo folder;
  if (int error = file_system_.Inspect(FolderOf(final_path_), &folder)) return error;
  if (target.fifo && Shared(folder, rules_.protected_fifos) && target.uid != rules_.uid &&
      target.uid != folder.uid)
    return EACCES;
  if (int error = file_system_.MayWrite(final_path_)) return error;
  mode_ = Mode::kInPlace;
  return PreflightInPlace(target, false);
}

// A target written where it is: no directory, no block device (it keeps
// its size: a shorter output would leave the old records after it), no
// source of the run (it would be overwritten while it is read).
int OutputFile::PreflightInPlace(const FileInfo& file, bool appends) {
  if (file.kind == FileKind::kDirectory) return EISDIR;
  if (file.kind == FileKind::kBlockDevice) return kErrorBlockDevice;
  if (file.kind != FileKind::kRegular) return 0;
  for (const Protected& source : sources_)
    if (SameFile(file, source.as_read)) return kErrorWrittenInPlace;
  // Appended to, the file's own bytes count toward the limit too.
  if (appends) size_before_ = file.size;
  return FitsTheSizeLimit(size_before_ + at_least_);
}

// A regular file is replaced by renaming a temporary over it. Each refusal
// is the kernel's own, at the step of the run that would meet it.
int OutputFile::PreflightReplace(const FileInfo& target) {
  // A file that may not be written is refused, although renaming over it
  // might be allowed: a write-protected record file stays protected. Only
  // permission is asked; the file is not opened.
  if (int error = file_system_.MayWrite(final_path_)) return error;
  FileInfo folder;
  if (int error = file_system_.Inspect(FolderOf(final_path_), &folder)) return error;
  const bool someone_elses = target.uid != rules_.uid && target.uid != folder.uid;
  // Writing a file planted in a shared folder by someone else: refused as
  // the kernel refuses opening it to create.
  if (someone_elses && Shared(folder, rules_.protected_regular)) return EACCES;
  // Renaming over another's file in a sticky folder: the kernel's own rule.
  if ((folder.mode & kSticky) != 0 && target.uid != rules_.uid && folder.uid != rules_.uid &&
      !rules_.owner_override)
    return EPERM;
  if (target.immutable || target.append_only) return EPERM;
  // A file mounted over its name is busy: no rename takes its place.
  if (target.mount_point) return EBUSY;
  bool untouched = false;
  for (const Protected& source : sources_) {
    if (source.path == target_ || SameFile(source.as_read, target)) {
      replaced_source_ = source;
      untouched = untouched || (starts_with_ && starts_with_->path == source.path &&
                                SameFileUnchanged(target, source.as_read));
    }
  }
  target_info_ = target;
  if (untouched) {
    // Left as it is, the target needs no folder; one that may grow after
    // all is checked when its temporary is made. Its backup's name is
    // checked here, as it would be made at the rename.
    mode_ = Mode::kUntouched;
    return starts_with_->more_may_follow ? PreflightBackup() : 0;
  }
  if (int error = ReplaceableFolder()) return error;
  if (int error = FitsTheSizeLimit(at_least_)) return error;
  return PreflightBackup();
}

// The backup's name, as ChooseBackupName() gives it; a folder that cannot
// be read is named in the failure.
int OutputFile::BackupName(std::string* name, std::string* number) {
  return ChooseBackupName(file_system_, backup_, final_path_, name, number, &failure_path_);
}

// What a check can know of the backup: its folder takes new names (checked
// for the temporary), and its name is no folder, which a backup could not
// replace.
int OutputFile::PreflightBackup() {
  if (backup_.control == BackupControl::kNone) return 0;
  std::string name;
  std::string number;
  if (int error = BackupName(&name, &number)) return error;
  FileInfo there;
  int error = file_system_.Inspect(name, &there);
  if (error == 0 && there.kind == FileKind::kDirectory) error = EISDIR;
  // A simple backup replaces the one before it as a rename does: not one
  // that may be neither renamed over nor removed, nor another user's in a
  // sticky folder (the kernel's own rule).
  if (error == 0 && number.empty() && there.kind != FileKind::kMissing) {
    FileInfo folder;
    error = file_system_.Inspect(DirectoryOf(name) + ".", &folder);
    if (error == 0 && (there.immutable || there.append_only)) error = EPERM;
    if (error == 0 && (folder.mode & kSticky) != 0 && there.uid != rules_.uid &&
        folder.uid != rules_.uid && !rules_.owner_override)
      error = EPERM;
  }
  if (error != 0) failure_path_ = name;
  return error;
}

// Gives the old file its backup name, then syncs the folder, so that the
// name is there for good before the target's name moves to the new file.
// A numbered backup never replaces another: a number taken meanwhile is
// passed over. A simple backup replaces the one before it in one step.
int OutputFile::MakeBackup() {
  if (backup_.control == BackupControl::kNone || target_info_.kind != FileKind::kRegular)
    return 0;
  std::string name;
  std::string number;
  if (int error = BackupName(&name, &number)) return error;
  int error = 0;
  for (;;) {
    error = file_system_.LinkAs(final_path_, name, number.empty());
    // A file system without hard links (FAT, exFAT) gets a copy.
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK)
      error = CopyAs(name, number.empty());
    if (error != EEXIST || number.empty()) break;
    number = NextBackupNumber(number);
    name = NumberedBackupName(final_path_, number);
  }
  if (error == 0) error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(final_path_)));
  if (error != 0)
    failure_path_ = name;
  else
    backup_made_ = name;
  return error;
}

// The name the backup would take, for a check to say: no link is made.
int OutputFile::WouldBackUp() {
  if (backup_.control == BackupControl::kNone || target_info_.kind != FileKind::kRegular) return 0;
  std::string number;
  return BackupName(&backup_made_, &number);
}

// A backup where the file system has no second name for a file: a copy of
// the old file, with its owner and mode, made beside the backup's name as
// the output is, synced, and then given that name (replacing a simple
// backup, never a numbered one).
int OutputFile::CopyAs(const std::string& name, bool replace) {
  FileHandle handle = -1;
  FileInfo old;
  if (int error = file_system_.OpenForReading(final_path_, &handle, &old)) return error;
  const OpenFile from(file_system_, handle);
  if (!SameFileUnchangedBut(old, target_info_)) return kErrorSourceChanged;
  TemporaryFile copy(file_system_);
  if (int error = copy.Create(name, 0600)) return error;
  if (int error = KeepOwnerAndMode(copy.file())) return error;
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
  return copy.Keep(name, replace ? RenameHow::kReplace : RenameHow::kNoReplace);
}

// The folder of a file that is there and may be written: when it refuses
// the temporary (no permission, a read-only or immutable folder), the
// failure names the folder, which is the problem.
int OutputFile::ReplaceableFolder() {
  const int error = PreflightFolder();
  if (error == EACCES || error == EPERM || error == EROFS) failure_path_ = FolderName(final_path_);
  return error;
}

// The folder must take the temporary and let it be renamed, and later
// removed should the run fail.
int OutputFile::PreflightFolder() {
  if (int error = file_system_.MayCreateIn(DirectoryOf(final_path_))) return error;
  FileInfo folder;
  if (int error = file_system_.Inspect(FolderOf(final_path_), &folder)) return error;
  if (folder.holds_no_files) return EACCES;
  if (folder.immutable || folder.append_only) return EPERM;
  return 0;
}

int OutputFile::FitsTheSizeLimit(std::uint64_t bytes) const {
  return bytes <= rules_.file_size_limit ? 0 : EFBIG;
}

// Makes what the mode writes to: nothing for a check or a target left as
// it is.
int OutputFile::OpenTarget() {
  FileHandle handle = -1;
  int error = 0;
  switch (mode_) {
    case Mode::kCheck:
    case Mode::kUntouched:
      return 0;
    case Mode::kTemporary:
      return CreateTemporary();
    case Mode::kDescriptor:
      // Written through, as a device is: it has no name to replace.
      error = file_system_.OpenDescriptor(descriptor_, &handle);
      break;
    case Mode::kInPlace:
      error = file_system_.OpenForWriting(final_path_, &handle);
      break;
  }
  if (error == 0) direct_ = OpenFile(file_system_, handle);
  return error;
}

// The temporary beside the target; in a check, only whether its folder
// would take it.
int OutputFile::CreateTemporary() {
  if (mode_ == Mode::kCheck) return PreflightFolder();
  const bool replacing = target_info_.kind == FileKind::kRegular;
  // A file that replaces another starts readable by its creator alone: the
  // target's own owner and mode, which may be stricter than the umask's,
  // are in place before any record is written. A new file gets the umask's.
  if (int error = temporary_.Create(final_path_, replacing ? 0600 : 0666)) return error;
  if (!replacing) return 0;
  WatchReplacedSource();
  return KeepOwnerAndMode(temporary_.file());
}

// The replaced source is watched from here to the rename: another process
// that opens it for writing meanwhile is noticed, whatever the clock of its
// file system. Another file in its place by now is not watched: the check
// before the rename finds it.
void OutputFile::WatchReplacedSource() {
  FileHandle handle = -1;
  FileInfo watched_as;
  if (!replaced_source_ || file_system_.OpenWatched(final_path_, &handle, &watched_as) != 0)
    return;
  OpenFile watch(file_system_, handle);
  if (SameFile(watched_as, target_info_)) watch_ = std::move(watch);
}

// The temporary takes the target's owner, group, attributes and mode. What
// cannot be kept must let no one in whom the old file kept out: without
// its group, the group's bits are cut to those of all others; without its
// owner or group, the matching set-id bit goes.
int OutputFile::KeepOwnerAndMode(FileHandle file) {
  bool owner_kept = false;
  bool group_kept = false;
  // Owner first: changing it may clear set-id bits that the mode restores.
  if (int error = file_system_.SetOwner(file, target_info_.uid, target_info_.gid, &owner_kept,
                                        &group_kept))
    return error;
  if (int error = file_system_.CopyAttributes(final_path_, file)) return error;
  unsigned mode = target_info_.mode;
  if (!group_kept) mode = (mode & ~0070u & ~kSetGroup) | (mode & ((mode & 07u) << 3));
  if (!owner_kept) mode &= ~kSetUser;
  return file_system_.SetMode(file, mode);
}

void OutputFile::Append(const unsigned char* data, std::size_t size) {
  appended_ += size;
  if (check_only_ || (mode_ == Mode::kUntouched && !starts_with_->more_may_follow)) return;
  // Records that follow each other in the source's buffer go out as one
  // piece.
  if (!pending_.empty() && pending_.back().data + pending_.back().size == data)
    pending_.back().size += size;
  else
    pending_.push_back({data, size});
}

bool OutputFile::Flush(Failure* failure) {
  if (int error = WritePending()) return Failed(Failure::WriteOutput, error, failure);
  return true;
}

// The file the records go to.
FileHandle OutputFile::Written() const {
  return mode_ == Mode::kTemporary ? temporary_.file() : direct_.get();
}

int OutputFile::WritePending() {
  if (mode_ == Mode::kUntouched) {
    // The target holds these bytes already; those that may follow them
    // stay pending where they lie.
    if (appended_ <= target_info_.size) return 0;
    // Bytes beyond the target's own: it is replaced after all.
    mode_ = check_only_ ? Mode::kCheck : Mode::kTemporary;
    if (int error = CreateTemporary()) return error;
  }
  // Past the file-size limit the write would fail half-way: it fails
  // before, as a check foresees it.
  if (int error = FitsTheSizeLimit(size_before_ + appended_)) return error;
  if (mode_ == Mode::kCheck || pending_.empty()) return 0;
  const int error = file_system_.Write(Written(), pending_.data(), pending_.size());
  for (const Piece& piece : pending_) written_ += piece.size;
  pending_.clear();
  if (error != 0) return error;
  if (mode_ == Mode::kTemporary && written_ - written_back_ >= kWritebackStep) {
    file_system_.StartWriteback(temporary_.file(), written_back_, written_ - written_back_);
    written_back_ = written_;
  }
  return 0;
}

int OutputFile::WriteSyncAndRename() {
  if (int error = WritePending()) return error;
  switch (mode_) {
    case Mode::kUntouched:
      // Left as it is only if every byte of it was kept, and no one wrote
      // it since it was read.
      if (appended_ != target_info_.size || !NoWriterMeanwhile()) return kErrorSourceChanged;
      return StillTheSourceRead();
    case Mode::kCheck:
      // A check ends where the real run would rename: the source it
      // replaces must still be as it was read. It names the backup the run
      // would make, as the run does.
      if (int error = StillTheSourceRead()) return error;
      return WouldBackUp();
    case Mode::kInPlace:
    case Mode::kDescriptor:
      // Written in place: a regular file behind a descriptor ends where the
      // records end. Its close is checked: a write the system held back
      // may fail only there.
      if (int error = file_system_.CutAtOffset(direct_.get())) return error;
      return direct_.Close();
    case Mode::kTemporary:
      break;
  }
  return SyncAndRename();
}

int OutputFile::SyncAndRename() {
  if (int error = file_system_.Sync(temporary_.file())) return error;
  // Closed before the rename, and the close checked: a file that did not
  // close well never takes the target's name.
  if (int error = temporary_.CloseFile()) return error;
  if (int error = StillTheSourceRead()) return error;
  if (int error = MakeBackup()) return error;
  if (int error = TakeThePlace()) return error;
  if (int error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(final_path_))))
    return error;
  // A writer that came between the last look and the rename wrote to the
  // file now replaced: the new bytes stand, and the run says what was lost.
  if (!NoWriterMeanwhile()) return kErrorChangedWhileReplaced;
  return 0;
}

// The temporary takes the target's name only from the file the run decided
// on: what the run read, as it read it. Where the kernel swaps two names in
// one step, the swap is the comparison: the file swapped out is looked at,
// and swapped back when another process put its own file there since the
// last look (a rename by an editor, a copy, another run). A target that was
// not there must still not be. Where the file system cannot swap, or cannot
// refuse to replace, the last look before the rename is all there is.
int OutputFile::TakeThePlace() {
  if (target_info_.kind != FileKind::kRegular) {
    const int error = temporary_.Keep(final_path_, RenameHow::kNoReplace);
    if (error == EEXIST) return kErrorSourceChanged;
    if (error != ENOSYS && error != EINVAL) return error;
    return temporary_.Keep(final_path_, RenameHow::kReplace);
  }
  // The backup's link and the swap itself move the old file's change time;
  // a write in place since the last look is what the lease tells. Signals
  // are held over the swap, so a writer let in by the lease's end waits
  // until the swap is undone: what it writes goes to its own file.
  int error = temporary_.KeepInPlaceOf(final_path_, [this](const FileInfo& old) {
    return SameFileUnchangedBut(old, target_info_) && NoWriterMeanwhile();
  });
  if (error == ENOSYS || error == EINVAL) return temporary_.Keep(final_path_, RenameHow::kReplace);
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

// Whether no other process opened a source the output replaces for writing
// since it was read, as far as the system tells.
bool OutputFile::NoWriterMeanwhile() const {
  if (!replaced_source_) return true;
  if (replaced_source_->opened_for_writing && replaced_source_->opened_for_writing()) return false;
  return !(watch_.is_open() && file_system_.OpenedForWriting(watch_.get()));
}

// Whether the source the output replaces is still the file that was read,
// as it was read, and the target still what the temporary took after. A
// record another process added meanwhile would be lost by the rename.
int OutputFile::StillTheSourceRead() {
  if (target_info_.kind != FileKind::kRegular) return 0;
  FileInfo now;
  if (int error = file_system_.Inspect(final_path_, &now)) return error;
  const bool same_target = now.kind == FileKind::kRegular && SameFileUnchanged(now, target_info_);
  const bool same_source = !replaced_source_ || SameFileUnchanged(now, replaced_source_->as_read);
  if (!same_target || !same_source || !NoWriterMeanwhile()) return kErrorSourceChanged;
  return 0;
}

bool OutputFile::Commit(Failure* failure) {
  if (int error = WriteSyncAndRename()) return Failed(Failure::WriteOutput, error, failure);
  Discard(nullptr);
  return true;
}

void OutputFile::Discard(Failure* failure) {
  direct_.Close();
  watch_.Close();
  const std::string temporary = temporary_.path();
  if (temporary_.Discard() != 0) left_behind_ = temporary;
  pending_.clear();
  if (failure && !left_behind_.empty()) failure->left_behind = left_behind_;
}

bool OutputFile::Failed(Failure (*step)(std::string path, int error), int error,
                        Failure* failure) {
  return Fail(step(failure_path_.empty() ? target_ : failure_path_, error), failure);
}

}  // namespace quelmix
