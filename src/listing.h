// SPDX-License-Identifier: MIT
// The listing: what record files hold, one line a record, read without
// being changed.

#ifndef QUELMIX_LISTING_H_
#define QUELMIX_LISTING_H_

#include <cstddef>
#include <string>

#include "failure.h"
#include "file_system.h"
#include "report.h"

namespace quelmix {

/// Appends the listing's line of every record of the file at `path` to the
/// report (tab-separated, or JSON Lines when `json`), reading it once,
/// `chunk` bytes at a time. A file that is no record file, or cannot be
/// read, fails with the failure its loading would meet; the lines of the
/// records read before stay.
bool ListFile(FileSystem& file_system, Report& report, const std::string& path,
              std::size_t chunk, bool json, Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_LISTING_H_
