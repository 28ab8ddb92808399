// SPDX-License-Identifier: MIT
// Helpers shared by the tests: scratch folders, whole-file I/O, running the
// built tool, and a file system that fails on request.

#ifndef QUELMIX_TEST_SUPPORT_H_
#define QUELMIX_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "console.h"
#include "file_system.h"

namespace quelmix::testing {

/// Names in `folder`, sorted: what a run left there.
std::vector<std::string> ListFolder(const std::string& folder);

/// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  /// The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  /// Names in the folder, sorted.
  std::vector<std::string> List() const { return ListFolder(path_); }

 private:
  std::string path_;
};

/// Whole contents of a file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
/// Writes a whole file, failing the test on error.
void WriteFile(const std::string& path, const std::string& bytes);

/// printf into a string: tests format expected lines with the tool's
/// documented formats, independently of the tool's own formatting.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Expected report lines, formatted with the tool's documented formats:
/// a record-count line, a per-record line, and the two summary lines.
std::string Count(const char* file, unsigned count);
std::string Line(const char* file, const char* name, const char* verdict);
std::string Summary(const char* source1, unsigned first_count, const char* source2,
                    unsigned second_count, const char* destination, unsigned written);

/// "" when the file holds exactly `expected`, else where it first differs.
std::string Difference(const std::optional<std::string>& actual, const std::string& expected);

/// How to run the built tool.
struct RunOptions {
  std::vector<std::string> args;      ///< arguments after the program name
  std::string program;                ///< "" runs the tool
  std::string directory;              ///< working directory ("" = current)
  std::string stdout_path;            ///< "" captures standard output
  bool close_stdout = false;          ///< start with descriptor 1 closed
  bool stdout_reader_gone = false;    ///< standard output is a pipe nobody reads (Windows)
  std::optional<std::uint64_t> file_size_limit;  ///< RLIMIT_FSIZE (POSIX)
  /// Runs in the child just before the tool starts, after its streams are
  /// set (POSIX). It may end the child with status kCannotPrepare when what
  /// it sets up is not permitted here.
  std::function<void()> in_child;
};

/// Exit status of a child whose `in_child` could not set up its case.
inline constexpr int kCannotPrepare = 77;

/// What a run of the tool did.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;      ///< exit status, or -1 when killed
  int signal = 0;       ///< the signal that ended it, or 0
};

/// Runs the built tool (or `options.program`) and waits for it.
RunResult RunTool(const RunOptions& options);

/// The path of the built tool.
std::string ToolPath();

/// The words that start a built program: the program itself, after the
/// emulator's words in a cross build.
std::vector<std::string> ProgramWords(const std::string& program);


/// Whether the tool runs through an emulator (a cross build): what a test
/// sets up in the child (limits, namespaces, signals) then meets the
/// emulator, not the tool.
bool ToolIsEmulated();

/// Whether this build runs under AddressSanitizer, whose runtime handles
/// faults itself and starts slowly.
inline bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

/// `text` as the tool's console shows it: on Windows each "\n" is "\r\n".
std::string ConsoleText(std::string_view text);

/// Number of descriptors this process has open (POSIX).
int OpenDescriptorCount();

#ifndef _WIN32
/// Starts the built tool on `args` in `directory` with standard output on
/// `stdout_fd` and standard error on /dev/null, as a shell would: every
/// signal at its default action and none blocked. Does not wait.
int StartTool(const std::vector<std::string>& args, const std::string& directory, int stdout_fd,
              const std::function<void()>& in_child = {});

/// Waits for a started child and returns its wait status; one that outlives
/// `seconds` is killed and reported as a test failure, so that a hang fails
/// instead of blocking the suite.
int WaitForChild(int child, int seconds = 60);

/// An `in_child` step that sends the child's standard error to `path`.
std::function<void()> StandardErrorTo(const std::string& path);

/// Reads and drops everything from `reader` while the child runs, then
/// returns the child's wait status and closes `reader`.
int DrainAndWait(int child, int reader);

/// Whether `entry` is a temporary that the tool made for `file`.
bool IsTemporaryOf(const std::string& entry, const std::string& file);

/// The unprivileged user "nobody" and its group "nogroup".
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

/// Makes the calling child process the user nobody, member of `groups`
/// besides its own group, as `setpriv --reuid=nobody --regid=nogroup` would;
/// ends the child with kCannotPrepare where that is not permitted.
void BecomeNobody(const std::vector<gid_t>& groups = {});

/// A copy of the built tool in a folder that every user can reach: the build
/// itself may sit in a private folder, where nobody could not start it.
class ToolForEveryone {
 public:
  ToolForEveryone();
  const std::string& path() const { return path_; }
  /// Whether the user nobody can read and run every program that starts the
  /// copy (the copy, and the emulator of a cross build).
  bool RunnableByNobody() const;

