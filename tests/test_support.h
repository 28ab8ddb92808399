// SPDX-License-Identifier: MIT
// Helpers shared by the tests: scratch folders, whole-file I/O, running the
// built tool.

#ifndef QUELMIX_TEST_SUPPORT_H_
#define QUELMIX_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "file_system.h"
#include "string_sink.h"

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
  /// A run that outlives this is killed and fails the test (POSIX), so that
  /// a hung tool fails its test instead of blocking the suite.
  int time_limit_seconds = 60;
};

/// Exit status of a child whose `in_child` could not set up its case.
inline constexpr int kCannotPrepare = 77;

/// What a run of the tool did.
struct ToolResult {
  std::string out;
  std::string err;
  int status = -1;      ///< exit status, or -1 when killed
  int signal = 0;       ///< the signal that ended it, or 0
};

/// Runs the built tool (or `options.program`) and waits for it, at most
/// `options.time_limit_seconds`.
ToolResult RunTool(const RunOptions& options);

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

/// In a forked child: becomes strace with `strace_options`, tracing the
/// built tool on `args`. Does not return; a failed exec ends the child with
/// status 123.
[[noreturn]] void ExecToolUnderStrace(std::vector<std::string> strace_options,
                                      const std::vector<std::string>& args);

/// Waits for a started child and returns its wait status; one that outlives
/// `seconds` is killed and reported as a test failure, so that a hang fails
/// instead of blocking the suite.
int WaitForChild(int child, int seconds = 60);

/// An `in_child` step that opens `path` with `flags` as descriptor `number`,
/// as a shell's redirection does; ends the child with kCannotPrepare when it
/// cannot.
std::function<void()> OpenAs(int number, const std::string& path, int flags);

/// An `in_child` step that sends the child's standard error to `path`.
std::function<void()> StandardErrorTo(const std::string& path);

/// Reads and drops everything from `reader` while the child runs, then
/// returns the child's wait status and closes `reader`.
int DrainAndWait(int child, int reader);

/// Whether `entry` is a temporary that the tool made for `file`.
bool IsTemporaryOf(const std::string& entry, const std::string& file);

/// Waits up to `seconds` for a temporary of `file` to appear in `folder`;
/// whether it did.
bool TemporaryAppears(const std::string& folder, const std::string& file, int seconds);

/// Makes folders of 250-byte names, one in the other, in the working
/// directory, down to where a file name of 70 bytes still gives a path
/// shorter than PATH_MAX while its temporary's would not; returns that
/// folder's relative path, ending in '/', or "" when a folder cannot be
/// made (a test failure).
std::string FoldersNearThePathLimit();

/// Everything under a folder, by path relative to it: each file's bytes,
/// or what else it is (folder, link and its target, FIFO, device), with
/// its mode and owner. Two snapshots differ when anything was changed,
/// left or removed.
using FolderSnapshot = std::map<std::string, std::string>;
FolderSnapshot Snapshot(const std::string& folder);

/// The unprivileged user "nobody" and its group "nogroup".
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

/// Makes the calling child process the user nobody, member of `groups`
/// besides its own group, as `setpriv --reuid=nobody --regid=nogroup` would;
/// ends the child with kCannotPrepare where that is not permitted.
void BecomeNobody(const std::vector<gid_t>& groups = {});

/// What the tests that run the tool as the user nobody share: a copy of the
/// built tool in a folder that every user can reach (the build itself may
/// sit in a private folder, where nobody could not start it), and runs of
/// that copy as nobody. A test that needs nobody skips when it cannot be
/// had here:
///   const AsNobody nobody;
///   if (!nobody.possible()) GTEST_SKIP() << AsNobody::kImpossible;
class AsNobody {
 public:
  static constexpr char kImpossible[] = "nobody cannot run the tool here";

  AsNobody();
  /// Whether the user nobody can read and run every program that starts the
  /// copy (the copy, and the emulator of a cross build).
  bool possible() const { return possible_; }
  /// The copy, which root's runs in the same test use too.
  const std::string& tool() const { return tool_; }
  /// Runs the copy as nobody, member of `groups` besides its own group,
  /// after the options' own `in_child`.
  ToolResult Run(RunOptions options, const std::vector<gid_t>& groups = {}) const;

  /// Makes a scratch folder one that nobody can reach and write in.
  static void OpenToEveryone(const ScratchDir& dir);
  /// Gives a folder or file to nobody.
  static void GiveToNobody(const std::string& path);

 private:
  ScratchDir folder_;
  std::string tool_;
  bool possible_ = false;
};
#endif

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

}  // namespace quelmix::testing

#endif  // QUELMIX_TEST_SUPPORT_H_
