// SPDX-License-Identifier: MIT
#include "plan.h"

#include <cerrno>
#include <optional>

#include "path.h"

namespace quelmix {
namespace {

// Bound on symbolic links followed, as the kernel's own.
constexpr int kMaxLinks = 40;

// A file that the report could be written into: a regular file, or a pipe
// or FIFO that a reader takes it from. A terminal or /dev/null shared by a
// file and a stream mixes nothing that anyone keeps.
bool HoldsWhatIsWritten(const FileInfo& file) {
  return file.kind == FileKind::kRegular || file.fifo;
}

// The standard output and error as the process has them; kMissing for one
// that is not open.
struct Streams {
  FileInfo output;
  FileInfo error;

  explicit Streams(FileSystem& file_system) {
    DescriptorInfo stream;
    if (file_system.InspectDescriptor(1, &stream) == 0) output = stream.file;
    if (file_system.InspectDescriptor(2, &stream) == 0) error = stream.file;
  }

  // 1 or 2 for the stream that `file` is, or 0.
  int Which(const NamedFile& file) const {
    if (file.walk.descriptor == 1 || file.walk.descriptor == 2) return file.walk.descriptor;
    if (!HoldsWhatIsWritten(file.file)) return 0;
    if (SameFileAs(file.file, output)) return 1;
    if (SameFileAs(file.file, error)) return 2;
    return 0;
  }
};

// Whether two paths are one spelling apart in ASCII letter case.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[k])) != lower(static_cast<unsigned char>(b[k])))
      return false;
  }
  return true;
}

int StreamError(int stream) { return stream == 1 ? kErrorIsStandardOutput : kErrorIsStandardError; }

// The standard streams against the files of the run. The merge's
// destination may be the standard output when it is written through it, as
// a pipe or a descriptor is: the report then goes to the standard error,
// which must not be that same file.
bool RefuseStreams(const Streams& streams, Role role, RunPlan* plan, Failure* failure) {
  for (std::size_t k = 0; k < plan->files.size(); ++k) {
    const NamedFile& file = plan->files[k];
    if (role == Role::kList && file.path == "-") continue;
    const int stream = streams.Which(file);
    if (stream == 0) continue;
    const bool destination = role == Role::kMerge && k == 2;
    const bool written_through = file.walk.descriptor >= 0 || file.file.kind != FileKind::kRegular;
    if (destination && written_through) {
      if (stream == 2) continue;  // the report stays on the standard output
      if (HoldsWhatIsWritten(streams.error) && SameFileAs(streams.error, streams.output))
        return Fail(Failure::PrepareOutput(file.path, kErrorIsStandardError), failure);
      plan->report_to_errors = true;
      continue;
    }
    return Fail(Failure::PrepareOutput(file.path, StreamError(stream)), failure);
  }
  return true;
}

// A file named again, by its spelling or as the same file under another
// name, is taken once.
void MarkNamedAgain(RunPlan* plan) {
  for (std::size_t k = 0; k < plan->files.size(); ++k) {
    NamedFile& file = plan->files[k];
    for (std::size_t j = 0; j < k && !file.again; ++j)
      file.again = plan->files[j].path == file.path || SameFileAs(plan->files[j].file, file.file);
  }
}

