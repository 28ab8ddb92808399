#include "loader.h"

#include <limits>

#include "messages.h"

namespace quelmix {
namespace {

// A source open for reading, measured and found to be a record file.
struct OpenSource {
  FileHandle file = -1;
  std::uint64_t size = 0;
  FileInfo info;
};

bool Fail(Step step, const std::string& path, int error, std::uint64_t number,
          Failure* failure) {
  failure->step = step;
  failure->path = path;
  failure->error = error;
  failure->number = number;
  return false;
}

// Opens a source and measures it; on failure the caller closes what it
// holds, in its own order.
bool Open(FileSystem& file_system, const std::string& path, OpenSource* source,
          Failure* failure) {
  if (int error = file_system.OpenForReading(path, &source->file, &source->info))
    return Fail(Step::kOpenSource, path, error, 0, failure);
  return true;
}

bool MeasureRecordFile(FileSystem& file_system, const std::string& path, OpenSource* source,
                       Failure* failure) {
  if (int error = file_system.MeasureSize(source->file, &source->size))
    return Fail(Step::kMeasureSource, path, error, 0, failure);
  if (source->size == 0 || source->size % kRecordSize != 0)
    return Fail(Step::kNotRecordFile, path, 0, source->size, failure);
  return true;
}

// Allocates the block for a source's records.
Block AllocateRecords(FileSystem& file_system, std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max()) return nullptr;
  return file_system.Allocate(static_cast<std::size_t>(size));
}

// Reads the whole source in one request; a short read is a failure.
bool ReadWhole(FileSystem& file_system, FileHandle file, Source* source, Failure* failure) {
  const auto size = static_cast<std::size_t>(source->count * kRecordSize);
  std::size_t got = 0;
  int error = file_system.ReadFromStart(file, source->records.get(), size, &got);
  if (error == 0 && got == size) return true;
  if (error == 0) error = kErrorShortRead;
  return Fail(Step::kReadSource, source->path, error, source->count, failure);
}

}  // namespace

bool LoadSources(FileSystem& file_system, Report& report, Source* first, Source* second,
                 Failure* failure) {
  // Both sources are measured before anything is allocated or printed, and
  // each failure releases what is held in the documented order.
  OpenSource fp1;
  OpenSource fp2;
  if (!Open(file_system, first->path, &fp1, failure)) return false;
  if (!MeasureRecordFile(file_system, first->path, &fp1, failure)) {
    file_system.Close(fp1.file);
    return false;
  }
  if (second) {
    if (!Open(file_system, second->path, &fp2, failure)) {
      file_system.Close(fp1.file);
      return false;
    }
    if (!MeasureRecordFile(file_system, second->path, &fp2, failure)) {
      file_system.Close(fp1.file);
      file_system.Close(fp2.file);
      return false;
    }
  }
  first->as_read = fp1.info;
  if (second) second->as_read = fp2.info;
  first->count = fp1.size / kRecordSize;
  first->records = AllocateRecords(file_system, fp1.size);
  if (!first->records) {
    file_system.Close(fp1.file);
    if (second) file_system.Close(fp2.file);
    return Fail(Step::kAllocateFirst, first->path, 0, 0, failure);
  }
  messages::RecordCount(report.lines(), first->path, first->count);
  if (second) {
    second->count = fp2.size / kRecordSize;
    second->records = AllocateRecords(file_system, fp2.size);
    if (!second->records) {
      first->records.reset();
      file_system.Close(fp1.file);
      file_system.Close(fp2.file);
      return Fail(Step::kAllocateSecond, second->path, 0, 0, failure);
    }
    messages::RecordCount(report.lines(), second->path, second->count);
  }
  if (!ReadWhole(file_system, fp1.file, first, failure)) {
    first->records.reset();
    file_system.Close(fp1.file);
    if (second) {
      second->records.reset();
      file_system.Close(fp2.file);
    }
    return false;
  }
  file_system.Close(fp1.file);
  if (!second) return true;
  if (!ReadWhole(file_system, fp2.file, second, failure)) {
    first->records.reset();
    second->records.reset();
    file_system.Close(fp2.file);
    return false;
  }
  file_system.Close(fp2.file);
  return true;
}

}  // namespace quelmix
