// SPDX-License-Identifier: MIT
// The two record passes: the copy pass, which writes the first source's
// valid records, and the merge pass, which decides for each record of the
// second source whether it joins them.

#ifndef QUELMIX_PASSES_H_
#define QUELMIX_PASSES_H_

#include <cstdint>

#include "failure.h"
#include "merge_index.h"
#include "output.h"
#include "report.h"
#include "source.h"
#include "verdict.h"

namespace quelmix {

/// Reports every record of `first` and writes the valid ones to `output`,
/// telling it of each record left out; `*written` grows by one for each
/// record written. Each record is shown to `index`, when given, for the
/// merge pass that follows, until kMergeLimit records are written: the
/// index is cleared then, as no second-source record will be looked up.
bool CopyPass(Source& first, Report& report, OutputFile& output, MergeIndex* index,
              std::uint64_t* written, Failure* failure);

/// Reports every record of `second` and writes those that are added to
/// `output`; `*written` enters as the number of records already written.
/// `index` has seen the whole first source and is sealed; it is null only
/// when the limit was reached before the pass, so that no record is looked
/// up.
bool MergePass(Source& second, const MergeIndex* index, Report& report, OutputFile& output,
               std::uint64_t* written, Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_PASSES_H_
