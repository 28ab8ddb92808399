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
  int error = 0;
  if (!Preflight(&error)) return Failed(Step::kPrepareOutput, error, failure);
  if (check_only_ || untouched_) return true;
  if (!OpenTarget(&error)) return Failed(Step::kPrepareOutput, error, failure);
  return true;
}

void OutputFile::Protect(const std::string& path, const FileInfo& as_read,
                         std::function<bool()> opened_for_writing) {
  sources_.push_back({path, as_read, std::move(opened_for_writing)});
}

void OutputFile::StartsWith(const std::string& path, bool more_may_follow) {
  same_bytes_as_ = path;
  more_may_follow_ = more_may_follow;
}

// Follows the target's links one hop at a time, as the kernel would: a link
// planted in a shared sticky folder by someone else is not followed where
// the kernel's guard is on. A kernel link ends the walk: what it stands for
// is reached through the kernel, never through the text it reads as.
bool OutputFile::ResolveLinks(std::string* path, int* error) {
  *path = target_;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    FileInfo link;
    if ((*error = file_system_.Inspect(*path, &link)) != 0) return false;
    // A missing name in the folder of the process's own descriptors is a
    // descriptor that is not open.
    if (link.kind == FileKind::kMissing) {
      if ((*error = file_system_.OwnDescriptorLink(*path, &descriptor_)) != 0) return false;
      if (descriptor_ >= 0) way_ = Way::kDescriptor;
      return true;
    }
    if (link.kind != FileKind::kSymlink) return true;
    if (link.kernel_link) {
      if ((*error = file_system_.OwnDescriptorLink(*path, &descriptor_)) != 0) return false;
      way_ = descriptor_ >= 0 ? Way::kDescriptor : Way::kKernelLink;
      link_ = *path;
      return true;
    }
    if (rules_.protected_symlinks > 0 && link.uid != rules_.uid) {
      FileInfo folder;
      if ((*error = file_system_.Inspect(FolderOf(*path), &folder)) != 0) return false;
      if (Shared(folder, 1) && folder.uid != link.uid) {
        *error = EACCES;
        return false;
      }
    }
    std::string text;
    if ((*error = file_system_.ReadLink(*path, &text)) != 0) return false;
    *path = (!text.empty() && text[0] == '/') ? text : DirectoryOf(*path) + text;
  }
  *error = ELOOP;
  return false;
}

// Everything that can be known about the target without writing, the same
// for a check and a run: a run that fails here has created and written
// nothing.
bool OutputFile::Preflight(int* error) {
  // An empty name names no file; a temporary made beside it would only fail
  // to be renamed at the end, after the whole report.
  if (target_.empty()) {
    *error = ENOENT;
    return false;
  }
  file_system_.ReadHostRules(&rules_);
  for (const Protected& source : sources_)
    if (!NotAConsole(source.as_read, source.path, error)) return false;
  if (!ResolveLinks(&final_path_, error)) return false;
  if (way_ == Way::kDescriptor) {
    DescriptorInfo descriptor;
    if ((*error = file_system_.InspectDescriptor(descriptor_, &descriptor)) != 0) return false;
    // A descriptor open for reading only fails every write.
    if (!descriptor.writable) {
      *error = EBADF;
      return false;
    }
    return PreflightInPlace(descriptor.file, descriptor.appends, error);
  }
  if (way_ == Way::kKernelLink) {
    FileInfo file;
    if ((*error = file_system_.InspectFollowing(link_, &file)) != 0) return false;
    if (file.kind == FileKind::kMissing) {
      *error = ENOENT;
      return false;
    }
    if ((*error = file_system_.MayWrite(link_)) != 0) return false;
    return PreflightInPlace(file, false, error);
  }
  FileInfo target;
  if ((*error = file_system_.Inspect(final_path_, &target)) != 0) return false;
  switch (target.kind) {
    case FileKind::kDirectory:
    case FileKind::kBlockDevice:
      return PreflightInPlace(target, false, error);
    case FileKind::kOther: {
      // A character device or a FIFO cannot be replaced by renaming: it is
      // written. A FIFO planted in a shared folder by someone else is
      // refused as the kernel refuses opening it to create.
      FileInfo folder;
      if ((*error = file_system_.Inspect(FolderOf(final_path_), &folder)) != 0) return false;
      if (target.fifo && Shared(folder, rules_.protected_fifos) && target.uid != rules_.uid &&
          target.uid != folder.uid) {
        *error = EACCES;
        return false;
      }
      if ((*error = file_system_.MayWrite(final_path_)) != 0) return false;
      way_ = Way::kInPlace;
      return PreflightInPlace(target, false, error);
    }
    case FileKind::kRegular:
      return PreflightReplace(target, error);
    case FileKind::kSymlink:  // not reached: links were followed
    case FileKind::kMissing:
      break;
  }
  return PreflightFolder(error) && FitsTheSizeLimit(at_least_, error);
}

