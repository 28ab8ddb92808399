#include "merge_index.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace quelmix {

MergeIndex::MergeIndex(const Source& first) {
  std::uint64_t first_of_class[kClassCount];
  std::fill(first_of_class, first_of_class + kClassCount, kNone);
  first_with_name_.reserve(static_cast<std::size_t>(first.count));
  for (std::uint64_t j = 0; j < first.count; ++j) {
    const unsigned char* record = first.Record(j);
    first_with_name_.push_back({KeyOf(record), j});
    if (!IsValid(record)) continue;  // invalid records conflict by name only
    std::uint64_t& earliest = first_of_class[WeightClass(record)];
    if (earliest == kNone) earliest = j;
  }
  // std::sort is not stable: the index in the key puts the earliest record
  // of a name first, and std::unique keeps that one.
  std::sort(first_with_name_.begin(), first_with_name_.end(),
            [](const Entry& a, const Entry& b) {
              return std::tie(a.name, a.index) < std::tie(b.name, b.index);
            });
  first_with_name_.erase(std::unique(first_with_name_.begin(), first_with_name_.end(),
                                     [](const Entry& a, const Entry& b) {
                                       return a.name == b.name;
                                     }),
                         first_with_name_.end());
  for (int c = 0; c < kClassCount; ++c) {
    first_of_other_class_[c] = kNone;
    for (int other = 0; other < kClassCount; ++other)
      if (other != c)
        first_of_other_class_[c] = std::min(first_of_other_class_[c], first_of_class[other]);
  }
}

MergeIndex::Key MergeIndex::KeyOf(const unsigned char* record) {
  Key key{};
  const std::string_view name = Name(record);
  std::memcpy(key.data(), name.data(), name.size());
  return key;
}

std::uint64_t MergeIndex::FirstWithName(const Key& name) const {
  const auto entry =
      std::lower_bound(first_with_name_.begin(), first_with_name_.end(), name,
                       [](const Entry& a, const Key& key) { return a.name < key; });
  return entry != first_with_name_.end() && entry->name == name ? entry->index : kNone;
}

std::uint64_t MergeIndex::FirstConflict(const unsigned char* record) const {
  return std::min(FirstWithName(KeyOf(record)), first_of_other_class_[WeightClass(record)]);
}

}  // namespace quelmix
