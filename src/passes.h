// The two record passes: the copy pass, which writes the first source's
// valid records, and the merge pass, which decides for each record of the
// second source whether it joins them.

#ifndef QUELMIX_PASSES_H_
#define QUELMIX_PASSES_H_

#include <cstdint>

#include "failure.h"
#include "loader.h"
#include "output_file.h"
#include "report.h"

namespace quelmix {

/// Most records a merge puts in the destination.
inline constexpr std::uint64_t kMergeLimit = 90;

/// Reports every record of `first` and writes the valid ones to `output`;
/// `*sum` grows by one for each record written.
bool CopyPass(const Source& first, Report& report, OutputFile& output, std::uint64_t* sum,
              Failure* failure);

/// Reports every record of `second` and writes those that are added to
/// `output`; `*sum` enters as the number of records already written.
bool MergePass(const Source& first, const Source& second, Report& report,
               OutputFile& output, std::uint64_t* sum, Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_PASSES_H_
