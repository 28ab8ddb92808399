#include "merge_index.h"

#include <algorithm>

namespace quelmix {

MergeIndex::MergeIndex(const Source& first) {
  std::uint64_t first_of_class[kClassCount];
  std::fill(first_of_class, first_of_class + kClassCount, kNone);
  first_with_name_.reserve(static_cast<std::size_t>(first.count));
  for (std::uint64_t j = 0; j < first.count; ++j) {
    const unsigned char* record = first.Record(j);
    // try_emplace keeps the earliest index of a name.
    first_with_name_.try_emplace(Name(record), j);
    if (!IsValid(record)) continue;  // invalid records conflict by name only
    std::uint64_t& earliest = first_of_class[WeightClass(record)];
    if (earliest == kNone) earliest = j;
  }
  for (int c = 0; c < kClassCount; ++c) {
    first_of_other_class_[c] = kNone;
    for (int other = 0; other < kClassCount; ++other)
      if (other != c)
        first_of_other_class_[c] = std::min(first_of_other_class_[c], first_of_class[other]);
  }
}

std::uint64_t MergeIndex::FirstConflict(const unsigned char* record) const {
  const auto named = first_with_name_.find(Name(record));
  const std::uint64_t by_name = named == first_with_name_.end() ? kNone : named->second;
  return std::min(by_name, first_of_other_class_[WeightClass(record)]);
}

}  // namespace quelmix
