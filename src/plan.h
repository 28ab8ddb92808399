// SPDX-License-Identifier: MIT
// What a run knows of the files named on its command line before it reads or
// writes any of them: where each name leads, which are the standard streams,
// which are named twice, and which name a backup would replace. The run
// refuses here, before a byte is written, whatever would put a record of a
// named file in no file.

#ifndef QUELMIX_PLAN_H_
#define QUELMIX_PLAN_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "backup.h"
#include "failure.h"
#include "file_system.h"

namespace quelmix {

/// Where a path's symbolic links lead, followed one hop at a time as the
/// kernel follows them.
struct LinkWalk {
  std::string final_path;  ///< the path once every link is followed
  int descriptor = -1;     ///< the process's own descriptor it names (DescriptorNamed()), or -1
};

/// Follows the links of `path` one at a time, to find the name the output
/// replaces; more than 40 links is ELOOP. The kernel judges the links
/// themselves (a link planted in a shared sticky folder) when the plan first
/// looks at the path with links followed. A path that names one of the
/// process's own descriptors is no link to walk: it is that descriptor.
int FollowLinks(FileSystem& file_system, const std::string& path, LinkWalk* walk);

/// Whether two descriptions are of one file that is there.
inline bool SameFileAs(const FileInfo& a, const FileInfo& b) {
  return a.kind != FileKind::kMissing && b.kind != FileKind::kMissing && a.device == b.device &&
         a.inode == b.inode;
}

/// What a run does with the files named on its command line.
enum class Role {
  kList,   ///< each is read
  kClean,  ///< each is read and replaced by its valid records
  kMerge,  ///< the first two are read, the third written
};

/// A file named on the command line, as the run first found it.
struct NamedFile {
  std::string path;    ///< as typed
  FileInfo file;       ///< where the name leads, links followed; kMissing when nowhere
  LinkWalk walk;       ///< where its links lead
  bool again = false;  ///< names a file named before it: taken once, under its first name
  /// The name its backup takes, when the run replaces it and keeps one:
  /// chosen here once, for the check and the run.
  PlannedBackup backup;
  /// The folder its links lead into, as the walk found it, for a file the
  /// run may replace or create: the folder the output opens later must be
  /// this one, so that a folder swapped for a link meanwhile is not taken.
  FileInfo folder;
};

/// The files of a run, surveyed before any is read or written.
struct RunPlan {
  Role role = Role::kClean;
  std::vector<NamedFile> files;
  /// The merge's destination is the standard output: records go there, and
  /// the report goes to the standard error.
  bool report_to_errors = false;
};

/// Surveys `paths` for a run of `role` that keeps backups as `backup` says,
/// chooses the name of each target's backup, and refuses, naming the file: a standard stream that
/// is a file the run reads or replaces (the report would be written into it); a backup that would
/// replace another file named on the command line, or a standard stream. Under kList, "-" is the
/// standard input and is not looked at.
bool MakePlan(FileSystem& file_system, const std::vector<std::string>& paths, Role role,
              const BackupPlan& backup, RunPlan* plan, Failure* failure);

/// Takes the lock that runs of this tool share on the regular file at `path`
/// that a run replaces, and keeps it in `*lock` until the run has put its
/// output in place: a second run on the file waits for the first, then
/// reads the file as the first left it. After a second of waiting,
/// `waiting` is called once; after ten, the run gives up (kErrorLockHeld).
/// A name that no longer leads to the file locked (the run before replaced
/// it) is locked anew. Where no lock can be had (a file the user may not
/// read, a system without such locks) the run goes on without (0).
int LockTheReplacedFile(FileSystem& file_system, const std::string& path,
                        const std::function<void()>& waiting, OpenFile* lock);

}  // namespace quelmix

#endif  // QUELMIX_PLAN_H_
