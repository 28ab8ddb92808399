// SPDX-License-Identifier: MIT
#include "loader.h"

#include "messages.h"

namespace quelmix {

// Works in two stages, opening first and buffers second, and stops at the first failure; a null
// `second` makes it a run with one source.
bool LoadSources(Report& report, Source* first, Source* second, std::size_t chunk,
                 Failure* failure) {
  // Both sources are measured before anything is allocated or printed.
  if (!first->OpenRecordFile(failure)) return false;
  if (second && !second->OpenRecordFile(failure)) return false;

  if (!first->AllocateBuffer(chunk)) return Fail(Failure::AllocateFirst(first->path_), failure);
  if (report.records() && !report.json())
    messages::RecordCount(report.lines(), report.ShownFile(first->path_), first->count_);
  if (second) {
    // The first source's count line may already be in the report here, so a failure of this second
    // buffer is told after it.
    if (!second->AllocateBuffer(chunk))
      return Fail(Failure::AllocateSecond(second->path_), failure);
    if (report.records() && !report.json())
      messages::RecordCount(report.lines(), report.ShownFile(second->path_), second->count_);
  }
  return true;
}

}  // namespace quelmix
