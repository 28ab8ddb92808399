// The tool's two modes, from loading the sources to the last report line.

#ifndef QUELMIX_RUN_H_
#define QUELMIX_RUN_H_

#include <cstddef>
#include <string>

#include "failure.h"
#include "file_system.h"
#include "loader.h"
#include "report.h"

namespace quelmix {

/// `quelmix source`: rewrites `source` with its valid records only.
/// Sources are read `chunk` bytes at a time.
bool RunCleanup(FileSystem& file_system, Report& report, const std::string& source,
                Failure* failure, std::size_t chunk = kReadChunk);

/// `quelmix source1 source2 destination`: writes the merge of the two sources
/// to `destination`, which may name either source.
bool RunMerge(FileSystem& file_system, Report& report, const std::string& source1,
              const std::string& source2, const std::string& destination, Failure* failure,
              std::size_t chunk = kReadChunk);

}  // namespace quelmix

#endif  // QUELMIX_RUN_H_
