// SPDX-License-Identifier: MIT
#include "path.h"

#include <cerrno>

namespace quelmix {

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

std::string UniqueSuffix(std::uint64_t entropy, unsigned attempt) {
  std::uint64_t mix = entropy ^ ((attempt + std::uint64_t{1}) * 0x9E3779B97F4A7C15ull);
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int k = 0; k < 6; ++k) {
    suffix += kAlphabet[mix % 62];
    mix /= 62;
  }
  return suffix;
}

int CreateUniquelyNamed(const std::string& prefix, std::uint64_t (*entropy)(),
                        const std::function<int(const std::string& name)>& create) {
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt)
    error = create(prefix + UniqueSuffix(entropy(), attempt));
  return error;
}

}  // namespace quelmix
