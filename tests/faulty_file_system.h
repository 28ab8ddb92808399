// SPDX-License-Identifier: MIT
// A file system that passes every call to the host's and fails the one a
// test names: by operation, file and occurrence ("the second read of
// a.dat", "the first open of b.dat"), or by its number among all calls, for
// a sweep that fails every call of a run in turn. It logs every call with
// the file it is on, so that a test can tell what a call was for by what it
// touched, never by where it comes in the run.

#ifndef QUELMIX_FAULTY_FILE_SYSTEM_H_
#define QUELMIX_FAULTY_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_system.h"

namespace quelmix::testing {

/// Which call a fault hits: the `occurrence`-th call (1-based) of
/// `operation`, counting only calls on `path` when one is given. With no
/// operation, every call counts: NthCall(7) is the seventh call of the run,
/// whatever it is.
struct Call {
  std::string operation;  ///< a FileSystem member's name, as "ReadAt"; "" for any
  int occurrence = 1;
  std::string path;       ///< the file the call is on, as the run names it; "" for any
};
inline Call NthCall(int nth) { return {"", nth, ""}; }

/// One call of a run, as the log keeps it.
struct LoggedCall {
  std::string operation;     ///< a FileSystem member's name, as "ReadAt"
  /// The file or folder the call is on, as the run names it; for an
  /// allocation, the file whose records were later read into the block
  /// ("" while none was).
  std::string path;
  /// The name a Rename or LinkAs gives `path`.
  std::string to;
  bool reading = false;      ///< on a handle opened for reading
  /// What a Rename returned: one the system could not make (a swap where
  /// it has none) renamed nothing.
  int result = 0;
  std::uint64_t offset = 0;  ///< where a ReadAt, or a CopyRange, reads from
};

/// The number (1-based, as NthCall counts, removals left out) of the call
/// that `call` selects in `log`, or 0 when the log holds none: a call whose
/// file is known only after it (an allocation) or whose file's name is drawn
/// for each run (a temporary) is found in the log of a run that met no
/// fault, then failed by its number in the same run again.
int NumberOf(const std::vector<LoggedCall>& log, const Call& call);

class FaultyFileSystem final : public FileSystem {
 public:
  /// Make `call` fail with `error`: once (transient), or it and every call
  /// after it (persistent).
  void Fail(const Call& call, int error, bool persistent = false) {
    fail_ = {call};
    error_ = error;
    persistent_ = persistent;
  }
  /// Fail the `nth` call counted over all operations (1-based).
  void FailCall(int nth, int error, bool persistent) { Fail(NthCall(nth), error, persistent); }
  /// Make `read`, when it is a read, stop half-way with no error.
  void ShortRead(const Call& read) { short_read_ = {read}; }
  /// Make `call` throw std::bad_alloc, as a call that needed memory and
  /// found none; Close and Remove, which release, never throw.
  void ThrowOutOfMemory(const Call& call) { throw_ = {call}; }
  /// Make every removal fail with `error`, as in a folder that only grows.
  void RefuseRemovals(int error) { removal_error_ = error; }
  /// Run `action` just before `call` ("before the 2nd ReadAt of a.dat"):
  /// another process at work on the files between two calls of the run.
  void Before(const Call& call, std::function<void()> action) {
    before_ = {call};
    before_action_ = std::move(action);
  }

  /// Calls made so far; each with its file, and their operation names, in
  /// the order made.
  int calls() const { return calls_; }
  const std::vector<LoggedCall>& logged() const { return logged_; }
  const std::vector<std::string>& log() const { return log_; }
  /// How many calls of `operation` were made so far.
  int count(const std::string& operation) const;
  /// Handles opened and not closed.
  int open_handles() const { return open_handles_; }

  int Open(FileHandle folder, const std::string& path, FileHandle* file, FileInfo* info) override;
  int MeasureSize(FileHandle file, std::uint64_t* size) override;
  int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) override;
  int OpenStream(const std::string& path, FileHandle* file) override;
  int Close(FileHandle file) override;
  Block Allocate(std::size_t bytes) override;
  int Describe(FileHandle folder, const std::string& path, Links links,
               FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int InspectDescriptor(int number, DescriptorInfo* info) override;
  void DescribeProcess(Process* process) override;
  int MayWrite(const std::string& path, Writing how) override;
  int OpenFolder(const std::string& directory, FileHandle* folder) override;
  int CreateTemporary(FileHandle folder, const std::string& name, unsigned mode,
                      FileHandle* file) override;
  int OpenForWriting(const std::string& path, FileHandle* file) override;
  int KeepOwnerAndMode(FileHandle from, const FileInfo& of, FileHandle file) override;
  int Write(FileHandle file, const Piece* pieces, std::size_t count) override;
  int CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override;
  void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  int Sync(FileHandle file) override;
  int Rename(FileHandle folder, const std::string& from, const std::string& to,
             RenameHow how) override;
  int LockExclusive(const std::string& path, const std::function<void()>& waiting,
                    FileHandle* file, FileInfo* info) override;
  int Remove(FileHandle folder, const std::string& name) override;
  int List(FileHandle folder, const std::string& directory,
           std::vector<std::string>* names) override;
  int LinkAs(FileHandle file, FileHandle folder, const std::string& file_name,
             const std::string& name) override;
  int TryLock(FileHandle file) override;

 private:
  // A fault waiting for its call; it counts the calls that match it.
  struct Armed {
    std::optional<Call> call;
    int seen = 0;
    // Counts `operation` on `path` if it matches; true on the chosen one.
    bool Hits(const char* operation, const std::string& path);
  };

  // Logs the call and runs the action due before it.
  void Log(LoggedCall call);
  // Logs and counts the call; returns the error to inject, or 0 to pass it
  // on.
  int Inject(LoggedCall call);
  int Inject(const char* operation, const std::string& path = "") {
    return Inject(LoggedCall{operation, path, ""});
  }
  // The call on `file`, logged with its path and whether it reads.
  LoggedCall On(const char* operation, FileHandle file) const;
  // Names the allocation that `buffer` lies in by the file read into it.
  void ReadInto(const unsigned char* buffer, const std::string& path);
  // The path a handle was opened on.
  std::string PathOf(FileHandle file) const;
  // Keeps track of a handle just opened.
  void Opened(FileHandle file, const std::string& path, bool reading);
  std::string In(FileHandle folder, const std::string& name) const;

  int calls_ = 0;
  Armed fail_;
  int error_ = 0;
  bool persistent_ = false;
  bool failing_ = false;  // a persistent fault has been met
  Armed short_read_;
  bool short_read_now_ = false;
  Armed throw_;
  int removal_error_ = 0;
  Armed before_;
  std::function<void()> before_action_;
  int open_handles_ = 0;
  std::vector<LoggedCall> logged_;
  std::vector<std::string> log_;
  std::map<FileHandle, std::string> paths_;
  std::map<FileHandle, std::string> folders_;  // a folder's handle -> its directory part
  std::set<FileHandle> reading_;
  // Blocks allocated and not yet named: where each starts, its size and
  // the number of its entry in the log.
  struct Allocation {
    const unsigned char* start;
    std::size_t size;
    std::size_t entry;
  };
  std::vector<Allocation> unnamed_;
};

}  // namespace quelmix::testing

#endif  // QUELMIX_FAULTY_FILE_SYSTEM_H_
