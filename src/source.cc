// SPDX-License-Identifier: MIT
#include "source.h"

#include <cstring>

#include "digest.h"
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
  FileHandle handle = -1;
  if (int error = file_system_.OpenForReading(path_, &handle, &as_read_))
    return Fail(Failure::OpenSource(path_, error), failure);
  file_ = OpenFile(file_system_, handle);
  std::uint64_t size = 0;
  if (int error = file_system_.MeasureSize(file_.get(), &size))
    return Fail(Failure::MeasureSource(path_, error), failure);
  if (size < kRecordSize || (size % kRecordSize != 0 && !accept_cut_tail_))
    return Fail(Failure::NotRecordFile(path_, size), failure);
  count_ = size / kRecordSize;
  cut_bytes_ = size % kRecordSize;
  return true;
}

bool Source::AllocateBuffer(std::size_t chunk) {
  const std::uint64_t per_chunk = RecordsPerChunk(chunk);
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
      int error = file_system_.ReadAt(file_.get(), start * kRecordSize, buffer_.get(), size, &got);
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

void Source::Close() { file_.Close(); }

}  // namespace quelmix
