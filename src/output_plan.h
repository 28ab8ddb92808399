// SPDX-License-Identifier: MIT
// How a run's output reaches its target, decided once before a byte is
// written, the same way for a check and for a run: the writers then only
// carry it out. What the output replaces is what the run decided on; each
// writer makes sure of it, by the two rules below, before it ends.

#ifndef QUELMIX_OUTPUT_PLAN_H_
#define QUELMIX_OUTPUT_PLAN_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup.h"
#include "failure.h"
#include "file_system.h"
#include "plan.h"
#include "temporary_file.h"

namespace quelmix {

/// A source that an output may replace, as it was when it was read. Before
/// the output takes its place, one look makes sure the source is still that
/// file, unchanged. No source may be written in place.
struct ProtectedSource {
  std::string path;
  FileInfo as_read;
};

/// What a run decided for its output before opening it.
struct OutputPlan {
  /// The sources the output may replace.
  std::vector<ProtectedSource> sources;
  /// The protected source whose bytes, as read, the output begins with, or
  /// "", and that source's file, open for reading. If the target is that
  /// very file, unchanged, it is still probed for writing and then left as
  /// it is (nothing created, written or renamed; its inode and modification
  /// time stay) until the output parts from those bytes (UntouchedWriter):
  /// the temporary waits for that.
  std::string starts_with;
  FileHandle starts_with_file = -1;
  /// The target as the run's plan found it: where its links lead, and the
  /// name its backup takes (chosen once, by MakePlan()). A regular file the
  /// output replaces keeps its old file under that name: the very file,
  /// given the name by a hard link before the rename (a copy where the file
  /// system has no hard links), so that the target's name never stops
  /// naming a file. A target left as it is, a new file and a target written
  /// in place get none. A backup that cannot be made fails the output
  /// before the rename, naming the backup.
  const NamedFile* target = nullptr;
  /// Only a check of what it would do: it plans as the run plans, and
  /// fails as it would; nothing is created, written, renamed or removed.
  bool check = false;
  /// The folders listed so far in the run, shared by its outputs; null for
  /// none.
  FolderListings* listings = nullptr;
};

/// An error of the output, and the file it is about when that is not the
/// target: a folder that refuses the temporary, a backup that cannot be
/// made. The step that met it makes it a Failure.
struct OutputError {
  OutputError() = default;
  OutputError(int number) : error(number) {}  // NOLINT: an error of the target
  OutputError(int number, std::string about) : error(number), path(std::move(about)) {}
  explicit operator bool() const { return error != 0; }

  int error = 0;
  std::string path;  ///< "" for the target
};

/// How the output reaches its target.
enum class Reach {
  kReplace,       ///< through a temporary renamed over it (or made anew)
  kWriteThrough,  ///< written where it is: a device, a FIFO, a descriptor
  kUntouched,     ///< it holds the output's first bytes already, and stays
};

/// What the plan decided for one output.
struct OutputTarget {
  Reach reach = Reach::kReplace;
  std::string final_path;  ///< the target once its links are followed
  /// Written through this descriptor of the process's own, or -1 where the
  /// final path is opened.
  int descriptor = -1;
  /// The target as planned: kMissing for a new file. A replaced regular
  /// file must still be this file when the output takes its place.
  FileInfo file;
  /// The folder the target lies in, as the run's plan found it.
  FileInfo folder;
  /// The source the output replaces, if it replaces one.
  std::optional<ProtectedSource> replaced_source;
  /// Bytes a target appended to holds already.
  std::uint64_t size_before = 0;
  /// The largest file the user may write.
  std::uint64_t size_limit = UINT64_MAX;
  /// The user running the tool, who owns what it creates.
  std::uint64_t uid = 0;
  /// A target left as it is: the file read that holds its bytes, open for
  /// reading, whose bytes kept so far its replacement after all starts
  /// with; -1 otherwise.
  FileHandle own_bytes = -1;
  PlannedBackup backup;
};

/// Decides how the output reaches `decided.target` (as the run's plan
/// found it: its links walked, its backup's name chosen), and refuses,
/// with the error the kernel would give where it can be asked, every
/// target that could not be replaced or written. It only looks: a run
/// refused here has created and written nothing. The failure names the
/// target as typed, or what it names in its place (a folder, a backup).
bool PlanOutput(FileSystem& file_system, const OutputPlan& decided, OutputTarget* planned,
                Failure* failure);

/// What a target planned to be left as it is (kUntouched) needs when it is
/// to be replaced after all: a folder that takes the temporary, and the
/// backup's name that `target` was given, which it fills in. It only looks;
/// the error names what refuses (a folder, the backup), "" for the target.
OutputError PlanTheReplacement(FileSystem& file_system, const NamedFile& target,
                               OutputTarget* planned);

/// Past the file-size limit a write would fail half-way: it fails before,
/// as a check foresees it.
inline int FitsTheSizeLimit(const OutputTarget& target, std::uint64_t bytes) {
  return bytes <= target.size_limit ? 0 : EFBIG;
}

/// Whether the folder of `final_path` takes a temporary, lets it be renamed
/// and later removed should the run fail: 0, or the error it would meet, as
/// far as the kernel tells without a write.
int FolderTakesATemporary(FileSystem& file_system, const std::string& final_path);

/// Whether the source the output replaces is still the file that was read,
/// as it was read, and the target still the file planned: the one look
/// before the rename. A record another run added meanwhile would be lost.
int StillAsPlanned(FileSystem& file_system, const OutputTarget& target);

/// The same look, at `now`, the replaced file as found where the output
/// looks for it: 0, or kErrorSourceChanged.
int StillThePlannedFile(const OutputTarget& target, const FileInfo& now);

}  // namespace quelmix

#endif  // QUELMIX_OUTPUT_PLAN_H_
