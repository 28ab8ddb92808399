// SPDX-License-Identifier: MIT
// What the merge pass needs to decide each record of the second source,
// gathered without holding either source's records: the names of the second
// source's valid records, and for each the earliest first-source record of
// that name with its weight and cost; and the earliest valid first-source
// record of each weight class.

#ifndef QUELMIX_MERGE_INDEX_H_
#define QUELMIX_MERGE_INDEX_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "record.h"
#include "verdict.h"

namespace quelmix {

/// Decides a valid second-source record as a scan of the first source in
/// file order would: the first record met that has the same name, or that is
/// valid and of another weight class, refuses it; a record that is both
/// refuses it by name.
class MergeIndex {
 public:
  /// Index of no record.
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  MergeIndex();

  /// Makes room for `names` names; false when memory is short.
  bool Reserve(std::uint64_t names);
  /// Gathers the name of a valid second-source record.
  void AddName(const unsigned char* record);
  /// Ends the gathering of names; the first source comes next.
  void Seal();
  /// Takes in first-source record number `index`; every record, in file order.
  void See(const unsigned char* record, std::uint64_t index);
  /// The verdict on a valid second-source record, once every first-source
  /// record was seen: kAdded, kDuplicateQuelm, kDuplicateName or kOtherClass;
  /// none when its name was not gathered, as when the source changed.
  std::optional<Decision> Decide(const unsigned char* record) const;

 private:
  /// A record's name followed by zero bytes, as three words. A name holds
  /// no zero byte, so two keys are equal exactly when the names are. Words
  /// compare in a few instructions where bytes would need a call to memcmp;
  /// their order is not the names' alphabetical order, but any fixed order
  /// serves for sorting and searching.
  struct Key {
    std::uint64_t word[3];
    friend bool operator==(const Key& a, const Key& b) {
      return a.word[0] == b.word[0] && a.word[1] == b.word[1] && a.word[2] == b.word[2];
    }
    friend bool operator<(const Key& a, const Key& b) {
      if (a.word[0] != b.word[0]) return a.word[0] < b.word[0];
      if (a.word[1] != b.word[1]) return a.word[1] < b.word[1];
      return a.word[2] < b.word[2];
    }
  };
  static_assert(sizeof(Key) >= kNameSize, "a key holds a whole name");

  /// A second-source name and the earliest first-source record that bears it.
  struct Entry {
    Key name;
    WeightAndCost first_fields;  ///< those of the record at `first`
    std::uint64_t first;         ///< kNone while no first-source record bore it
  };

  static Key KeyOf(const unsigned char* record);
  Entry* Find(const Key& name);
  const Entry* Find(const Key& name) const;

  // Sorted by name, one entry per name. A sorted array rather than a hash
  // table: the names come from the input, and names chosen to collide in a
  // hash would make every lookup walk one long bucket, the merge quadratic.
  // Sorting and binary search cost n log n whatever the names are.
  std::vector<Entry> names_;
  std::uint64_t first_of_class_[kClassCount];
};

}  // namespace quelmix

#endif  // QUELMIX_MERGE_INDEX_H_
