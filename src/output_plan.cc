// SPDX-License-Identifier: MIT
#include "output_plan.h"

#include <cerrno>

#include "path.h"
#include "plan.h"

namespace quelmix {
namespace {

constexpr unsigned kSticky = 01000;

// A folder in which the kernel guards files and links against those who
// share it: sticky, and writable by all (or, at `level` 2, by its group).
bool Shared(const FileInfo& folder, int level) {
  if ((folder.mode & kSticky) == 0 || level == 0) return false;
  return (folder.mode & 0002) != 0 || (level >= 2 && (folder.mode & 0020) != 0);
}

// The folder a path's last name lies in, as Inspect() takes it.
std::string FolderOf(const std::string& path) { return DirectoryOf(path) + "."; }

// Whether the user may rename over, or remove, `file` in `folder`: in a
// sticky folder only the file's owner, the folder's, or a user who may act
// as any owner may (the kernel's own rule).
bool MayReplaceIn(const FileInfo& folder, const FileInfo& file, const HostRules& rules) {
  return (folder.mode & kSticky) == 0 || file.uid == rules.uid || folder.uid == rules.uid ||
         rules.owner_override;
}

// Everything that can be known about the target without writing. Each step
// fills in its part of the plan, or returns the refusal it meets.
class Planner {
 public:
  Planner(FileSystem& file_system, const std::string& target, const OutputPlan& decided,
          OutputTarget* planned)
      : file_system_(file_system), target_(target), decided_(decided), planned_(*planned) {}

  OutputError Plan();
  /// The replacement of a target that was to be left as it is.
  OutputError PlanTheReplacementAfterAll();

 private:
  OutputError PlanTheReplacement();
  int FollowTheLinks();
  int PlanDescriptor();
  int PlanKernelLink();
  OutputError PlanNamed();
  int PlanDeviceOrFifo(const FileInfo& target);
  int PlanWriteThrough(const FileInfo& file, bool appends);
  OutputError PlanReplace(const FileInfo& target);
  OutputError ReplaceableFolder();
  OutputError PlanBackup();

