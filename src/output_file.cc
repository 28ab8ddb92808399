// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "path.h"

namespace quelmix {
namespace {

// Bound on symbolic links followed, as the kernel's own.
constexpr int kMaxLinks = 40;

// Bytes written between two starts of writeback. The sync at the end waits
// only for the last of them, and the disk works while the passes go on.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

constexpr unsigned kSticky = 01000;
constexpr unsigned kSetUser = 04000;
constexpr unsigned kSetGroup = 02000;

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// A folder in which the kernel guards files and links against those who
// share it: sticky, and writable by all (or, at `level` 2, by its group).
bool Shared(const FileInfo& folder, int level) {
  if ((folder.mode & kSticky) == 0 || level == 0) return false;
  return (folder.mode & 0002) != 0 || (level >= 2 && (folder.mode & 0020) != 0);
}

// The folder a path's last name lies in, as Inspect() takes it.
std::string FolderOf(const std::string& path) { return DirectoryOf(path) + "."; }

// The folder a path's last name lies in, as a user names it: "." for the
// current one, no separator at its end (but the root's).
std::string FolderName(const std::string& path) {
  std::string folder = FolderToOpen(DirectoryOf(path));
  while (folder.size() > 1 && folder.find_last_of(kPathSeparators) == folder.size() - 1 &&
         folder.find_first_not_of(kPathSeparators) != std::string::npos)
    folder.pop_back();
  return folder;
}

}  // namespace

OutputFile::OutputFile(FileSystem& file_system, std::string target)
    : file_system_(file_system), target_(std::move(target)), temporary_(file_system) {}

OutputFile::~OutputFile() { Discard(nullptr); }

bool OutputFile::Open(Failure* failure) {
  if (int error = Preflight()) return Failed(Failure::PrepareOutput, error, failure);
  // A target left as it is stays so in a check too: the check must still
  // see whether bytes beyond it would replace it.
  if (check_only_ && mode_ != Mode::kUntouched) mode_ = Mode::kCheck;
  if (int error = OpenTarget()) return Failed(Failure::PrepareOutput, error, failure);
  return true;
}

void OutputFile::Protect(const std::string& path, const FileInfo& as_read,
                         std::function<bool()> opened_for_writing) {
  sources_.push_back({path, as_read, std::move(opened_for_writing)});
}

void OutputFile::StartsWith(const std::string& path, bool more_may_follow) {
  starts_with_ = StartingSource{path, more_may_follow};
}

// Follows the target's links one hop at a time, as the kernel would: a link
// planted in a shared sticky folder by someone else is not followed where
// the kernel's guard is on. A kernel link ends the walk: what it stands for
// is reached through the kernel, never through the text it reads as.
int OutputFile::ResolveLinks() {
  final_path_ = target_;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    FileInfo link;
    if (int error = file_system_.Inspect(final_path_, &link)) return error;
    // A missing name in the folder of the process's own descriptors is a
    // descriptor that is not open.
    if (link.kind == FileKind::kMissing) {
      if (int error = file_system_.OwnDescriptorLink(final_path_, &descriptor_)) return error;
      if (descriptor_ >= 0) mode_ = Mode::kDescriptor;
      return 0;
    }
    if (link.kind != FileKind::kSymlink) return 0;
    if (link.kernel_link) {
      if (int error = file_system_.OwnDescriptorLink(final_path_, &descriptor_)) return error;
      mode_ = descriptor_ >= 0 ? Mode::kDescriptor : Mode::kInPlace;
      return 0;
    }
    if (rules_.protected_symlinks > 0 && link.uid != rules_.uid) {
      FileInfo folder;
      if (int error = file_system_.Inspect(FolderOf(final_path_), &folder)) return error;
      if (Shared(folder, 1) && folder.uid != link.uid) return EACCES;
    }
    std::string text;
    if (int error = file_system_.ReadLink(final_path_, &text)) return error;
    final_path_ = (!text.empty() && text[0] == '/') ? text : DirectoryOf(final_path_) + text;
  }
  return ELOOP;
}

