// SPDX-License-Identifier: MIT
#include "listing.h"

#include <cerrno>

#include "loader.h"
#include "messages.h"
#include "record.h"

namespace quelmix {
namespace {

// Appends the lines of `count` records, the first of index `start`.
bool ListRecords(Report& report, const std::string& file, bool json,
                 const unsigned char* records, std::uint64_t start, std::uint64_t count,
                 Failure* failure) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* record = records + i * kRecordSize;
    if (json)
      messages::ListJsonLine(report.lines(), file, start + i, record);
    else
      messages::ListLine(report.lines(), file, start + i, record);
    if (!report.FlushIfFull()) return Fail(Failure::WriteConsole(report.error()), failure);
  }
  return true;
}

// Lists a file that has no size to measure (standard input, a pipe, a
// FIFO) as its records come: whole records as they arrive, and a failure
// for bytes left over at its end, or for no byte at all, as a record file of
// that size would get.
bool ListStream(FileSystem& file_system, Report& report, const std::string& path,
                const std::string& file, std::size_t chunk, bool json, Failure* failure) {
  FileHandle handle = -1;
  if (int error = file_system.OpenStream(path, &handle))
    return Fail(Failure::OpenSource(path, error), failure);
  const OpenFile stream(file_system, handle);
  const auto size = static_cast<std::size_t>(RecordsPerChunk(chunk) * kRecordSize);
  const Block buffer = file_system.Allocate(size);
  bool listed = buffer != nullptr;
  if (!listed) Fail(Failure::AllocateFirst(path), failure);
  std::uint64_t total = 0;
  while (listed) {
    std::size_t got = 0;
    if (int error = file_system.ReadNext(stream.get(), buffer.get(), size, &got)) {
      listed = Fail(Failure::OpenSource(path, error), failure);
      break;
    }
    const std::uint64_t first = total / kRecordSize;
    total += got;
    listed = ListRecords(report, file, json, buffer.get(), first, got / kRecordSize, failure);
    if (got == size) continue;
    // The end: a cut record, or nothing at all, is no record file.
    if (listed && (total == 0 || got % kRecordSize != 0))
      listed = Fail(Failure::NotRecordFile(path, total), failure);
    break;
  }
  return listed;
}

}  // namespace

bool ListFile(FileSystem& file_system, Report& report, const std::string& path,
              std::size_t chunk, bool json, Failure* failure) {
  const std::string file = json ? messages::JsonFileFields(path) : messages::Listed(path);
  // "-" is standard input, read as it comes; so is a FIFO, opened once and
  // waited on for its writer (opened without waiting first, its writer
  // could come and go before it was opened again, its bytes gone).
  if (path == "-") return ListStream(file_system, report, path, file, chunk, json, failure);
  FileInfo info;
  if (file_system.InspectFollowing(path, &info) == 0 && info.fifo)
    return ListStream(file_system, report, path, file, chunk, json, failure);
  Source source(file_system, path);
  if (!source.Open(chunk, failure)) {
    // A pipe, a FIFO or a socket has no size to measure: it is listed as it
    // comes, read once.
    const bool unmeasured = (failure->step == Step::kOpenSource ||
                             failure->step == Step::kMeasureSource) &&
                            failure->error == ESPIPE;
    if (!unmeasured) return false;
    // Closed before the stream opens the file again.
    source.Close();
    return ListStream(file_system, report, path, file, chunk, json, failure);
  }
  const auto list = [&](const unsigned char* records, std::uint64_t start, std::uint64_t count) {
    return ListRecords(report, file, json, records, start, count, failure);
  };
  return source.Pass(list, failure);
}

}  // namespace quelmix