// A target written where it is: no directory, no block device (it keeps
// its size: a shorter output would leave the old records after it), no
// source of the run (it would be overwritten while it is read).
bool OutputFile::PreflightInPlace(const FileInfo& file, bool appends, int* error) {
  if (file.kind == FileKind::kDirectory) {
    *error = EISDIR;
    return false;
  }
  if (file.kind == FileKind::kBlockDevice) {
    *error = kErrorBlockDevice;
    return false;
  }
  if (file.kind != FileKind::kRegular) return true;
  for (const Protected& source : sources_) {
    if (SameFile(file, source.as_read)) {
      *error = kErrorWrittenInPlace;
      return false;
    }
  }
  // Appended to, the file's own bytes count toward the limit too.
  if (appends) size_before_ = file.size;
  return FitsTheSizeLimit(size_before_ + at_least_, error);
}

// A regular file is replaced by renaming a temporary over it. Each refusal
// is the kernel's own, at the step of the run that would meet it.
bool OutputFile::PreflightReplace(const FileInfo& target, int* error) {
  // A file that may not be written is refused, although renaming over it
  // might be allowed: a write-protected record file stays protected. Only
  // permission is asked; the file is not opened.
  if ((*error = file_system_.MayWrite(final_path_)) != 0) return false;
  if (!NotAConsole(target, target_, error)) return false;
  FileInfo folder;
  if ((*error = file_system_.Inspect(FolderOf(final_path_), &folder)) != 0) return false;
  const bool someone_elses = target.uid != rules_.uid && target.uid != folder.uid;
  // Writing a file planted in a shared folder by someone else: refused as
  // the kernel refuses opening it to create.
  if (someone_elses && Shared(folder, rules_.protected_regular)) {
    *error = EACCES;
    return false;
  }
  // Renaming over another's file in a sticky folder: the kernel's own rule.
  if ((folder.mode & kSticky) != 0 && target.uid != rules_.uid && folder.uid != rules_.uid &&
      !rules_.owner_override) {
    *error = EPERM;
    return false;
  }
  if (target.immutable || target.append_only) {
    *error = EPERM;
    return false;
  }
  // A file mounted over its name is busy: no rename takes its place.
  if (target.mount_point) {
    *error = EBUSY;
    return false;
  }
  for (const Protected& source : sources_) {
    if (source.path == target_ || SameFile(source.as_read, target)) {
      replaced_source_ = source;
      untouched_ = untouched_ || (same_bytes_as_ == source.path &&
                                  SameFileUnchanged(target, source.as_read));
    }
  }
  target_info_ = target;
  // Left as it is, the target needs no folder; one that may grow after all
  // is checked when its temporary is made. Its backup's name is checked
  // here, as it would be made at the rename.
  if (untouched_) return !more_may_follow_ || PreflightBackup(error);
  return ReplaceableFolder(error) && FitsTheSizeLimit(at_least_, error) &&
         PreflightBackup(error);
}

