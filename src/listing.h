// SPDX-License-Identifier: MIT
// The listing: what record files hold, one line a record, read without
// being changed.

#ifndef QUELMIX_LISTING_H_
#define QUELMIX_LISTING_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.h"
#include "file_system.h"
#include "record.h"
#include "report.h"

namespace quelmix {

/// How a listing shows what files hold.
struct ListStyle {
  bool json = false;     ///< JSON Lines, not tab-separated lines under a header
  bool summary = false;  ///< one line a file, not one a record
};

/// What one file holds, as its summary line says it.
struct FileSummary {
  std::uint64_t records = 0;
  std::uint64_t valid = 0;
  std::uint64_t of_class[kClassCount] = {};  ///< valid records of each weight class
  std::uint64_t duplicate_names = 0;         ///< records whose name an earlier one bears
};

/// Appends the listing's line of every record of the file at `path` to the
/// report, or its summary line, as `style` says, reading it once, `chunk`
/// bytes at a time. A file that is no record file, or cannot be read, fails
/// with the failure its loading would meet; the lines of the records read
/// before stay. A summary takes memory for every record's name, to count
/// those named twice.
bool ListFile(FileSystem& file_system, Report& report, const std::string& path, std::size_t chunk,
              ListStyle style, Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_LISTING_H_
