// SPDX-License-Identifier: MIT
#include "merge_index.h"

#include <algorithm>
#include <cstring>

namespace quelmix {
namespace {

constexpr std::uint64_t kNameTail = (std::uint64_t{1} << 40) - 1;  // bytes 16-20
constexpr int kOrderShift = 56;

}  // namespace

void MergeIndex::See(const unsigned char* record) {
  const Entry entry = EntryOf(record, classes_seen_);
  if (!Find(entry)) {
    names_.push_back(entry);
    if (names_.size() - sorted_ >= Room()) Merge();
  }
  // A record of a class not met before is the earliest of its class. Its
  // own name's entry, made above, counts it after: the scan meets a record
  // that has both the name and another class as a duplicate.
  if (!IsValid(record)) return;
  const int own_class = WeightClass(record);
  if (std::find(class_order_, class_order_ + classes_seen_, own_class) ==
      class_order_ + classes_seen_)
    class_order_[classes_seen_++] = own_class;
}

void MergeIndex::Seal() { Merge(); }

void MergeIndex::Clear() {
  std::deque<Entry>().swap(names_);
  sorted_ = 0;
}

Decision MergeIndex::Decide(const unsigned char* record) const {
  const int own_class = WeightClass(record);
  const Entry* entry = Find(EntryOf(record, 0));
  // The scan meets the earliest valid record of each class in the order
  // they came: the first of another class before the name's earliest
  // record refuses by class; a name no first-source record has meets them
  // all.
  const int before = entry ? static_cast<int>(entry->word[2] >> kOrderShift) : classes_seen_;
  for (int k = 0; k < before; ++k)
    if (class_order_[k] != own_class) return {Verdict::kOtherClass, own_class, class_order_[k]};
  if (!entry) return {Verdict::kAdded};
  return {SameWeightAndCost(entry->first_fields, WeightAndCostOf(record))
              ? Verdict::kDuplicateQuelm
              : Verdict::kDuplicateName};
}

MergeIndex::Entry MergeIndex::EntryOf(const unsigned char* record, int classes_before) {
  unsigned char bytes[24] = {};
  const std::string_view name = Name(record);
  std::memcpy(bytes, name.data(), name.size());
  Entry entry;
  std::memcpy(entry.word, bytes, 16);
  std::uint64_t tail = 0;
  for (int k = 4; k >= 0; --k) tail = (tail << 8) | bytes[16 + k];
  entry.word[2] = tail | (static_cast<std::uint64_t>(classes_before) << kOrderShift);
  entry.first_fields = WeightAndCostOf(record);
  return entry;
}

bool MergeIndex::NameLess(const Entry& a, const Entry& b) {
  if (a.word[0] != b.word[0]) return a.word[0] < b.word[0];
  if (a.word[1] != b.word[1]) return a.word[1] < b.word[1];
  return (a.word[2] & kNameTail) < (b.word[2] & kNameTail);
}

bool MergeIndex::SameName(const Entry& a, const Entry& b) {
  return a.word[0] == b.word[0] && a.word[1] == b.word[1] &&
         (a.word[2] & kNameTail) == (b.word[2] & kNameTail);
}

const MergeIndex::Entry* MergeIndex::Find(const Entry& name) const {
  const auto end = names_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  const auto entry = std::lower_bound(names_.begin(), end, name, NameLess);
  return entry != end && SameName(*entry, name) ? &*entry : nullptr;
}

std::size_t MergeIndex::Room() const { return std::max(sorted_ / 8, kFewestAdded); }

// The names added since the last merge are in file order: a stable sort
// keeps the earliest record of each first, and it is the one kept. None of
// them is among the sorted names, which the merge keeps in order. Both
// steps take a buffer where memory allows, and work in place where not.
void MergeIndex::Merge() {
  const auto added = names_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  std::stable_sort(added, names_.end(), NameLess);
  names_.erase(std::unique(added, names_.end(), SameName), names_.end());
  std::inplace_merge(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                     names_.end(), NameLess);
  sorted_ = names_.size();
}

}  // namespace quelmix
