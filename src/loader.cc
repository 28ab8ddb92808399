// SPDX-License-Identifier: MIT
#include "loader.h"

#include <cstring>

#include "digest.h"
#include "merge_index.h"
#include "messages.h"
#include "record.h"

namespace quelmix {
namespace {

std::uint64_t Load64(const unsigned char* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Adds to `digest` the bytes of each record that a verdict depends on:
// name, chassis, weight and cost. A later pass that finds them changed would
// otherwise decide on records the loading never saw.
void AddRecords(Digest& digest, const unsigned char* records, std::uint64_t count) {
  static_assert(kChassisOffset + 1 == 22 && kNameSize == 21, "name and chassis in 22 bytes");
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* record = records + i * kRecordSize;
    digest.Add(Load64(record));
    digest.Add(Load64(record + 8));
    digest.Add(Load64(record + 14));  // bytes 14 to 21: the name's end, the chassis
    digest.Add((std::uint64_t{LoadLe32(record + kWeightOffset)} << 32) |
               LoadLe32(record + kCostOffset));
  }
}

}  // namespace

bool Source::OpenRecordFile(Failure* failure) {
  if (int error = file_system_.OpenForReading(path_, &file_, &as_read_))
    return Fail(Failure::OpenSource(path_, error), failure);
  open_ = true;
  // From the first read on, a writer anywhere is noticed where the system
  // can tell: a change in place keeps the size, and may keep the times.
  watched_ = file_system_.WatchForWriters(file_);
  std::uint64_t size = 0;
  if (int error = file_system_.MeasureSize(file_, &size))
    return Fail(Failure::MeasureSource(path_, error), failure);
  if (size < kRecordSize || (size % kRecordSize != 0 && !accept_cut_tail_))
    return Fail(Failure::NotRecordFile(path_, size), failure);
  count_ = size / kRecordSize;
  cut_bytes_ = size % kRecordSize;
  return true;
}

bool Source::AllocateBuffer(std::size_t chunk) {
  const std::uint64_t per_chunk = chunk / kRecordSize > 0 ? chunk / kRecordSize : 1;
  chunk_records_ = count_ < per_chunk ? count_ : per_chunk;
  buffer_ = file_system_.Allocate(static_cast<std::size_t>(chunk_records_ * kRecordSize));
  return buffer_ != nullptr;
}

bool Source::Open(std::size_t chunk, Failure* failure) {
  if (!OpenRecordFile(failure)) return false;
  if (!AllocateBuffer(chunk)) return Fail(Failure::AllocateFirst(path_), failure);
  return true;
}

bool Source::ReadFailure(int error, Failure* failure) const {
  return Fail(Failure::ReadSource(path_, error, count_), failure);
}

bool Source::Pass(const ChunkVisitor& visit, Failure* failure) {
  const bool whole = kept_whole();
  const bool read = passes_ == 0 || !whole;
  Digest digest(RunKey());
  for (std::uint64_t start = 0; start < count_; start += chunk_records_) {
    const std::uint64_t n = count_ - start < chunk_records_ ? count_ - start : chunk_records_;
    if (read) {
      const auto size = static_cast<std::size_t>(n * kRecordSize);
      std::size_t got = 0;
      int error = file_system_.ReadAt(file_, start * kRecordSize, buffer_.get(), size, &got);
      if (error == 0 && got != size) error = kErrorShortRead;
      if (error != 0) return ReadFailure(error, failure);
      // Only a source that is read again has its reads compared.
      if (!whole) AddRecords(digest, buffer_.get(), n);
    }
    if (!visit(buffer_.get(), start, n)) return false;
  }
  if (passes_++ == 0) {
    digest_ = digest.Value();
    // Kept whole, the source needs its file no longer.
    if (whole) Close();
  } else if (read && digest.Value() != digest_) {
    return ReadFailure(kErrorSourceChanged, failure);
  }
  return true;
}

void Source::Close() {
  if (open_) {
    OpenedForWriting();
    file_system_.Close(file_);
  }
  open_ = false;
}

bool Source::OpenedForWriting() {
  if (open_ && watched_ && file_system_.OpenedForWriting(file_)) written_meanwhile_ = true;
  return written_meanwhile_;
}

bool LoadSources(Report& report, Source* first, Source* second, MergeIndex* index,
                 std::size_t chunk, Failure* failure) {
  // Both sources are measured before anything is allocated or printed.
  if (!first->OpenRecordFile(failure)) return false;
  if (second && !second->OpenRecordFile(failure)) return false;

  if (!first->AllocateBuffer(chunk))
    return Fail(Failure::AllocateFirst(first->path_), failure);
  if (report.records())
    messages::RecordCount(report.lines(), report.ShownFile(first->path_), first->count_);
  if (second) {
    if (!second->AllocateBuffer(chunk) || (index && !index->Reserve(second->count_)))
      return Fail(Failure::AllocateSecond(second->path_), failure);
    if (report.records())
      messages::RecordCount(report.lines(), report.ShownFile(second->path_), second->count_);
  }

  std::uint64_t valid = 0;
  const auto count_valid = [&valid](const unsigned char* records, std::uint64_t,
                                    std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) valid += IsValid(records + i * kRecordSize);
    return true;
  };
  if (!first->Pass(count_valid, failure)) return false;
  first->valid_ = valid;
  if (second) {
    valid = 0;
    const auto name_valid = [&valid, index](const unsigned char* records, std::uint64_t,
                                            std::uint64_t count) {
      for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* record = records + i * kRecordSize;
        if (!IsValid(record)) continue;
        ++valid;
        if (index) index->AddName(record);
      }
      return true;
    };
    if (!second->Pass(name_valid, failure)) return false;
    second->valid_ = valid;
    if (index) index->Seal();
  }
  return true;
}

}  // namespace quelmix
