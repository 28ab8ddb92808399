// SPDX-License-Identifier: MIT
#include "listing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "display.h"
#include "source.h"
#include "messages.h"

namespace quelmix {
namespace {

// What a listing of one file writes as it reads it: a line a record, or the
// counts of its summary line.
class FileLister {
 public:
  FileLister(Report& report, const std::string& path, ListStyle style)
      : report_(report),
        style_(style),
        file_(style.json ? messages::JsonFileFields(path) : Listed(path)) {}

  // Makes room for the names of `records` records, where the size is known.
  void Expect(std::uint64_t records) {
    if (style_.summary) names_.reserve(static_cast<std::size_t>(records));
  }

  // Takes `count` records, the first of index `start`.
  bool Take(const unsigned char* records, std::uint64_t start, std::uint64_t count,
            Failure* failure) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* record = records + i * kRecordSize;
      if (style_.summary) {
        Count(record);
        continue;
      }
      if (style_.json)
        messages::ListJsonLine(report_.lines(), file_, start + i, record);
      else
        messages::ListLine(report_.lines(), file_, start + i, record);
      if (!report_.FlushIfFull()) return Fail(Failure::WriteConsole(report_.error()), failure);
    }
    return true;
  }

  // Ends the file: its summary line, once every record was taken.
  bool End(Failure* failure) {
    if (!style_.summary) return true;
    std::sort(names_.begin(), names_.end());
    // Past the distinct names, one for each record named as one before it.
    const auto distinct_end = std::unique(names_.begin(), names_.end());
    summary_.duplicate_names = static_cast<std::uint64_t>(names_.end() - distinct_end);
    if (style_.json)
      messages::SummaryJsonLine(report_.lines(), file_, summary_);
    else
      messages::SummaryLine(report_.lines(), file_, summary_);
    if (!report_.FlushIfFull()) return Fail(Failure::WriteConsole(report_.error()), failure);
    return true;
  }

 private:
  // A name, zero-filled to the field's size: names hold no zero byte, so two
  // keys are equal exactly when the names are.
  using NameKey = std::array<char, kNameSize>;

  void Count(const unsigned char* record) {
    ++summary_.records;
    if (IsValid(record)) {
      ++summary_.valid;
      ++summary_.of_class[WeightClass(record)];
    }
    NameKey key{};
    const std::string_view name = Name(record);
    std::copy(name.begin(), name.end(), key.begin());
    // Sorted at the end, not hashed: names chosen to collide could not make
    // the count quadratic.
    names_.push_back(key);
  }

  Report& report_;
  ListStyle style_;
  std::string file_;  // the file's name as its lines show it
  FileSummary summary_;
  std::vector<NameKey> names_;
};

// Lists a file that has no size to measure (standard input, a pipe, a
// FIFO) as its records come: whole records as they arrive, and a failure
// for bytes left over at its end, or for no byte at all, as a record file of
// that size would get.
bool ListStream(FileSystem& file_system, FileLister& lister, const std::string& path,
                std::size_t chunk, Failure* failure) {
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
    listed = lister.Take(buffer.get(), first, got / kRecordSize, failure);
    if (got == size) continue;
    // The end: a cut record, or nothing at all, is no record file.
    if (listed && (total == 0 || got % kRecordSize != 0))
      listed = Fail(Failure::NotRecordFile(path, total), failure);
    break;
  }
  return listed && lister.End(failure);
}

}  // namespace

bool ListFile(FileSystem& file_system, Report& report, const std::string& path, std::size_t chunk,
              ListStyle style, Failure* failure) {
  FileLister lister(report, path, style);
  // "-" is standard input, read as it comes; so is a FIFO, opened once and
  // waited on for its writer (opened without waiting first, its writer
  // could come and go before it was opened again, its bytes gone).
  if (path == "-") return ListStream(file_system, lister, path, chunk, failure);
  FileInfo info;
  if (file_system.Inspect(path, Links::kFollowed, &info) == 0 && info.fifo)
    return ListStream(file_system, lister, path, chunk, failure);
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
    return ListStream(file_system, lister, path, chunk, failure);
  }
  lister.Expect(source.count());
  const auto list = [&](const unsigned char* records, std::uint64_t start, std::uint64_t count) {
    return lister.Take(records, start, count, failure);
  };
  return source.Pass(list, failure) && lister.End(failure);
}

}  // namespace quelmix
