// SPDX-License-Identifier: MIT
// The code points that show nothing, or end a line in many viewers, and so
// make one name look like another: a listing shows them escaped. The table
// is made from the Unicode Character Database by
// scripts/gen_invisible_code_points.sh; its first lines name the version.

#ifndef QUELMIX_INVISIBLE_CODE_POINTS_H_
#define QUELMIX_INVISIBLE_CODE_POINTS_H_

#include <span>

namespace quelmix {

/// The code points from `first` to `last`, both included.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

/// Every format character (general category Cf), line separator (Zl),
/// paragraph separator (Zp) and default-ignorable code point, as sorted,
/// disjoint ranges, no two of which touch.
std::span<const CodePointRange> InvisibleCodePoints();

}  // namespace quelmix

#endif  // QUELMIX_INVISIBLE_CODE_POINTS_H_
