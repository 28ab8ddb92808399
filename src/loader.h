// SPDX-License-Identifier: MIT
// Loading of the sources: each is opened, measured and refused unless it is
// a record file, and gets its buffer, before any output is opened and any
// record is read. Each pass then reads its source once, chunk by chunk,
// into that buffer: memory does not grow with the files.

#ifndef QUELMIX_LOADER_H_
#define QUELMIX_LOADER_H_

#include <cstddef>

#include "failure.h"
#include "report.h"
#include "source.h"

namespace quelmix {

/// Loads one source (`second` null) or two: opens and measures both, then
/// gets the buffer of each, printing a record-count line for each. Reads
/// will go `chunk` bytes at a time (whole records). The files stay open for
/// the passes, whether loading failed or not: each closes with its source.
bool LoadSources(Report& report, Source* first, Source* second, std::size_t chunk,
                 Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_LOADER_H_
