// SPDX-License-Identifier: MIT
#include "temporary_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <utility>

#include "failure.h"
#include "path.h"
#include "signals.h"

namespace quelmix {
namespace {

// Bytes of the target's name kept in the temporary's name: with the dot,
// ".quelmix-" and six unique characters it stays within the 255 bytes that
// file systems allow a name.
constexpr std::size_t kMaxNameInTemporary = 200;

// Names tried for a temporary file or link before the run gives up on its
// folder.
constexpr unsigned kNameAttempts = 100;

// The temporary is named after the target (a name in its folder), cut
// short enough that a target whose name is as long as the file system
// allows still gets one; cut between two characters, never inside one.
std::string PrefixFor(const std::string& target) {
  std::size_t keep = std::min(target.size(), kMaxNameInTemporary);
  while (keep > 0 && keep < target.size() &&
         (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80)
    --keep;
  std::string prefix(1, '.');
  prefix.append(target, 0, keep);
  return prefix.append(".quelmix-");
}

// The characters the unique part of a name is drawn from.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kUniqueLength = 6;

// What makes the names of two runs differ: the time, to the nanosecond
// where the clock has them, and where this process keeps its stack, which
// differs from process to process where addresses are drawn at random.
std::uint64_t Entropy() {
  const int here = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
         (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here)) << 20);
}

// Six name characters, made from `entropy` and the number of the attempt,
// so they differ from run to run and from one attempt to the next. Creating
// the file exclusively makes a clash harmless: it only costs another
// attempt.
std::string UniqueSuffix(std::uint64_t entropy, unsigned attempt) {
  std::uint64_t mix = entropy ^ ((attempt + std::uint64_t{1}) * 0x9E3779B97F4A7C15ull);
  std::string suffix;
  for (std::size_t k = 0; k < kUniqueLength; ++k) {
    suffix += kAlphabet[mix % 62];
    mix /= 62;
  }
  return suffix;
}

// Calls `make` with names of `prefix` and a unique suffix until it returns
// anything but EEXIST (the name was taken), at most kNameAttempts times.
// Returns what `make` returned last, and the name it was given in `*path`.
int MakeUniquelyNamed(const std::string& prefix, const std::function<int(const std::string&)>& make,
                      std::string* path) {
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    *path = prefix + UniqueSuffix(Entropy(), attempt);
    error = make(*path);
  }
  return error;
}

}  // namespace

void RegisteredName::Take(std::string path) {
  path_ = std::move(path);
  registration_ = RegisterTemporary(path_);
}

std::string RegisteredName::LetGo() {
  ForgetTemporary(std::exchange(registration_, -1));
  return std::exchange(path_, std::string());
}

int TemporaryFile::Create(const Folder& folder, const std::string& target, unsigned mode) {
  const std::string prefix = PrefixFor(target);
  // Registered only once this process has created the file, and with no
  // signal in between: a signal never removes another's file, nor leaves
  // this one behind.
  const SignalsHeld held;
  FileHandle handle = -1;
  std::string name;
  if (int error = MakeUniquelyNamed(
          prefix,
          [&](const std::string& candidate) {
            return file_system_.CreateTemporary(folder.handle, candidate, mode, &handle);
          },
          &name))
    return error;
  folder_ = &folder;
  file_ = OpenFile(file_system_, handle);
  name_.Take(folder.directory + name);
  base_ = std::move(name);
  // Held for as long as the temporary lives: a later run that finds the
  // name tells a live run's temporary from a dead one's by it. Where there
  // is no such lock, no temporary is ever taken for a dead run's.
  file_system_.TryLock(handle);
  return 0;
}

bool IsTemporaryName(const std::string& target, const std::string& entry) {
  const std::string prefix = PrefixFor(target);
  return entry.size() == prefix.size() + kUniqueLength &&
         entry.compare(0, prefix.size(), prefix) == 0 &&
         entry.find_first_not_of(kAlphabet, prefix.size()) == std::string::npos;
}

int TemporaryFile::Keep(const std::string& name, RenameHow how) {
  const SignalsHeld held;
  if (const int error = file_system_.Rename(folder_->handle, base_, name, how)) return error;
  name_.LetGo();
  return 0;
}

int TemporaryFile::Discard() {
  file_.Close();
  if (!exists()) return 0;
  const SignalsHeld held;
  const int error = file_system_.Remove(folder_->handle, base_);
  name_.LetGo();
  return error;
}

// The hidden name is made after the name it goes to, and drawn as the
// temporary's is: two runs whose backups share a name (their targets
// differ, so neither waits for the other) never make the same hidden name,
// so neither removes the other's. A name another run left is passed over.
int TemporaryLink::Make(const Folder& folder, FileHandle file, const std::string& file_name,
                        const std::string& name) {
  const SignalsHeld held;
  std::string hidden;
  if (int error = MakeUniquelyNamed(
          PrefixFor(name) + "link-",
          [&](const std::string& candidate) {
            return file_system_.LinkAs(file, folder.handle, file_name, candidate);
          },
          &hidden))
    return error;
  folder_ = &folder;
  name_.Take(folder.directory + hidden);
  base_ = std::move(hidden);
  return 0;
}

int TemporaryLink::Keep(const std::string& name) {
  const SignalsHeld held;
  if (const int error = file_system_.Rename(folder_->handle, base_, name, RenameHow::kReplace))
    return error;
  // A rename between two names of one file does nothing, and leaves both:
  // where `name` was a name of the file already, the hidden one goes here.
  // After a rename that moved it, nothing is there.
  file_system_.Remove(folder_->handle, base_);
  name_.LetGo();
  return 0;
}

void TemporaryLink::Discard() {
  if (name_.empty()) return;
  const SignalsHeld held;
  file_system_.Remove(folder_->handle, base_);
  name_.LetGo();
}

}  // namespace quelmix
