// SPDX-License-Identifier: MIT
#include "source.h"

#include "messages.h"
#include "report.h"

namespace quelmix {

bool Source::OpenRecordFile(Failure* failure) {
  FileHandle handle = -1;
  if (int error = file_system_.OpenForReading(path_, &handle, &as_read_))
    return Fail(Failure::OpenSource(path_, error), failure);
  file_ = OpenFile(file_system_, handle);
  std::uint64_t size = 0;
  if (int error = file_system_.MeasureSize(file_.get(), &size))
    return Fail(Failure::MeasureSource(path_, error), failure);
  // The size test comes first because an empty file would pass the remainder test. With a cut tail
  // accepted, two records and 5 more bytes give a count_ of 2 and a cut_bytes_ of 5.
  if (size < kRecordSize || (size % kRecordSize != 0 && !accept_cut_tail_))
    return Fail(Failure::NotRecordFile(path_, size), failure);
  count_ = size / kRecordSize;
  cut_bytes_ = size % kRecordSize;
  return true;
}

// Needs the count_ that OpenRecordFile() measured. That is at least 1, and so is per_chunk, so
// chunk_records_ is never 0 here; Pass() steps by it and would not advance otherwise.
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
  for (std::uint64_t start = 0; start < count_; start += chunk_records_) {
    // The last chunk may be shorter: 10 records with a buffer of 4 are read as 4, 4 and 2,
    // starting at records 0, 4 and 8.
    const std::uint64_t n = count_ - start < chunk_records_ ? count_ - start : chunk_records_;
    const auto size = static_cast<std::size_t>(n * kRecordSize);
    std::size_t got = 0;
    int error = file_system_.ReadAt(file_.get(), start * kRecordSize, buffer_.get(), size, &got);
    // Fewer bytes than the measured size promised count as an error, since the rest of the buffer
    // would not hold this chunk's records.
    if (error == 0 && got != size) error = kErrorShortRead;
    if (error != 0) return ReadFailure(error, failure);
    if (!visit(buffer_.get(), start, n)) return false;
  }
  return true;
}

void Source::Close() { file_.Close(); }

bool LoadSources(Report& report, Source* first, Source* second, std::size_t chunk,
                 Failure* failure) {
  // Both sources are measured before anything is allocated or printed.
  if (!first->OpenRecordFile(failure)) return false;
  if (second && !second->OpenRecordFile(failure)) return false;
  if (!first->AllocateBuffer(chunk)) return Fail(Failure::AllocateFirst(first->path_), failure);
  if (report.records() && !report.json())
    messages::RecordCount(report.lines(), report.ShownFile(first->path_), first->count_);
  if (second) {
    // The first source's count line may already be out when this fails, as each line follows its
    // own source's allocation.
    if (!second->AllocateBuffer(chunk))
      return Fail(Failure::AllocateSecond(second->path_), failure);
    if (report.records() && !report.json())
      messages::RecordCount(report.lines(), report.ShownFile(second->path_), second->count_);
  }
  return true;
}

}  // namespace quelmix
