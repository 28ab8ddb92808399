// SPDX-License-Identifier: MIT
#include "merge_index.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quelmix {

// Answers for each second-source record what a scan of the whole first source would, from a sorted
// array of names and one earliest index per weight class. The calls must go in order: Reserve,
// AddName, Seal, See over the first source, then Decide. Empty slots hold kNone, the largest
// index, so they lose every comparison for the earliest.
MergeIndex::MergeIndex() { std::fill(first_of_class_, first_of_class_ + kClassCount, kNone); }

bool MergeIndex::Reserve(std::uint64_t names) {
  // Past max_size, reserve throws std::length_error, which the handler below does not catch, so
  // such a count is refused first.
  if (names > names_.max_size()) return false;
  try {
    names_.reserve(static_cast<std::size_t>(names));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void MergeIndex::AddName(const unsigned char* record) {
  names_.push_back({KeyOf(record), {}, kNone});
}

void MergeIndex::Seal() {
  std::sort(names_.begin(), names_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // The sort has put equal names side by side, as std::unique needs. No entry has met a
  // first-source record yet, so equal ones are alike and any may go.
  names_.erase(std::unique(names_.begin(), names_.end(),
                           [](const Entry& a, const Entry& b) { return a.name == b.name; }),
               names_.end());
}

void MergeIndex::See(const unsigned char* record, std::uint64_t index) {
  if (!names_.empty()) {
    Entry* entry = Find(KeyOf(record));
    if (entry && entry->first == kNone) *entry = {entry->name, WeightAndCostOf(record), index};
  }
  if (!IsValid(record)) return;  // invalid records refuse by name only
  std::uint64_t& earliest = first_of_class_[WeightClass(record)];
  if (earliest == kNone) earliest = index;
}

std::optional<Decision> MergeIndex::Decide(const unsigned char* record) const {
  const Entry* entry = Find(KeyOf(record));
  if (!entry) return std::nullopt;
  const int own_class = WeightClass(record);
  std::uint64_t by_class = kNone;
  int other_class = 0;
  for (int c = 0; c < kClassCount; ++c) {
    // For a record of class 0, with class 1 first seen at 7 and class 2 at 4, this ends with 4 and
    // class 2. A name first borne at 4 or earlier then refuses by name; one first borne at 5 gives
    // kOtherClass.
    if (c != own_class && first_of_class_[c] < by_class) {
      by_class = first_of_class_[c];
      other_class = c;
    }
  }
  if (entry->first == kNone && by_class == kNone) return Decision{Verdict::kAdded};
  // The record at one index that has the name and another class refuses by
  // name: the scan compares names first.
  if (entry->first <= by_class)
    return Decision{SameWeightAndCost(entry->first_fields, WeightAndCostOf(record))
                        ? Verdict::kDuplicateQuelm
                        : Verdict::kDuplicateName};
  return Decision{Verdict::kOtherClass, own_class, other_class};
}

MergeIndex::Key MergeIndex::KeyOf(const unsigned char* record) {
  unsigned char bytes[sizeof(Key::word)] = {};
  const std::string_view name = Name(record);
  std::memcpy(bytes, name.data(), name.size());
  Key key;
  std::memcpy(key.word, bytes, sizeof bytes);
  return key;
}

const MergeIndex::Entry* MergeIndex::Find(const Key& name) const {
  // The search gives the first entry not below the name, which may be a larger one or the end,
  // hence the test for equality.
  const auto entry = std::lower_bound(names_.begin(), names_.end(), name,
                                      [](const Entry& a, const Key& key) { return a.name < key; });
  return entry != names_.end() && entry->name == name ? &*entry : nullptr;
}

MergeIndex::Entry* MergeIndex::Find(const Key& name) {
  return const_cast<Entry*>(static_cast<const MergeIndex*>(this)->Find(name));
}

}  // namespace quelmix
