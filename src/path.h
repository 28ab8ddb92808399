// SPDX-License-Identifier: MIT
// Splitting a path into its directory and its last name, as the host does.

#ifndef QUELMIX_PATH_H_
#define QUELMIX_PATH_H_

#include <string>

namespace quelmix {

/// What ends a path's directory part. Windows also takes a backslash, and a
/// drive letter's colon ("C:out.dat" lies in drive C's current folder).
#ifdef _WIN32
inline constexpr char kPathSeparators[] = "/\\:";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

/// The directory part of a path, with its trailing separator ("" for a bare
/// name).
inline std::string DirectoryOf(const std::string& path) {
  const std::size_t end = path.find_last_of(kPathSeparators);
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

/// A directory part as DirectoryOf() gives it, as a call that opens a
/// folder takes it: "." for the current folder.
inline std::string FolderToOpen(const std::string& directory) {
  return directory.empty() ? std::string(".") : directory;
}

/// The last name of a path.
inline std::string BaseOf(const std::string& path) {
  const std::size_t end = path.find_last_of(kPathSeparators);
  return end == std::string::npos ? path : path.substr(end + 1);
}

/// The folder a path's last name lies in, as a user names it: "." for the
/// current one, no separator at its end (but the root's).
inline std::string FolderName(const std::string& path) {
  std::string folder = FolderToOpen(DirectoryOf(path));
  while (folder.size() > 1 && folder.find_last_of(kPathSeparators) == folder.size() - 1 &&
         folder.find_first_not_of(kPathSeparators) != std::string::npos)
    folder.pop_back();
  return folder;
}

}  // namespace quelmix

#endif  // QUELMIX_PATH_H_
