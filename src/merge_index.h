// SPDX-License-Identifier: MIT
// What the merge pass needs to decide each record of the second source,
// gathered from the first source as the copy pass reads it, without holding
// either source's records: for each name of the first source, its earliest
// record's weight and cost and how many weight classes had a valid record
// before it; and the weight classes of the valid records in the order their
// first record came.

#ifndef QUELMIX_MERGE_INDEX_H_
#define QUELMIX_MERGE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "record.h"
#include "verdict.h"

namespace quelmix {

/// Decides a valid second-source record as a scan of the first source in
/// file order would: the first record met that has the same name, or that is
/// valid and of another weight class, refuses it; a record that is both
/// refuses it by name.
class MergeIndex {
 public:
  /// Takes in the next first-source record: every record, in file order.
  /// Memory short throws std::bad_alloc.
  void See(const unsigned char* record);
  /// Ends the gathering, once every first-source record was seen.
  void Seal();
  /// Lets go of every name: no record will be decided.
  void Clear();
  /// The verdict on a valid second-source record, once sealed: kAdded,
  /// kDuplicateQuelm, kDuplicateName or kOtherClass.
  Decision Decide(const unsigned char* record) const;

 private:
  /// A first-source name and its earliest record: 32 bytes. The name is
  /// three words, its bytes followed by zero bytes (a name holds no zero
  /// byte, so two names are equal exactly when their words are): bytes 0-7
  /// and 8-15 as they lie, bytes 16-20 in the low 40 bits of the third word.
  /// The third word's top byte holds how many weight classes had a valid
  /// record before the earliest record of the name. Words compare in a few
  /// instructions where bytes would need a call to memcmp; their order is
  /// not the names' alphabetical order, but any fixed order serves for
  /// sorting and searching.
  struct Entry {
    std::uint64_t word[3];
    WeightAndCost first_fields;  ///< those of the earliest record of the name
  };
  static_assert(sizeof(Entry) == 32, "21 bytes of name, 8 of weight and cost, 1 of order");

  static Entry EntryOf(const unsigned char* record, int classes_before);
  static bool NameLess(const Entry& a, const Entry& b);
  static bool SameName(const Entry& a, const Entry& b);
  /// The entry of `name` among the sorted ones, or null.
  const Entry* Find(const Entry& name) const;
  /// Sorts the names added since the last time into the sorted ones,
  /// keeping the earliest record of each name.
  void Merge();

  /// Names added before the first merge, and at least between two.
  static constexpr std::size_t kFewestAdded = 1024;
  /// Names that may be added before the next merge.
  std::size_t Room() const;

  // Names sorted, one entry per name, then those added since, in file
  // order; a name already among the sorted ones is not added again, but one
  // among those added since may be. A sorted array rather than a hash
  // table: the names come from the input, and names chosen to collide in a
  // hash would make every lookup walk one long bucket, the merge quadratic.
  // Each lookup is a binary search of the sorted names. Those added are
  // sorted in once they number an eighth of the sorted ones (kFewestAdded
  // at least), so that the sorting costs n log n in all whatever the names
  // are, and the entries held number the distinct names and at most an
  // eighth more (kFewestAdded more while they are few). A deque, which
  // grows by blocks of its own, is never copied whole as a vector that
  // grows is, with both copies held for a moment.
  std::deque<Entry> names_;
  std::size_t sorted_ = 0;
  int classes_seen_ = 0;
  int class_order_[kClassCount] = {};  // the classes met, in the order they came
};

}  // namespace quelmix

#endif  // QUELMIX_MERGE_INDEX_H_
