// SPDX-License-Identifier: MIT
// The temporary file that an output is written to before it takes the
// target's place, and the temporary link a backup takes its name through.

#ifndef QUELMIX_TEMPORARY_FILE_H_
#define QUELMIX_TEMPORARY_FILE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_system.h"

namespace quelmix {

/// A folder an output acts in, opened once (FileSystem::OpenFolder()): its
/// handle, and its path as the user gave it, for messages and for the
/// signal handler.
struct Folder {
  FileHandle handle = -1;
  std::string directory;  ///< as DirectoryOf() gives it: "" or ending in a separator
};

/// A name that a signal ending the process removes, for as long as it is
/// held here: the temporary's, the temporary link's. Registered with the
/// signal handler as it is taken, forgotten as it is let go; the caller
/// holds the cleanup signals for both steps.
class RegisteredName {
 public:
  RegisteredName() = default;
  RegisteredName(const RegisteredName&) = delete;
  RegisteredName& operator=(const RegisteredName&) = delete;

  /// Takes `path`, a name this process has just made, and registers it.
  void Take(std::string path);
  /// Lets it go: no signal removes it from now on. Returns its path.
  std::string LetGo();
  /// Its path, or "" when none is held.
  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::string path_;
  int registration_ = -1;  // with the signal handler, or -1
};

/// The names of the folders a run's outputs replace files in, listed once
/// per folder and run (by the directory part as the target's path gives
/// it): the look for a dead run's temporaries lists a folder once, however
/// many of its files one `--clean` replaces.
using FolderListings = std::map<std::string, std::vector<std::string>>;

/// Whether `entry`, a name in a folder, is the name a run gives the
/// temporary of `target` (a name in the same folder): ".<target>.quelmix-"
/// and the six characters drawn for it; never a backup's hidden link.
bool IsTemporaryName(const std::string& target, const std::string& entry);

/// A temporary file beside its target, with exactly two endings: Keep()
/// gives it the target's name, Discard() removes it. It owns its open file
/// and its registration with the signal handler, made in one step with
/// signals held: a signal that ends the process removes the file while it
/// is a temporary, and never anything else. One that is neither kept nor
/// discarded is discarded when it goes out of scope.
class TemporaryFile {
 public:
  explicit TemporaryFile(FileSystem& file_system) : file_system_(file_system) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { Discard(); }

  /// Creates a new, empty file in `folder`, named after `target` (a name in
  /// it), with the permission bits `mode` less the umask, open for writing,
  /// and registers it for removal by a signal. Call it only when none
  /// exists. `folder` must outlive it.
  int Create(const Folder& folder, const std::string& target, unsigned mode);

  /// Whether it was created and is neither kept nor discarded.
  bool exists() const { return !name_.empty(); }
  /// Its path as created, or "" when none exists.
  const std::string& path() const { return name_.path(); }
  /// Its open file, for writing; valid until CloseFile().
  FileHandle file() const { return file_.get(); }
  /// Closes its file, before it is kept: 0, or the error of the close.
  int CloseFile() { return file_.Close(); }

  /// Renames it to `name` in its folder, its file closed, as `how` says
  /// (kReplace or kNoReplace): from then on it is that file and no
  /// temporary. A failed rename leaves it a temporary.
  int Keep(const std::string& name, RenameHow how);

  /// Closes and removes it: 0, or the error of the removal. Either way it
  /// is no temporary any more and no signal removes anything; a file that
  /// could not be removed is left behind. Does nothing when none exists.
  int Discard();

 private:
  FileSystem& file_system_;
  const Folder* folder_ = nullptr;
  OpenFile file_;
  RegisteredName name_;  // while it exists: its path
  std::string base_;     // its name in the folder
};

/// A further name of a file, made for a moment on its way to a name that
/// must never stop naming a file (a backup replacing the one before it): a
/// link that never replaces anything, under a hidden unused name beside
/// that name, then renamed over it. Like the temporary, it is registered
/// with the signal handler from the step that makes it, and removed on
/// every ending but the rename: nothing it made is left behind.
class TemporaryLink {
 public:
  explicit TemporaryLink(FileSystem& file_system) : file_system_(file_system) {}
  TemporaryLink(const TemporaryLink&) = delete;
  TemporaryLink& operator=(const TemporaryLink&) = delete;
  ~TemporaryLink() { Discard(); }

  /// Gives the open file `file`, the entry `file_name` of `folder`, a
  /// hidden name beside `name`, unused until then. Call it only when none
  /// exists. `folder` must outlive it.
  int Make(const Folder& folder, FileHandle file, const std::string& file_name,
           const std::string& name);
  /// Renames it over `name` in one step. Where `name` was a name of that
  /// file already, the rename leaves both, and the hidden one is removed.
  /// A failed rename leaves it to be discarded.
  int Keep(const std::string& name);
  /// Removes it, if it exists.
  void Discard();

 private:
  FileSystem& file_system_;
  const Folder* folder_ = nullptr;
  RegisteredName name_;  // while it exists: its path
  std::string base_;     // its name in the folder
};

}  // namespace quelmix

#endif  // QUELMIX_TEMPORARY_FILE_H_