// Everything that can be known about the target without writing, the same
// for a check and a run: a run that fails here has created and written
// nothing.
int OutputFile::Preflight() {
  // An empty name names no file; a temporary made beside it would only fail
  // to be renamed at the end, after the whole report.
  if (target_.empty()) return ENOENT;
  file_system_.ReadHostRules(&rules_);
  for (const Protected& source : sources_)
    if (int error = NotAConsole(source.as_read, source.path)) return error;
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
  if (int error = NotAConsole(target, target_)) return error;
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

// The backup's name: the target's with the simple suffix, or with ".~N~",
// N past the highest numbered backup of the target in its folder.
// `*number` is N, or 0 for a simple backup. A folder that cannot be read
// is named in the failure.
int OutputFile::BackupName(std::string* name, std::uint64_t* number) {
  BackupControl control = backup_.control;
  *number = 0;
  if (control != BackupControl::kSimple) {
    std::vector<std::string> names;
    if (int error = file_system_.ListFolder(DirectoryOf(final_path_), &names)) {
      failure_path_ = FolderName(final_path_);
      return error;
    }
    const std::uint64_t highest = HighestBackupNumber(names, BaseOf(final_path_));
    if (control == BackupControl::kExisting)
      control = highest > 0 ? BackupControl::kNumbered : BackupControl::kSimple;
    if (control == BackupControl::kNumbered) {
      if (highest == UINT64_MAX) {
        *name = NumberedBackupName(final_path_, highest);
        failure_path_ = *name;
        return EOVERFLOW;
      }
      *number = highest + 1;
    }
  }
  *name = *number == 0 ? final_path_ + backup_.suffix : NumberedBackupName(final_path_, *number);
  return 0;
}

// What a check can know of the backup: its folder takes new names (checked
// for the temporary), and its name is no folder, which a backup could not
// replace.
int OutputFile::PreflightBackup() {
  if (backup_.control == BackupControl::kNone) return 0;
  std::string name;
  std::uint64_t number = 0;
  if (int error = BackupName(&name, &number)) return error;
  FileInfo there;
  int error = file_system_.Inspect(name, &there);
  if (error == 0 && there.kind == FileKind::kDirectory) error = EISDIR;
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
  std::uint64_t number = 0;
  if (int error = BackupName(&name, &number)) return error;
  int error = 0;
  while ((error = file_system_.LinkAs(final_path_, name, number == 0)) == EEXIST &&
         number != 0 && number < UINT64_MAX)
    name = NumberedBackupName(final_path_, ++number);
  if (error == 0) error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(final_path_)));
  if (error != 0)
    failure_path_ = name;
  else
    backup_made_ = name;
  return error;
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

// A file of the run that is also where the report goes would get the report
// written into it, or the file replaced under the report.
int OutputFile::NotAConsole(const FileInfo& file, const std::string& path) {
  if (file.kind != FileKind::kRegular) return 0;
  for (const int stream : {1, 2}) {
    DescriptorInfo console;
    if (file_system_.InspectDescriptor(stream, &console) != 0) continue;
    if (console.file.kind == FileKind::kRegular && SameFile(console.file, file)) {
      failure_path_ = path;
      return stream == 1 ? kErrorIsStandardOutput : kErrorIsStandardError;
    }
  }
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
  return KeepOwnerAndMode();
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
int OutputFile::KeepOwnerAndMode() {
  bool owner_kept = false;
  bool group_kept = false;
  // Owner first: changing it may clear set-id bits that the mode restores.
  if (int error = file_system_.SetOwner(temporary_.file(), target_info_.uid, target_info_.gid,
                                        &owner_kept, &group_kept))
    return error;
  if (int error = file_system_.CopyAttributes(final_path_, temporary_.file())) return error;
  unsigned mode = target_info_.mode;
  if (!group_kept) mode = (mode & ~0070u & ~kSetGroup) | (mode & ((mode & 07u) << 3));
  if (!owner_kept) mode &= ~kSetUser;
  return file_system_.SetMode(temporary_.file(), mode);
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
      // replaces must still be as it was read.
      return StillTheSourceRead();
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
  if (int error = temporary_.Keep(final_path_)) return error;
  if (int error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(final_path_))))
    return error;
  // A writer that came between the last look and the rename wrote to the
  // file now replaced: the new bytes stand, and the run says what was lost.
  if (!NoWriterMeanwhile()) return kErrorChangedWhileReplaced;
  return 0;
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
