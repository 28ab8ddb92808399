// SPDX-License-Identifier: MIT
// Splitting a path into its directory and its last name, as the host does.

#ifndef QUELMIX_PATH_H_
#define QUELMIX_PATH_H_

#include <cstdint>
#include <functional>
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

/// The last name of a path.
inline std::string BaseOf(const std::string& path) {
  const std::size_t end = path.find_last_of(kPathSeparators);
  return end == std::string::npos ? path : path.substr(end + 1);
}

/// The number of the process's own descriptor that `path` names
/// ("/dev/stdout", "/dev/fd/3", "/proc/self/fd/3"), or -1. Such a path
/// must be written through the descriptor: what the system shows as its
/// link ("pipe:[N]", "name (deleted)") is no path.
int DescriptorNamed(const std::string& path);

/// Six name characters for a temporary file, made from `entropy` (time and
/// process number) and the number of the attempt, so they differ from run to
/// run and from one attempt to the next. Creating the file exclusively makes
/// a clash harmless: it only costs another attempt.
std::string UniqueSuffix(std::uint64_t entropy, unsigned attempt);

/// Calls `create` with names made of `prefix` and a unique suffix until it
/// returns anything but EEXIST (the name was taken), at most 100 times;
/// `entropy` is asked anew for each name. Returns what `create` returned
/// last.
int CreateUniquelyNamed(const std::string& prefix, std::uint64_t (*entropy)(),
                        const std::function<int(const std::string& name)>& create);

}  // namespace quelmix

#endif  // QUELMIX_PATH_H_
