#include "path.h"

namespace quelmix {

std::string UniqueSuffix(std::uint64_t entropy) {
  static std::uint64_t counter = 0;
  std::uint64_t mix = entropy ^ (++counter * 0x9E3779B97F4A7C15ull);
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int k = 0; k < 6; ++k) {
    suffix += kAlphabet[mix % 62];
    mix /= 62;
  }
  return suffix;
}

}  // namespace quelmix
