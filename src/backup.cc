// SPDX-License-Identifier: MIT
#include "backup.h"

#include <cstring>
#include <limits>

#include "path.h"

namespace quelmix {
namespace {

struct NamedControl {
  std::string_view word;
  BackupControl control;
};

// Several words may share one control, and the prefix search below compares controls, not words,
// so two matches on the same control do not make a prefix ambiguous.
constexpr NamedControl kControlWords[] = {
    {"none", BackupControl::kNone},         {"off", BackupControl::kNone},
    {"simple", BackupControl::kSimple},     {"never", BackupControl::kSimple},
    {"existing", BackupControl::kExisting}, {"nil", BackupControl::kExisting},
    {"numbered", BackupControl::kNumbered}, {"t", BackupControl::kNumbered},
};

}  // namespace

// `*control` is meaningful only with kFound: kInvalid leaves it untouched, while kAmbiguous leaves
// the first match in it, as "n" leaves kNone.
ControlWord ReadBackupControl(std::string_view word, BackupControl* control) {
  for (const NamedControl& named : kControlWords) {
    if (named.word == word) {
      *control = named.control;
      return ControlWord::kFound;
    }
  }
  // A prefix is enough when every word it starts means the same control:
  // "n" could be none, never, nil or numbered; "nu" is numbered alone.
  bool found = false;
  for (const NamedControl& named : kControlWords) {
    // An empty word is a prefix of every entry and so ends as kAmbiguous; a word longer than an
    // entry can never equal its clamped substr.
    if (named.word.substr(0, word.size()) != word) continue;
    if (found && named.control != *control) return ControlWord::kAmbiguous;
    *control = named.control;
    found = true;
  }
  return found ? ControlWord::kFound : ControlWord::kInvalid;
}

std::string SimpleBackupSuffix(const char* given) {
  // A '/' in the suffix would turn the backup's name into a path through another folder.
  if (given == nullptr || *given == '\0' || std::strchr(given, '/') != nullptr) return "~";
  return given;
}

std::string NumberedBackupName(const std::string& path, std::string_view number) {
  std::string name = path + ".~";
  name.append(number);
  name.push_back('~');
  return name;
}

std::string HighestBackupNumber(const std::vector<std::string>& names, std::string_view base) {
  // Views a string inside `names`, so nothing is copied until the return.
  std::string_view highest;
  for (const std::string& name : names) {
    // "<base>.~" digits "~", the first digit not 0.
    if (name.size() < base.size() + 4 || name.compare(0, base.size(), base) != 0 ||
        name.compare(base.size(), 2, ".~") != 0 || name.back() != '~')
      continue;
    // For base "a.qm" and name "a.qm.~12~", 9 - 4 - 3 leaves the two digits "12". The size check
    // above guarantees at least one character here, which makes digits[0] valid.
    const std::string_view digits = std::string_view(name).substr(base.size() + 2,
                                                                  name.size() - base.size() - 3);
    if (digits[0] < '1' || digits[0] > '9' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    // Without leading zeros, the longer number is the larger; of two as
    // long, the one that sorts later.
    if (digits.size() > highest.size() || (digits.size() == highest.size() && digits > highest))
      highest = digits;
  }
  return std::string(highest);
}

// Adds one in decimal text, so no length of number can overflow: in "199" both nines turn to 0 and
// the 1 becomes 2, giving "200".
std::string NextBackupNumber(std::string_view number) {
  std::string next(number);
  for (std::size_t k = next.size(); k-- > 0;) {
    if (next[k] != '9') {
      ++next[k];
      return next;
    }
    next[k] = '0';
  }
  // Reached only when no digit stopped the carry: "99" has become "00" and gives "100", and ""
  // gives "1".
  return "1" + next;
}

int ChooseBackupName(FileSystem& file_system, const BackupPlan& plan, const std::string& final_path,
                     std::string* name, std::string* number, std::string* failure_path) {
  BackupControl control = plan.control;
  number->clear();
  // A simple name does not depend on what the folder holds, so kSimple skips the listing and
  // cannot fail here.
  if (control != BackupControl::kSimple) {
    std::vector<std::string> names;
    if (int error = file_system.ListFolder(DirectoryOf(final_path), &names)) {
      *failure_path = FolderName(final_path);
      return error;
    }
    const std::string highest = HighestBackupNumber(names, BaseOf(final_path));
    // Settles kExisting first, so that the next test sees the final choice; an empty `*number`
    // then selects the suffix form.
    if (control == BackupControl::kExisting)
      control = highest.empty() ? BackupControl::kSimple : BackupControl::kNumbered;
    if (control == BackupControl::kNumbered) *number = NextBackupNumber(highest);
  }
  *name = number->empty() ? final_path + plan.suffix : NumberedBackupName(final_path, *number);
  return 0;
}

}  // namespace quelmix
