// SPDX-License-Identifier: MIT
#include "listing.h"

#include "loader.h"
#include "messages.h"
#include "record.h"

namespace quelmix {

bool ListFile(FileSystem& file_system, Report& report, const std::string& path,
              std::size_t chunk, bool json, Failure* failure) {
  Source source(file_system, path);
  if (!source.Open(chunk, failure)) return false;
  const std::string file = json ? messages::JsonFileFields(path) : messages::Listed(path);
  const auto list = [&](const unsigned char* records, std::uint64_t start, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* record = records + i * kRecordSize;
      if (json)
        messages::ListJsonLine(report.lines(), file, start + i, record);
      else
        messages::ListLine(report.lines(), file, start + i, record);
      if (!report.FlushIfFull()) {
        *failure = ConsoleFailure(report.error());
        return false;
      }
    }
    return true;
  };
  return source.Pass(list, failure);
}

}  // namespace quelmix