  FileSystem& file_system_;
  const std::string& target_;
  const OutputPlan& decided_;
  OutputTarget& planned_;
  HostRules rules_;
};

OutputError Planner::Plan() {
  // An empty name names no file; a temporary made beside it would only fail
  // to be renamed at the end, after the whole report.
  if (target_.empty()) return ENOENT;
  file_system_.ReadHostRules(&rules_);
  planned_.size_limit = rules_.file_size_limit;
  if (int error = FollowTheLinks()) return error;
  if (planned_.descriptor >= 0) return PlanDescriptor();
  // Only a kernel link is written through by now.
  if (planned_.reach == Reach::kWriteThrough) return PlanKernelLink();
  return PlanNamed();
}

// Follows the target's links as the kernel would; a kernel link is written
// through the descriptor it stands for, or opened by the kernel.
int Planner::FollowTheLinks() {
  LinkWalk walk;
  if (int error = FollowLinks(file_system_, rules_, target_, &walk)) return error;
  planned_.final_path = walk.final_path;
  planned_.descriptor = walk.descriptor;
  if (walk.descriptor >= 0 || walk.kernel_link) planned_.reach = Reach::kWriteThrough;
  return 0;
}

int Planner::PlanDescriptor() {
  DescriptorInfo descriptor;
  if (int error = file_system_.InspectDescriptor(planned_.descriptor, &descriptor)) return error;
  // A descriptor open for reading only fails every write.
  if (!descriptor.writable) return EBADF;
  return PlanWriteThrough(descriptor.file, descriptor.appends);
}

// What a kernel link stands for is opened through the link itself (the
// final path), by the kernel.
int Planner::PlanKernelLink() {
  FileInfo file;
  if (int error = file_system_.Inspect(planned_.final_path, Links::kFollowed, &file)) return error;
  if (file.kind == FileKind::kMissing) return ENOENT;
  if (int error = file_system_.MayWrite(planned_.final_path)) return error;
  return PlanWriteThrough(file, false);
}

// A target reached by its name, links followed.
OutputError Planner::PlanNamed() {
  FileInfo target;
  if (int error = file_system_.Inspect(planned_.final_path, Links::kNotFollowed, &target))
    return error;
  switch (target.kind) {
    case FileKind::kDirectory:
    case FileKind::kBlockDevice:
      return PlanWriteThrough(target, false);
    case FileKind::kOther:
      return PlanDeviceOrFifo(target);
    case FileKind::kRegular:
      return PlanReplace(target);
    case FileKind::kSymlink:  // not reached: links were followed
    case FileKind::kMissing:
      break;
  }
  return FolderTakesATemporary(file_system_, planned_.final_path);
}

// A character device or a FIFO cannot be replaced by renaming: it is
// written. A FIFO planted in a shared folder by someone else is refused as
// the kernel refuses opening it to create.
int Planner::PlanDeviceOrFifo(const FileInfo& target) {
  FileInfo folder;
  if (int error = file_system_.Inspect(FolderOf(planned_.final_path), Links::kNotFollowed, &folder))
    return error;
  if (target.fifo && Shared(folder, rules_.protected_fifos) && target.uid != rules_.uid &&
      target.uid != folder.uid)
    return EACCES;
  if (int error = file_system_.MayWrite(planned_.final_path)) return error;
  planned_.reach = Reach::kWriteThrough;
  return PlanWriteThrough(target, false);
}

// A target written where it is: no directory, no block device (it keeps
// its size: a shorter output would leave the old records after it), no
// source of the run (it would be overwritten while it is read).
int Planner::PlanWriteThrough(const FileInfo& file, bool appends) {
  if (file.kind == FileKind::kDirectory) return EISDIR;
  if (file.kind == FileKind::kBlockDevice) return kErrorBlockDevice;
  if (file.kind != FileKind::kRegular) return 0;
  for (const ProtectedSource& source : decided_.sources)
    if (SameFileAs(file, source.as_read)) return kErrorWrittenInPlace;
  // Appended to, the file's own bytes count toward the limit too.
  if (appends) planned_.size_before = file.size;
  return FitsTheSizeLimit(planned_, planned_.size_before);
}

// A regular file is replaced by renaming a temporary over it. Each refusal
// is the kernel's own, at the step of the run that would meet it.
OutputError Planner::PlanReplace(const FileInfo& target) {
  // A file that may not be written is refused, although renaming over it
  // might be allowed: a write-protected record file stays protected. Only
  // permission is asked; the file is not opened.
  if (int error = file_system_.MayWrite(planned_.final_path)) return error;
  FileInfo folder;
  if (int error = file_system_.Inspect(FolderOf(planned_.final_path), Links::kNotFollowed, &folder))
    return error;
  const bool someone_elses = target.uid != rules_.uid && target.uid != folder.uid;
  // Writing a file planted in a shared folder by someone else: refused as
  // the kernel refuses opening it to create.
  if (someone_elses && Shared(folder, rules_.protected_regular)) return EACCES;
  // Renaming over another's file in a sticky folder: the kernel's own rule.
  if (!MayReplaceIn(folder, target, rules_)) return EPERM;
  if (target.immutable || target.append_only) return EPERM;
  // A file mounted over its name is busy: no rename takes its place.
  if (target.mount_point) return EBUSY;
  bool untouched = false;
  for (const ProtectedSource& source : decided_.sources) {
    if (source.path == target_ || SameFileAs(source.as_read, target)) {
      planned_.replaced_source = source;
      untouched = untouched ||
                  (!decided_.starts_with.empty() && source.path == decided_.starts_with &&
                   SameFileUnchanged(target, source.as_read));
    }
  }
  planned_.file = target;
  if (untouched) {
    // Left as it is, the target needs no folder and no backup: those of a
    // replacement after all are looked at when it comes.
    planned_.reach = Reach::kUntouched;
    planned_.own_bytes = decided_.starts_with_file;
    return {};
  }
  if (int error = NoWriterSinceTheStart(planned_)) return error;
  return PlanTheReplacement();
}

OutputError Planner::PlanTheReplacement() {
  if (OutputError refused = ReplaceableFolder()) return refused;
  return PlanBackup();
}

OutputError Planner::PlanTheReplacementAfterAll() {
  file_system_.ReadHostRules(&rules_);
  return PlanTheReplacement();
}

// The folder of a file that is there and may be written: when it refuses
// the temporary (no permission, a read-only or immutable folder), the
// failure names the folder, which is the problem.
OutputError Planner::ReplaceableFolder() {
  const int error = FolderTakesATemporary(file_system_, planned_.final_path);
  if (error == EACCES || error == EPERM || error == EROFS)
    return {error, FolderName(planned_.final_path)};
  return error;
}

// The backup's name, as ChooseBackupName() gives it, and what a check can
// know of it: its folder takes new names (checked for the temporary), and
// it is no folder, which a backup could not replace.
OutputError Planner::PlanBackup() {
  if (decided_.backup.control == BackupControl::kNone) return {};
  std::string name;
  std::string number;
  std::string folder_failing;
  if (int error = ChooseBackupName(file_system_, decided_.backup, planned_.final_path, &name,
                                   &number, &folder_failing))
    return {error, folder_failing};
  FileInfo there;
  int error = file_system_.Inspect(name, Links::kNotFollowed, &there);
  if (error == 0 && there.kind == FileKind::kDirectory) error = EISDIR;
  // A simple backup replaces the one before it as a rename does: not one
  // that may be neither renamed over nor removed, nor another user's in a
  // sticky folder (the kernel's own rule).
  if (error == 0 && number.empty() && there.kind != FileKind::kMissing) {
    FileInfo folder;
    error = file_system_.Inspect(FolderOf(name), Links::kNotFollowed, &folder);
    if (error == 0 && (there.immutable || there.append_only)) error = EPERM;
    if (error == 0 && !MayReplaceIn(folder, there, rules_)) error = EPERM;
  }
  if (error != 0) return {error, name};
  planned_.backup = {std::move(name), std::move(number)};
  return {};
}

}  // namespace

bool PlanOutput(FileSystem& file_system, const std::string& target, const OutputPlan& decided,
                OutputTarget* planned, Failure* failure) {
  *planned = OutputTarget();
  const OutputError refused = Planner(file_system, target, decided, planned).Plan();
  if (!refused) return true;
  return Fail(Failure::PrepareOutput(refused.path.empty() ? target : refused.path, refused.error),
              failure);
}

OutputError PlanTheReplacement(FileSystem& file_system, const BackupPlan& backup,
                               OutputTarget* planned) {
  OutputPlan decided;
  decided.backup = backup;
  return Planner(file_system, planned->final_path, decided, planned).PlanTheReplacementAfterAll();
}

int FolderTakesATemporary(FileSystem& file_system, const std::string& final_path) {
  if (int error = file_system.MayCreateIn(DirectoryOf(final_path))) return error;
  FileInfo folder;
  if (int error = file_system.Inspect(FolderOf(final_path), Links::kNotFollowed, &folder))
    return error;
  if (folder.holds_no_files) return EACCES;
  if (folder.immutable || folder.append_only) return EPERM;
  return 0;
}

bool NoWriterMeanwhile(FileSystem& file_system, const OutputTarget& target, const OpenFile* watch) {
  if (!target.replaced_source) return true;
  const ProtectedSource& source = *target.replaced_source;
  if (source.opened_for_writing && source.opened_for_writing()) return false;
  return !(watch && watch->is_open() && file_system.OpenedForWriting(watch->get()));
}

int StillAsPlanned(FileSystem& file_system, const OutputTarget& target, const OpenFile* watch) {
  if (target.file.kind != FileKind::kRegular) return 0;
  FileInfo now;
  if (int error = file_system.Inspect(target.final_path, Links::kNotFollowed, &now)) return error;
  const bool same_target = now.kind == FileKind::kRegular && SameFileUnchanged(now, target.file);
  const bool same_source = !target.replaced_source ||
                           SameFileUnchanged(now, target.replaced_source->as_read);
  if (!same_target || !same_source || !NoWriterMeanwhile(file_system, target, watch))
    return kErrorSourceChanged;
  return 0;
}

bool SameFileUnchangedBut(const FileInfo& a, const FileInfo& b) {
  FileInfo same_change = a;
  same_change.changed_ns = b.changed_ns;
  return SameFileUnchanged(same_change, b);
}

}  // namespace quelmix
