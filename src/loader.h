// Loading of the sources: each is measured, refused unless it is a record
// file, and read whole into one block, before any output is opened.

#ifndef QUELMIX_LOADER_H_
#define QUELMIX_LOADER_H_

#include <cstdint>
#include <string>

#include "failure.h"
#include "file_system.h"
#include "quelmix/records.h"
#include "report.h"

namespace quelmix {

/// A source held in memory: all its records in file order, valid or not.
struct Source {
  std::string path;        ///< the argument as typed
  Block records;           ///< count × 820 bytes
  std::uint64_t count = 0; ///< number of records
  FileInfo as_read;        ///< the file as it was opened for reading

  /// The stored bytes of record `index`.
  const unsigned char* Record(std::uint64_t index) const {
    return records.get() + index * kRecordSize;
  }
};

/// Loads one source (`second` null) or two, printing a record-count line for
/// each. On failure the sources are left empty and every file opened here is
/// closed again.
bool LoadSources(FileSystem& file_system, Report& report, Source* first, Source* second,
                 Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_LOADER_H_
