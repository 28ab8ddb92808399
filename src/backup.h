// SPDX-License-Identifier: MIT
// Backups of a replaced file, named as the GNU file utilities name them: a
// simple backup adds a suffix ("~" by default) to the file's name, a
// numbered one adds ".~N~", N one more than the highest already there.

#ifndef QUELMIX_BACKUP_H_
#define QUELMIX_BACKUP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelmix {

/// Which backup a replacement keeps of the old file.
enum class BackupControl {
  kNone,      ///< none: the old file goes
  kSimple,    ///< always a simple backup
  kExisting,  ///< numbered where numbered backups exist already, else simple
  kNumbered,  ///< always a numbered backup
};

/// How the old file of a replaced target is kept.
struct BackupPlan {
  BackupControl control = BackupControl::kNone;
  std::string suffix = "~";  ///< of a simple backup
};

/// What a CONTROL word turned out to be.
enum class ControlWord { kFound, kInvalid, kAmbiguous };

/// Reads a CONTROL word (none, off, simple, never, existing, nil, numbered,
/// t): an exact word, or a prefix of words that all mean one control.
ControlWord ReadBackupControl(std::string_view word, BackupControl* control);

/// The suffix of a simple backup: `given` (an option's or the environment's,
/// null when neither), unless it is empty or holds a '/'; else "~".
std::string SimpleBackupSuffix(const char* given);

/// The numbered backup name of `path`: "<path>.~N~", N being `number`.
std::string NumberedBackupName(const std::string& path, std::uint64_t number);

/// The highest N of the names "<base>.~N~" among `names` (N digits, the
/// first of them not 0), or 0 when there is none.
std::uint64_t HighestBackupNumber(const std::vector<std::string>& names, std::string_view base);

}  // namespace quelmix

#endif  // QUELMIX_BACKUP_H_