// The backup's name: the target's with the simple suffix, or with ".~N~",
// N past the highest numbered backup of the target in its folder.
// `*number` is N, or 0 for a simple backup. A folder that cannot be read
// is named in the failure.
bool OutputFile::BackupName(std::string* name, std::uint64_t* number, int* error) {
  BackupControl control = backup_.control;
  *number = 0;
  if (control != BackupControl::kSimple) {
    std::vector<std::string> names;
    if ((*error = file_system_.ListFolder(DirectoryOf(final_path_), &names)) != 0) {
      folder_refused_ = true;
      return false;
    }
    const std::uint64_t highest = HighestBackupNumber(names, BaseOf(final_path_));
    if (control == BackupControl::kExisting)
      control = highest > 0 ? BackupControl::kNumbered : BackupControl::kSimple;
    if (control == BackupControl::kNumbered) {
      if (highest == UINT64_MAX) {
        *error = EOVERFLOW;
        *name = final_path_ + ".~" + std::to_string(highest) + "~";
        backup_refused_ = *name;
        return false;
      }
      *number = highest + 1;
    }
  }
  *name = *number == 0 ? final_path_ + backup_.suffix
                       : final_path_ + ".~" + std::to_string(*number) + "~";
  return true;
}

// What a check can know of the backup: its folder takes new names (checked
// for the temporary), and its name is no folder, which a backup could not
// replace.
bool OutputFile::PreflightBackup(int* error) {
  if (backup_.control == BackupControl::kNone) return true;
  std::string name;
  std::uint64_t number = 0;
  if (!BackupName(&name, &number, error)) return false;
  FileInfo there;
  if ((*error = file_system_.Inspect(name, &there)) == 0 && there.kind == FileKind::kDirectory)
    *error = EISDIR;
  if (*error == 0) return true;
  backup_refused_ = name;
  return false;
}

// Gives the old file its backup name, then syncs the folder, so that the
// name is there for good before the target's name moves to the new file.
// A numbered backup never replaces another: a number taken meanwhile is
// passed over. A simple backup replaces the one before it in one step.
bool OutputFile::MakeBackup(int* error) {
  if (backup_.control == BackupControl::kNone || target_info_.kind != FileKind::kRegular)
    return true;
  std::string name;
  std::uint64_t number = 0;
  if (!BackupName(&name, &number, error)) return false;
  while ((*error = file_system_.LinkAs(final_path_, name, number == 0)) == EEXIST &&
         number != 0 && number < UINT64_MAX)
    name = final_path_ + ".~" + std::to_string(++number) + "~";
  if (*error == 0) *error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(final_path_)));
  if (*error == 0) return true;
  backup_refused_ = name;
  return false;
}

// The folder of a file that is there and may be written: when it refuses
// the temporary (no permission, a read-only or immutable folder), the
// failure names the folder, which is the problem.
bool OutputFile::ReplaceableFolder(int* error) {
  if (PreflightFolder(error)) return true;
  folder_refused_ = *error == EACCES || *error == EPERM || *error == EROFS;
  return false;
}

// The folder must take the temporary and let it be renamed, and later
// removed should the run fail.
bool OutputFile::PreflightFolder(int* error) {
  if ((*error = file_system_.MayCreateIn(DirectoryOf(final_path_))) != 0) return false;
  FileInfo folder;
  if ((*error = file_system_.Inspect(FolderOf(final_path_), &folder)) != 0) return false;
  if (folder.holds_no_files) {
    *error = EACCES;
    return false;
  }
  if (folder.immutable || folder.append_only) {
    *error = EPERM;
    return false;
  }
  return true;
}

// A file of the run that is also where the report goes would get the report
// written into it, or the file replaced under the report.
bool OutputFile::NotAConsole(const FileInfo& file, const std::string& path, int* error) {
  if (file.kind != FileKind::kRegular) return true;
  for (const int stream : {1, 2}) {
    DescriptorInfo console;
    if (file_system_.InspectDescriptor(stream, &console) != 0) continue;
    if (console.file.kind == FileKind::kRegular && SameFile(console.file, file)) {
      *error = stream == 1 ? kErrorIsStandardOutput : kErrorIsStandardError;
      console_file_ = path;
      return false;
    }
  }
  return true;
}