 private:
  ScratchDir folder_;
  std::string path_;
};
#endif

/// A console that keeps what it is given.
class StringSink final : public ConsoleSink {
 public:
  int Write(std::string_view text) override {
    text_.append(text);
    return 0;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// Makes a folder the working directory for the life of the object, so that
/// in-process runs see short paths as a user types them.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

/// A file system that passes every call to the host's, except one chosen
/// call, which fails once (transient) or from then on (persistent).
class FaultyFileSystem final : public FileSystem {
 public:
  /// Fail the `nth` call counted over all operations (1-based); 0 fails none.
  void FailCall(int nth, int error, bool persistent) {
    fail_at_ = nth;
    error_ = error;
    persistent_ = persistent;
  }
  /// Make every removal fail with `error`, as in a folder that only grows.
  void RefuseRemovals(int error) { removal_error_ = error; }
  /// Make the `nth` call, when it is a read, stop half-way with no error.
  void ShortReadAt(int nth) { short_read_at_ = nth; }
  /// Make the `nth` call throw std::bad_alloc, as a call that needed memory
  /// and found none; Close and Remove, which release, never throw.
  void ThrowOutOfMemoryAt(int nth) { throw_at_ = nth; }
  /// Run `action` just before the `nth` read: another process at work on
  /// the files between two reads.
  void BeforeRead(int nth, std::function<void()> action) {
    before_read_at_ = nth;
    before_read_ = std::move(action);
  }

  /// Calls made so far, and their operation names in order.
  int calls() const { return calls_; }
  const std::vector<std::string>& log() const { return log_; }
  /// Handles opened and not closed.
  int open_handles() const { return open_handles_; }
  /// The paths of the files closed so far, in the order they were closed.
  const std::vector<std::string>& closed() const { return closed_; }
  /// For each file closed so far, whether it had been opened for reading.
  const std::vector<bool>& closed_for_reading() const { return closed_for_reading_; }

  int OpenForReading(const std::string& path, FileHandle* file, FileInfo* info) override;
  int MeasureSize(FileHandle file, std::uint64_t* size) override;
  int ReadAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) override;
  int OpenStream(const std::string& path, FileHandle* file) override;
  int ReadNext(FileHandle file, unsigned char* buffer, std::size_t size,
               std::size_t* got) override;
  int Close(FileHandle file) override;
  Block Allocate(std::size_t bytes) override;
  int Inspect(const std::string& path, FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int InspectFollowing(const std::string& path, FileInfo* info) override;
  int OwnDescriptorLink(const std::string& path, int* number) override;
  int InspectDescriptor(int number, DescriptorInfo* info) override;
  void ReadHostRules(HostRules* rules) override;
  int MayWrite(const std::string& path) override;
  int CutAtOffset(FileHandle file) override;
  bool WatchForWriters(FileHandle file) override;
  bool OpenedForWriting(FileHandle file) override;
  int OpenWatched(const std::string& path, FileHandle* file, FileInfo* info) override;
  int CreateTemporary(const std::string& prefix, unsigned mode, FileHandle* file,
                      std::string* path) override;
  int OpenForWriting(const std::string& path, FileHandle* file) override;
  int OpenDescriptor(int number, FileHandle* file) override;
  int CopyAttributes(const std::string& path, FileHandle file) override;
  int Write(FileHandle file, const Piece* pieces, std::size_t count) override;
  void StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  int Sync(FileHandle file) override;
  int SetMode(FileHandle file, unsigned mode) override;
  int SetOwner(FileHandle file, std::uint64_t uid, std::uint64_t gid, bool* owner_kept,
               bool* group_kept) override;
  int Rename(const std::string& from, const std::string& to) override;
  int MayCreateIn(const std::string& directory) override;
  int SyncDirectory(const std::string& directory) override;
  int Remove(const std::string& path) override;
  int ListFolder(const std::string& directory, std::vector<std::string>* names) override;
  int LinkAs(const std::string& path, const std::string& name, bool replace) override;

 private:
  // Counts the call; returns the error to inject, or 0 to pass it on.
  int Inject(const char* operation);

  int calls_ = 0;
  int removal_error_ = 0;
  int fail_at_ = 0;
  int error_ = 0;
  bool persistent_ = false;
  int short_read_at_ = 0;
  int throw_at_ = 0;
  int reads_ = 0;
  int before_read_at_ = 0;
  std::function<void()> before_read_;
  int open_handles_ = 0;
  std::vector<std::string> log_;
  std::map<FileHandle, std::string> paths_;
  std::vector<std::string> closed_;
  std::vector<bool> closed_for_reading_;
  std::set<FileHandle> reading_;
};

}  // namespace quelmix::testing

#endif  // QUELMIX_TEST_SUPPORT_H_
