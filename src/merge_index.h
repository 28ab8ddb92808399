// The first source seen from the merge pass: for a valid second-source
// record, which first-source record refuses it first.

#ifndef QUELMIX_MERGE_INDEX_H_
#define QUELMIX_MERGE_INDEX_H_

#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "loader.h"
#include "record.h"

namespace quelmix {

/// Answers in constant time what a scan of the first source in file order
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
  std::unordered_map<std::string_view, std::uint64_t> first_with_name_;
  std::uint64_t first_of_other_class_[kClassCount];
};

}  // namespace quelmix

#endif  // QUELMIX_MERGE_INDEX_H_
