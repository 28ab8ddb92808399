// SPDX-License-Identifier: MIT
#include "output_plan.h"

#include <cerrno>

#include "path.h"
#include "plan.h"

namespace quelmix {
namespace {

constexpr unsigned kSticky = 01000;

// The folder a path's last name lies in, as Inspect() takes it.
std::string FolderOf(const std::string& path) { return DirectoryOf(path) + "."; }

// The tool's own rule for a sticky folder that others may write (/tmp): a
// file there owned by neither the user nor the folder's owner is not
// written or replaced, whoever runs the tool. The kernel applies no such
// rule to a rename, and root would otherwise hand its records to whoever
// planted the file (the planted file's owner keeps access to the name).
bool PlantedInASharedFolder(const FileInfo& folder, const FileInfo& file, std::uint64_t uid) {
  if ((folder.mode & kSticky) == 0 || (folder.mode & 0022) == 0) return false;
  return file.uid != uid && file.uid != folder.uid;
}

// Everything that can be known about the target without writing. Each step
// fills in its part of the plan, or returns the refusal it meets.
class Planner {
 public:
  Planner(FileSystem& file_system, const NamedFile& target, const OutputPlan& decided,
          OutputTarget* planned)
      : file_system_(file_system),
        named_(target),
        target_(target.path),
        decided_(decided),
        planned_(*planned) {}

  OutputError Plan();
  /// What replacing the target needs: its folder and its backup's name; for
  /// a target that was to be left as it is, when it is replaced after all.
  OutputError PlanTheReplacement();

 private:
  int PlanDescriptor();
  int PlanKernelLink(const FileInfo& file);
  OutputError PlanNamed();
  int PlanDeviceOrFifo(const FileInfo& target);
  int PlanWriteThrough(const FileInfo& file, bool appends);
  OutputError PlanReplace(const FileInfo& target);
  OutputError ReplaceableFolder();
  OutputError PlanBackup();

  FileSystem& file_system_;
  const NamedFile& named_;
  const std::string& target_;
  const OutputPlan& decided_;
  OutputTarget& planned_;
  Process process_;
};

OutputError Planner::Plan() {
  // An empty name names no file; a temporary made beside it would only fail
  // to be renamed at the end, after the whole report.
  if (target_.empty()) return ENOENT;
  file_system_.DescribeProcess(&process_);
  planned_.size_limit = process_.file_size_limit;
  planned_.uid = process_.uid;
  // Where the target's links lead, as the run's plan walked them once; a
  // path that names one of the process's own descriptors is written
  // through it.
  planned_.final_path = named_.walk.final_path;
  planned_.descriptor = named_.walk.descriptor;
  planned_.folder = named_.folder;
  if (planned_.descriptor >= 0) {
    planned_.reach = Reach::kWriteThrough;
    return PlanDescriptor();
  }
  return PlanNamed();
}

int Planner::PlanDescriptor() {
  DescriptorInfo descriptor;
  if (int error = file_system_.InspectDescriptor(planned_.descriptor, &descriptor)) return error;
  // A descriptor open for reading only fails every write.
  if (!descriptor.writable) return EBADF;
  return PlanWriteThrough(descriptor.file, descriptor.appends);
}

// A link whose text is no path (another process's descriptor of a pipe,
// read as "pipe:[N]") leads nowhere by its text, but the kernel opens what
// it stands for: what is no regular file is written through the link as
// the kernel follows it.
int Planner::PlanKernelLink(const FileInfo& file) {
  planned_.final_path = target_;
  if (int error = file_system_.MayWrite(target_, Writing::kFile)) return error;
  planned_.reach = Reach::kWriteThrough;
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
  FileInfo followed;
  if (int error = file_system_.Inspect(target_, Links::kFollowed, &followed)) return error;
  if (followed.kind != FileKind::kMissing && followed.kind != FileKind::kRegular)
    return PlanKernelLink(followed);
  return FolderTakesATemporary(file_system_, planned_.final_path);
}

// A character device or a FIFO cannot be replaced by renaming: it is
// written, unless someone else planted it in a shared folder.
int Planner::PlanDeviceOrFifo(const FileInfo& target) {
  FileInfo folder;
  if (int error = file_system_.Inspect(FolderOf(planned_.final_path), Links::kNotFollowed, &folder))
    return error;
  if (PlantedInASharedFolder(folder, target, process_.uid)) return EACCES;
  if (int error = file_system_.MayWrite(planned_.final_path, Writing::kFile)) return error;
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

// A regular file is replaced by renaming a temporary over it. What the
// kernel would refuse is asked of the kernel where it can be without a
// write; the rest the run meets at its own step.
OutputError Planner::PlanReplace(const FileInfo& target) {
  // A file that may not be written is refused, although renaming over it
  // might be allowed: a write-protected record file stays protected. Only
  // permission is asked; the file is not opened.
  if (int error = file_system_.MayWrite(planned_.final_path, Writing::kFile)) return error;
  FileInfo folder;
  if (int error = file_system_.Inspect(FolderOf(planned_.final_path), Links::kNotFollowed, &folder))
    return error;
  if (PlantedInASharedFolder(folder, target, process_.uid)) return EACCES;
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
  return PlanTheReplacement();
}

OutputError Planner::PlanTheReplacement() {
  if (OutputError refused = ReplaceableFolder()) return refused;
  return PlanBackup();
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
  const PlannedBackup& backup = named_.backup;
  if (backup.name.empty()) return {};
  FileInfo there;
  int error = file_system_.Inspect(backup.name, Links::kNotFollowed, &there);
  // A simple backup replaces the one before it as a rename does; a folder
  // there cannot be replaced so. What else the kernel refuses at that
  // rename, the run meets there.
  if (error == 0 && there.kind == FileKind::kDirectory) error = EISDIR;
  if (error != 0) return {error, backup.name};
  planned_.backup = backup;
  return {};
}

}  // namespace

bool PlanOutput(FileSystem& file_system, const OutputPlan& decided, OutputTarget* planned,
                Failure* failure) {
  *planned = OutputTarget();
  const NamedFile& target = *decided.target;
  const OutputError refused = Planner(file_system, target, decided, planned).Plan();
  if (!refused) return true;
  return Fail(
      Failure::PrepareOutput(refused.path.empty() ? target.path : refused.path, refused.error),
      failure);
}

OutputError PlanTheReplacement(FileSystem& file_system, const NamedFile& target,
                               OutputTarget* planned) {
  OutputPlan decided;
  decided.target = &target;
  return Planner(file_system, target, decided, planned).PlanTheReplacement();
}

int FolderTakesATemporary(FileSystem& file_system, const std::string& final_path) {
  return file_system.MayWrite(DirectoryOf(final_path), Writing::kCreateIn);
}

int StillAsPlanned(FileSystem& file_system, const OutputTarget& target) {
  if (target.file.kind != FileKind::kRegular) return 0;
  FileInfo now;
  if (int error = file_system.Inspect(target.final_path, Links::kNotFollowed, &now)) return error;
  return StillThePlannedFile(target, now);
}

int StillThePlannedFile(const OutputTarget& target, const FileInfo& now) {
  const bool same_target = now.kind == FileKind::kRegular && SameFileUnchanged(now, target.file);
  const bool same_source = !target.replaced_source ||
                           SameFileUnchanged(now, target.replaced_source->as_read);
  return same_target && same_source ? 0 : kErrorSourceChanged;
}

}  // namespace quelmix
