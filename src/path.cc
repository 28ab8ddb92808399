// SPDX-License-Identifier: MIT
#include "path.h"

#include <string>

namespace quelmix {

// Reads a descriptor number out of the path's text alone, or gives -1; whether that descriptor is
// open is not checked here.
int DescriptorNamed(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return -1;
#else
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::size_t length = std::char_traits<char>::length(folder);
    if (path.compare(0, length, folder) != 0) continue;
    const std::string digits = path.substr(length);
    // Nine digits make at most 999999999, which a 32-bit int holds, so the loop below cannot
    // overflow.
    if (digits.empty() || digits.size() > 9) return -1;
    int number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      number = number * 10 + (c - '0');
    }
    return number;
  }
  return -1;
#endif
}

}  // namespace quelmix
