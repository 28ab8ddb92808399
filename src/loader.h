// SPDX-License-Identifier: MIT
// Loading of the sources: each is measured and refused unless it is a record
// file, then read once in chunks, before any output is opened, so that a
// source that cannot be read is reported before anything is written. The
// passes that follow read it again, chunk by chunk, into the same buffer:
// memory does not grow with the files.

#ifndef QUELMIX_LOADER_H_
#define QUELMIX_LOADER_H_

#include <cstddef>

#include "failure.h"
#include "report.h"
#include "source.h"

namespace quelmix {

class MergeIndex;

/// Loads one source (`second` null) or two: opens and measures both, gets
/// the memory for each (its buffer, and for the second the room of `index`,
/// when given, for its names), printing a record-count line for each, then
/// reads each once, the valid names of the second going into `index`. Reads
/// go `chunk` bytes at a time (whole records). The files stay open for the
/// passes, whether loading failed or not: each closes with its source.
bool LoadSources(Report& report, Source* first, Source* second, MergeIndex* index,
                 std::size_t chunk, Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_LOADER_H_