bool OutputFile::FitsTheSizeLimit(std::uint64_t bytes, int* error) const {
  if (bytes <= rules_.file_size_limit) return true;
  *error = EFBIG;
  return false;
}

bool OutputFile::OpenTarget(int* error) {
  FileHandle handle = -1;
  switch (way_) {
    case Way::kDescriptor:
      // Written through, as a device is: it has no name to replace.
      *error = file_system_.OpenDescriptor(descriptor_, &handle);
      break;
    case Way::kKernelLink:
      *error = file_system_.OpenForWriting(link_, &handle);
      break;
    case Way::kInPlace:
      *error = file_system_.OpenForWriting(final_path_, &handle);
      break;
    case Way::kReplace:
      return CreateTemporary(target_info_, error);
  }
  if (*error != 0) return false;
  direct_ = OpenFile(file_system_, handle);
  return true;
}

// The file the records go to.
FileHandle OutputFile::Written() const {
  return temporary_.exists() ? temporary_.file() : direct_.get();
}

bool OutputFile::CreateTemporary(const FileInfo& target, int* error) {
  if (check_only_) return PreflightFolder(error);
  // The temporary is named after the target, cut short enough that a
  // target whose name is as long as the file system allows still gets one.
  const bool replacing = target.kind == FileKind::kRegular;
  // A file that replaces another starts readable by its creator alone: the
  // target's own owner and mode, which may be stricter than the umask's,
  // are in place before any record is written. A new file gets the umask's.
  if ((*error = temporary_.Create(final_path_, replacing ? 0600 : 0666)) != 0) return false;
  if (!replacing) return true;
  // The replaced source is watched from here to the rename: another
  // process that opens it for writing meanwhile is noticed, whatever the
  // clock of its file system.
  FileHandle watched = -1;
  if (replaced_source_ && file_system_.OpenWatched(final_path_, &watched, &watched_as_) == 0) {
    OpenFile watch(file_system_, watched);
    // Another file in the target's place now is not the one read: it is
    // closed here, and the check before the rename finds the change.
    watching_ = SameFile(watched_as_, target);
    if (watching_) watch_ = std::move(watch);
  }
  return KeepOwnerAndMode(target, error);
}

// The temporary takes the target's owner, group, attributes and mode. What
// cannot be kept must let no one in whom the old file kept out: without
// its group, the group's bits are cut to those of all others; without its
// owner or group, the matching set-id bit goes.
bool OutputFile::KeepOwnerAndMode(const FileInfo& target, int* error) {
  bool owner_kept = false;
  bool group_kept = false;
  // Owner first: changing it may clear set-id bits that the mode restores.
  if ((*error = file_system_.SetOwner(temporary_.file(), target.uid, target.gid, &owner_kept,
                                      &group_kept)) != 0 ||
      (*error = file_system_.CopyAttributes(final_path_, temporary_.file())) != 0)
    return false;
  unsigned mode = target.mode;
  if (!group_kept) mode = (mode & ~0070u & ~kSetGroup) | (mode & ((mode & 07u) << 3));
  if (!owner_kept) mode &= ~kSetUser;
  return (*error = file_system_.SetMode(temporary_.file(), mode)) == 0;
}

void OutputFile::Append(const unsigned char* data, std::size_t size) {
  appended_ += size;
  if (check_only_ || (untouched_ && !more_may_follow_)) return;
  // Records that follow each other in the source's buffer go out as one
  // piece.
  if (!pending_.empty() && pending_.back().data + pending_.back().size == data)
    pending_.back().size += size;
  else
    pending_.push_back({data, size});
}

bool OutputFile::Flush(Failure* failure) {
  int error = 0;
  if (!WritePending(&error)) return Failed(Step::kWriteOutput, error, failure);
  return true;
}

