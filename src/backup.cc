// SPDX-License-Identifier: MIT
#include "backup.h"

#include <cstring>
#include <limits>

namespace quelmix {
namespace {

struct NamedControl {
  std::string_view word;
  BackupControl control;
};

constexpr NamedControl kControlWords[] = {
    {"none", BackupControl::kNone},         {"off", BackupControl::kNone},
    {"simple", BackupControl::kSimple},     {"never", BackupControl::kSimple},
    {"existing", BackupControl::kExisting}, {"nil", BackupControl::kExisting},
    {"numbered", BackupControl::kNumbered}, {"t", BackupControl::kNumbered},
};

}  // namespace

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
    if (named.word.substr(0, word.size()) != word) continue;
    if (found && named.control != *control) return ControlWord::kAmbiguous;
    *control = named.control;
    found = true;
  }
  return found ? ControlWord::kFound : ControlWord::kInvalid;
}

std::string SimpleBackupSuffix(const char* given) {
  if (given == nullptr || *given == '\0' || std::strchr(given, '/') != nullptr) return "~";
  return given;
}

std::string NumberedBackupName(const std::string& path, std::uint64_t number) {
  return path + ".~" + std::to_string(number) + "~";
}

std::uint64_t HighestBackupNumber(const std::vector<std::string>& names, std::string_view base) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t highest = 0;
  for (const std::string& name : names) {
    // "<base>.~" digits "~", the first digit not 0.
    if (name.size() < base.size() + 4 || name.compare(0, base.size(), base) != 0 ||
        name.compare(base.size(), 2, ".~") != 0 || name.back() != '~')
      continue;
    const std::string_view digits =
        std::string_view(name).substr(base.size() + 2, name.size() - base.size() - 3);
    if (digits[0] < '1' || digits[0] > '9') continue;
    std::uint64_t number = 0;
    bool all_digits = true;
    for (const char digit : digits) {
      if (digit < '0' || digit > '9') {
        all_digits = false;
        break;
      }
      const auto value = static_cast<std::uint64_t>(digit - '0');
      number = number > (kMax - value) / 10 ? kMax : number * 10 + value;
    }
    if (all_digits && number > highest) highest = number;
  }
  return highest;
}

}  // namespace quelmix
