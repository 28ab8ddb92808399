// SPDX-License-Identifier: MIT
#include "loader.h"

#include "merge_index.h"
#include "messages.h"
#include "record.h"

namespace quelmix {

// Opens and measures the sources, gets their buffers, then passes over each once, and stops at the
// first step that fails. The first source's pass only counts valid records; the second's also
// hands each valid name to the index. Seal then sorts those names, which later lookups depend on.
bool LoadSources(Report& report, Source* first, Source* second, MergeIndex* index,
                 std::size_t chunk, Failure* failure) {
  // Both sources are measured before anything is allocated or printed.
  if (!first->OpenRecordFile(failure)) return false;
  if (second && !second->OpenRecordFile(failure)) return false;

  if (!first->AllocateBuffer(chunk))
    return Fail(Failure::AllocateFirst(first->path_), failure);
  if (report.records() && !report.json())
    messages::RecordCount(report.lines(), report.ShownFile(first->path_), first->count_);
  if (second) {
    // Room is asked for every record of the second source, since which are valid is known only
    // after the pass below.
    if (!second->AllocateBuffer(chunk) || (index && !index->Reserve(second->count_)))
      return Fail(Failure::AllocateSecond(second->path_), failure);
    if (report.records() && !report.json())
      messages::RecordCount(report.lines(), report.ShownFile(second->path_), second->count_);
  }

  std::uint64_t valid = 0;
  const auto count_valid = [&valid](const unsigned char* records, std::uint64_t,
                                    std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) valid += IsValid(records + i * kRecordSize);
    return true;
  };
  if (!first->Pass(count_valid, failure)) return false;
  first->valid_ = valid;
  if (second) {
    // Both lambdas count into the same variable, so it starts again here: 5 valid records and then
    // 3 must give 3, not 8.
    valid = 0;
    const auto name_valid = [&valid, index](const unsigned char* records, std::uint64_t,
                                            std::uint64_t count) {
      for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* record = records + i * kRecordSize;
        if (!IsValid(record)) continue;
        ++valid;
        if (index) index->AddName(record);
      }
      return true;
    };
    if (!second->Pass(name_valid, failure)) return false;
    second->valid_ = valid;
    if (index) index->Seal();
  }
  return true;
}

}  // namespace quelmix