bool OutputFile::WritePending(int* error) {
  if (untouched_) {
    // The target holds these bytes already; those that may follow them
    // stay pending where they lie.
    if (appended_ <= target_info_.size) return true;
    // Bytes beyond the target's own: it is replaced after all.
    untouched_ = false;
    if (!CreateTemporary(target_info_, error)) return false;
  }
  // Past the file-size limit the write would fail half-way: it fails
  // before, as a check foresees it.
  if (!FitsTheSizeLimit(size_before_ + appended_, error)) return false;
  if (check_only_ || pending_.empty()) return true;
  *error = file_system_.Write(Written(), pending_.data(), pending_.size());
  for (const Piece& piece : pending_) written_ += piece.size;
  pending_.clear();
  if (*error != 0) return false;
  if (temporary_.exists() && written_ - written_back_ >= kWritebackStep) {
    file_system_.StartWriteback(temporary_.file(), written_back_, written_ - written_back_);
    written_back_ = written_;
  }
  return true;
}

bool OutputFile::WriteSyncAndRename(int* error) {
  if (!WritePending(error)) return false;
  if (untouched_) {
    // Left as it is only if every byte of it was kept, and no one wrote it
    // since it was read.
    if (appended_ != target_info_.size || !NoWriterMeanwhile()) {
      *error = kErrorSourceChanged;
      return false;
    }
    return StillTheSourceRead(error);
  }
  // A check ends where the real run would rename: the source it replaces
  // must still be as it was read.
  if (check_only_) return StillTheSourceRead(error);
  if (!temporary_.exists()) {
    // Written in place: a regular file behind a descriptor ends where the
    // records end. Its close is checked: a write the system held back may
    // fail only there.
    if ((*error = file_system_.CutAtOffset(direct_.get())) != 0) return false;
    return (*error = direct_.Close()) == 0;
  }
  if ((*error = file_system_.Sync(temporary_.file())) != 0) return false;
  // Closed before the rename, and the close checked: a file that did not
  // close well never takes the target's name.
  if ((*error = temporary_.CloseFile()) != 0) return false;
  if (!StillTheSourceRead(error)) return false;
  if (!MakeBackup(error)) return false;
  if ((*error = temporary_.Keep(final_path_)) != 0) return false;
  if ((*error = file_system_.SyncDirectory(FolderToOpen(DirectoryOf(final_path_)))) != 0)
    return false;
  // A writer that came between the last look and the rename wrote to the
  // file now replaced: the new bytes stand, and the run says what was lost.
  if (!NoWriterMeanwhile()) {
    *error = kErrorChangedWhileReplaced;
    return false;
  }
  return true;
}

// Whether no other process opened a source the output replaces for writing
// since it was read, as far as the system tells.
bool OutputFile::NoWriterMeanwhile() const {
  if (!replaced_source_) return true;
  if (replaced_source_->opened_for_writing && replaced_source_->opened_for_writing()) return false;
  return !(watching_ && file_system_.OpenedForWriting(watch_.get()));
}

// Whether the source the output replaces is still the file that was read,
// as it was read, and the target still what the temporary took after. A
// record another process added meanwhile would be lost by the rename.
bool OutputFile::StillTheSourceRead(int* error) {
  if (target_info_.kind != FileKind::kRegular) return true;
  FileInfo now;
  if ((*error = file_system_.Inspect(final_path_, &now)) != 0) return false;
  const bool same_target = now.kind == FileKind::kRegular && SameFileUnchanged(now, target_info_);
  const bool same_source = !replaced_source_ || SameFileUnchanged(now, replaced_source_->as_read);
  if (!same_target || !same_source || !NoWriterMeanwhile()) {
    *error = kErrorSourceChanged;
    return false;
  }
  return true;
}

bool OutputFile::Commit(Failure* failure) {
  int error = 0;
  if (!WriteSyncAndRename(&error)) return Failed(Step::kWriteOutput, error, failure);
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

bool OutputFile::Failed(Step step, int error, Failure* failure) {
  failure->step = step;
  if (error == kErrorIsStandardOutput || error == kErrorIsStandardError)
    failure->path = console_file_;
  else if (!backup_refused_.empty())
    failure->path = backup_refused_;
  else if (folder_refused_)
    failure->path = FolderName(final_path_);
  else
    failure->path = target_;
  failure->error = error;
  return false;
}

}  // namespace quelmix
