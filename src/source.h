// SPDX-License-Identifier: MIT
// A source of a run: a record file opened once, measured, and read once,
// chunk by chunk, by its pass, into one buffer of its own; and the loading
// of a run's sources, which opens, measures and refuses them before any
// output is opened: memory does not grow with the files.

#ifndef QUELMIX_SOURCE_H_
#define QUELMIX_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "failure.h"
#include "file_system.h"
#include "quelmix/records.h"

namespace quelmix {

class Report;

/// Bytes of a source read at a time: whole records, just under 256 KiB.
/// Small enough that a chunk is still in the processor's cache when its
/// records are checked, reported and written; large enough that the calls
/// cost nothing beside the copying.
inline constexpr std::size_t kReadChunk = (std::size_t{256} << 10) / kRecordSize * kRecordSize;

/// Whole records in a read of `chunk` bytes: at least one, however small
/// the chunk.
inline std::uint64_t RecordsPerChunk(std::size_t chunk) {
  return chunk / kRecordSize > 0 ? chunk / kRecordSize : 1;
}

/// Called for each chunk of a pass: `count` records starting with record
/// number `first`, stored back to back at `records`. Returns false to stop
/// the pass, having described the failure.
using ChunkVisitor =
    std::function<bool(const unsigned char* records, std::uint64_t first, std::uint64_t count)>;

/// A source file, open from its loading until its last pass is over.
class Source {
 public:
  Source(FileSystem& file_system, std::string path)
      : file_system_(file_system), path_(std::move(path)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& path() const { return path_; }
  /// Number of records, from the size measured at loading.
  std::uint64_t count() const { return count_; }
  /// Whether the source fits in one chunk: its records stay in the buffer
  /// they were read into until the run ends. Otherwise a chunk's records
  /// are gone when the next one is read.
  bool kept_whole() const { return chunk_records_ == count_; }
  /// The file as it was opened for reading.
  const FileInfo& as_read() const { return as_read_; }
  /// The file, open for reading until Close().
  FileHandle file() const { return file_.get(); }

  /// Takes a file cut short, whose size is no multiple of a record: its
  /// records are its whole ones, and the bytes after the last of them are
  /// left out. A file that holds no whole record is still refused. Call it
  /// before loading.
  void AcceptCutTail() { accept_cut_tail_ = true; }
  /// Bytes after the last whole record, left out; 0 unless a cut file was
  /// accepted.
  std::uint64_t cut_bytes() const { return cut_bytes_; }

  /// Opens and measures a source read on its own, and gets its buffer of
  /// `chunk` bytes: refused unless it is a record file, as at loading.
  bool Open(std::size_t chunk, Failure* failure);

  /// Reads every record in file order, one chunk at a time into the
  /// buffer, and hands each chunk to `visit` before the next is read over
  /// it. A read that fails or ends early fails the pass as a read of this
  /// source.
  bool Pass(const ChunkVisitor& visit, Failure* failure);

  /// Closes the file once its passes are over, so that other processes
  /// may write it again; a no-op once closed. Otherwise it closes when the
  /// source goes out of scope.
  void Close();

 private:
  friend bool LoadSources(Report&, Source*, Source*, std::size_t, Failure*);
  /// Opens the file and learns its record count; refuses a file whose size
  /// is 0 or no multiple of a record (or, accepting a cut file, less than
  /// one record).
  bool OpenRecordFile(Failure* failure);
  /// Gets the buffer: a chunk of `chunk` bytes, or the whole source when it
  /// is smaller.
  bool AllocateBuffer(std::size_t chunk);
  bool ReadFailure(int error, Failure* failure) const;

  FileSystem& file_system_;
  std::string path_;
  OpenFile file_;
  FileInfo as_read_;
  std::uint64_t count_ = 0;
  Block buffer_;
  std::uint64_t chunk_records_ = 0;  // records the buffer holds
  bool accept_cut_tail_ = false;     // a size past the last whole record is taken
  std::uint64_t cut_bytes_ = 0;      // bytes after the last whole record
};

/// Loads one source (`second` null) or two: opens and measures both, then
/// gets the buffer of each, printing a record-count line for each, before
/// any output is opened and any record is read. Reads will go `chunk` bytes
/// at a time (whole records). The files stay open for the passes, whether
/// loading failed or not: each closes with its source.
bool LoadSources(Report& report, Source* first, Source* second, std::size_t chunk,
                 Failure* failure);

}  // namespace quelmix

#endif  // QUELMIX_SOURCE_H_
