// SPDX-License-Identifier: MIT
// Splitting a path into its directory and its last name, as the host does.

#ifndef QUELMIX_PATH_H_
#define QUELMIX_PATH_H_

#include <cstddef>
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

/// The number of the process's own descriptor that `path` names, by the
/// spellings that name one (`/dev/stdin`, `/dev/stdout`, `/dev/stderr`,
/// `/dev/fd/N`, `/proc/self/fd/N`), or -1. Any other path is a path: a link
/// elsewhere that leads to a descriptor is followed as any link is.
inline int DescriptorNamed(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return -1;
#else
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return -1;
    return std::stoi(digits);
  }
  return -1;
#endif
}

}  // namespace quelmix

#endif  // QUELMIX_PATH_H_