// Chooses, once, the name of the backup that replacing file `k` would make,
// which must replace no other file of the run, nor a standard stream: its
// records, or the report, would be in no file. A target that cannot be
// backed up fails later, at its own step, with its own message.
bool ChooseTheBackup(FileSystem& file_system, const BackupPlan& backup, const Streams& streams,
                     RunPlan* run, std::size_t k, Failure* failure) {
  const RunPlan& plan = *run;
  const NamedFile& target = plan.files[k];
  // Written through, or not there yet, a target keeps no backup; one
  // reached through the kernel is written where it is.
  const LinkWalk& walk = target.walk;
  if (walk.descriptor >= 0 || target.file.kind != FileKind::kRegular) return true;
  // The file's own name, its links followed, is what is backed up.
  const FileInfo& replaced = target.file;
  std::string name;
  std::string number;
  std::string folder;
  if (int error = ChooseBackupName(file_system, backup, walk.final_path, &name, &number, &folder))
    return Fail(Failure::PrepareOutput(folder, error), failure);
  FileInfo there;
  if (int error = file_system.Inspect(name, Links::kNotFollowed, &there))
    return Fail(Failure::PrepareOutput(name, error), failure);
  for (const NamedFile& other : plan.files) {
    // The target's own file under the backup's name loses nothing. A name
    // not there yet is still refused: the run would make it, and then read
    // or replace it at its own turn. On a file system blind to letter case
    // the backup's name finds a file of the run spelled in other letters,
    // which may not tell its identity alike under both spellings (exFAT
    // through FUSE): a name there that differs from a named file's only in
    // case is refused too.
    if (SameFileAs(other.file, replaced)) continue;
    if (other.path == name || SameFileAs(other.file, there) ||
        (there.kind != FileKind::kMissing && EqualIgnoringCase(other.path, name)))
      return Fail(Failure::PrepareOutput(name, kErrorNamedOnCommandLine), failure);
  }
  if (there.kind == FileKind::kRegular) {
    if (SameFileAs(there, streams.output))
      return Fail(Failure::PrepareOutput(name, kErrorIsStandardOutput), failure);
    if (SameFileAs(there, streams.error))
      return Fail(Failure::PrepareOutput(name, kErrorIsStandardError), failure);
  }
  run->files[k].backup = {std::move(name), std::move(number)};
  return true;
}

}  // namespace

int FollowLinks(FileSystem& file_system, const std::string& path, LinkWalk* walk) {
  walk->final_path = path;
  walk->descriptor = DescriptorNamed(path);
  if (walk->descriptor >= 0) return 0;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    FileInfo link;
    if (int error = file_system.Inspect(walk->final_path, Links::kNotFollowed, &link)) return error;
    if (link.kind != FileKind::kSymlink) return 0;
    std::string text;
    if (int error = file_system.ReadLink(walk->final_path, &text)) return error;
    walk->final_path = (!text.empty() && text[0] == '/') ? text
                                                         : DirectoryOf(walk->final_path) + text;
  }
  return ELOOP;
}

bool MakePlan(FileSystem& file_system, const std::vector<std::string>& paths, Role role,
              const BackupPlan& backup, RunPlan* plan, Failure* failure) {
  plan->role = role;
  plan->files.clear();
  for (std::size_t k = 0; k < paths.size(); ++k) {
    NamedFile file;
    file.path = paths[k];
    if (!(role == Role::kList && file.path == "-")) {
      // What cannot be looked at cannot be known safe: the run fails, as
      // reading or writing that file would.
      int error = file_system.Inspect(file.path, Links::kFollowed, &file.file);
      if (error == 0) error = FollowLinks(file_system, file.path, &file.walk);
      const bool replaced = role == Role::kClean || (role == Role::kMerge && k == 2);
      if (error == 0 && replaced && file.walk.descriptor < 0)
        error = file_system.Inspect(DirectoryOf(file.walk.final_path) + ".", Links::kFollowed,
                                    &file.folder);
      // A listing only reads: a file it cannot look at fails in its place.
      if (error != 0 && role == Role::kList) file.file = FileInfo{};
      if (error != 0 && role != Role::kList) {
        const bool written = role == Role::kMerge && k == 2;
        return Fail(written ? Failure::PrepareOutput(file.path, error)
                            : Failure::OpenSource(file.path, error),
                    failure);
      }
    }
    plan->files.push_back(std::move(file));
  }
  const Streams streams(file_system);
  if (!RefuseStreams(streams, role, plan, failure)) return false;
  if (role == Role::kClean) MarkNamedAgain(plan);
  if (role == Role::kList || backup.control == BackupControl::kNone) return true;
  for (std::size_t k = 0; k < plan->files.size(); ++k) {
    if (plan->files[k].again || (role == Role::kMerge && k != 2)) continue;
    if (!ChooseTheBackup(file_system, backup, streams, plan, k, failure)) return false;
  }
  return true;
}

int LockTheReplacedFile(FileSystem& file_system, const std::string& path,
                        const std::function<void()>& waiting, OpenFile* lock) {
  bool waited = false;
  const std::function<void()> once = [&] {
    if (!waited) waiting();
    waited = true;
  };
  int error = EAGAIN;
  while (error == EAGAIN) {
    FileHandle handle = -1;
    FileInfo locked;
    error = file_system.LockExclusive(path, once, &handle, &locked);
    if (error == 0) *lock = OpenFile(file_system, handle);
  }
  return error == kErrorLockHeld ? error : 0;
}

}  // namespace quelmix
