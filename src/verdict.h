// SPDX-License-Identifier: MIT
// What becomes of a record of a clean-up or a merge: one value from the pass
// or the merge index that decides it to the report line that says it.

#ifndef QUELMIX_VERDICT_H_
#define QUELMIX_VERDICT_H_

#include <cstdint>

namespace quelmix {

/// Most records a merge puts in the destination.
inline constexpr std::uint64_t kMergeLimit = 90;

/// What becomes of one record, as its report line says.
enum class Verdict {
  kWritten,         ///< a valid record of the first source or of a clean-up: written
  kInvalid,         ///< fails the validity rule: left out
  kDuplicateQuelm,  ///< a first-source record has its name, weight and cost
  kDuplicateName,   ///< a first-source record has its name, another weight or cost
  kOtherClass,      ///< a valid first-source record of another weight class came first
  kAdded,           ///< a second-source record that nothing refuses: added
  kOverLimit,       ///< the destination already holds kMergeLimit records
};

/// A verdict, with the two weight classes that a kOtherClass line names.
struct Decision {
  Verdict verdict;
  int record_class = 0;  ///< for kOtherClass, the record's weight class
  int first_class = 0;   ///< for kOtherClass, that of the first-source record
};

}  // namespace quelmix

#endif  // QUELMIX_VERDICT_H_
