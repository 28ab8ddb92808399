// SPDX-License-Identifier: MIT
#include "record.h"

#include <cstring>

namespace quelmix {

// In the order WeightClass() counts, four chassis numbers to a class: chassis 5 gives (5 - 1) / 4
// = 1, "light".
const char* const kClassNames[kClassCount] = {"recon", "light", "medium", "heavy", "assault"};

// The view points into the record's own bytes, uncopied, so it must not be used once that buffer
// is overwritten or freed.
std::string_view Name(const unsigned char* record) {
  const auto* text = reinterpret_cast<const char*>(record + kNameOffset);
  const void* zero = std::memchr(text, 0, kNameSize);
  const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text)
                                  : kNameSize;
  return std::string_view(text, length);
}

}  // namespace quelmix
