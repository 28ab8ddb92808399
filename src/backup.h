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

#include "file_system.h"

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

/// The backup a replaced target keeps of its old file, its name chosen.
struct PlannedBackup {
  std::string name;    ///< "" when none is made
  std::string number;  ///< a numbered backup's digits; "" for a simple one
  /// A simple backup replaces the one before it; a numbered one never
  /// replaces another, and passes over a number taken meanwhile.
  bool replaces() const { return number.empty(); }
};

/// What a CONTROL word turned out to be.
enum class ControlWord { kFound, kInvalid, kAmbiguous };

/// Reads a CONTROL word (none, off, simple, never, existing, nil, numbered,
/// t): an exact word, or a prefix of words that all mean one control.
ControlWord ReadBackupControl(std::string_view word, BackupControl* control);

/// The suffix of a simple backup: `given` (an option's or the environment's,
/// null when neither), unless it is empty or holds a '/'; else "~".
std::string SimpleBackupSuffix(const char* given);

/// The numbered backup name of `path`: "<path>.~N~", N being the digits
/// `number`.
std::string NumberedBackupName(const std::string& path, std::string_view number);

/// The highest N of the names "<base>.~N~" among `names` (N digits, the
/// first of them not 0), as its digits, or "" when there is none. N may be
/// of any length: a planted name past every machine number is still only
/// one more number to count past.
std::string HighestBackupNumber(const std::vector<std::string>& names, std::string_view base);

/// The digits of one more than `number` ("" counts as 0).
std::string NextBackupNumber(std::string_view number);

/// The backup name that replacing the file at `final_path` (links followed)
/// gives its old file under `plan`: the name with the simple suffix, or
/// with ".~N~", N past the highest numbered backup of it in its folder.
/// `*number` is N's digits, or "" for a simple backup. A folder that cannot
/// be listed fails it, and `*failure_path` names the folder.
int ChooseBackupName(FileSystem& file_system, const BackupPlan& plan, const std::string& final_path,
                     std::string* name, std::string* number, std::string* failure_path);

}  // namespace quelmix

#endif  // QUELMIX_BACKUP_H_
