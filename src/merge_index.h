// The first source seen from the merge pass: for a valid second-source
// record, which first-source record refuses it first.

#ifndef QUELMIX_MERGE_INDEX_H_
#define QUELMIX_MERGE_INDEX_H_

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "loader.h"
#include "record.h"

namespace quelmix {

/// Answers in logarithmic time what a scan of the first source in file order
/// would find first: a record of the same name, or a valid record of another
/// weight class.
class MergeIndex {
 public:
  /// Index of no record.
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  explicit MergeIndex(const Source& first);

  /// The index of the first first-source record that refuses the valid
  /// record `record`, or kNone. At one index a same name is found before a
  /// class conflict, so a tie goes to the name.
  std::uint64_t FirstConflict(const unsigned char* record) const;

 private:
  /// A record's name followed by zero bytes. A name holds no zero byte, so
  /// two keys are equal exactly when the names are.
  using Key = std::array<unsigned char, kNameSize>;

  /// The key of a record's name.
  static Key KeyOf(const unsigned char* record);

  /// A first-source name and the earliest index of a record that bears it.
  struct Entry {
    Key name;
    std::uint64_t index;
  };

  /// The earliest index of a record whose name has the key `name`, or kNone.
  std::uint64_t FirstWithName(const Key& name) const;

  // Sorted by name, one entry per name. A sorted array rather than a hash
  // table: the names come from the input, and names chosen to collide in a
  // hash would make every lookup walk one long bucket, the merge quadratic.
  // Sorting and binary search cost n log n whatever the names are. The
  // entries hold the names' bytes, 32 bytes each, so that the comparisons
  // stay within the array instead of reaching into the sources' records.
  std::vector<Entry> first_with_name_;
  std::uint64_t first_of_other_class_[kClassCount];
};

}  // namespace quelmix

#endif  // QUELMIX_MERGE_INDEX_H_
