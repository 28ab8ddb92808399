// SPDX-License-Identifier: MIT
// The parts of the test helpers that need POSIX: scratch folders, running a
// program with its streams captured, giving up root, and counting open
// descriptors.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quelmix::testing {
namespace {

// What a shell gives a command: every signal at its default action and none
// blocked, whatever the test runner set for itself; and no core files.
void AsFromAShell() {
  // SIG_IGN and the blocked mask survive execv, so both must be undone here. The calls for SIGKILL
  // and SIGSTOP fail, which does no harm.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

// The pointers lead into the strings of `words`, which must stay alive and unchanged until the
// exec.
std::vector<char*> Words(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts `program` on `args` in a child, through the emulator in a cross
// build: `prepare` sets the child's folder and streams, the child is then
// made as a shell would start it, and `in_child` runs last. Does not wait.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::function<void()>& prepare, const std::function<void()>& in_child) {
  std::vector<std::string> words = ProgramWords(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = Words(words);
  const pid_t child = fork();
  if (child == 0) {
    prepare();
    AsFromAShell();
    // By now `prepare` has opened the streams and signals are at their defaults, so `in_child` can
    // override either, or drop root without losing the streams.
    if (in_child) in_child();
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit keeps the child from running the test runner's exit handlers
    // or flushing its copied buffers.
    _exit(123);
  }
  return child;
}

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X's in place, so `pattern` then holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

ToolResult RunTool(const RunOptions& options) {
  // Here a reader that goes away is a signal, checked on its own.
  if (options.stdout_reader_gone) ADD_FAILURE() << "stdout_reader_gone is for Windows";
  // A folder of its own, so the captured streams don't show up in listings of the folder under
  // test.
  ScratchDir capture;
  const std::string out_path =
      options.stdout_path.empty() ? capture / "stdout" : options.stdout_path;
  const std::string err_path = capture / "stderr";
  const auto prepare = [&] {
    // Comes before the opens, so a relative `stdout_path` is resolved inside `directory`.
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(120);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(121);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    // Closed after the dup2 calls, so the tool starts with no descriptor 1 at all.
    if (options.close_stdout) close(1);
    // The limit also covers the captured streams. A write past it raises SIGXFSZ, which ends the
    // tool and shows in `result.signal` unless `in_child` ignores that signal.
    if (options.file_size_limit) {
      rlimit limit = {*options.file_size_limit, *options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
    }
  };
  const pid_t child =
      StartProgram(options.program.empty() ? ToolPath() : options.program, options.args, prepare,
                   options.in_child);
  ToolResult result;
  const int status = WaitForChild(child, options.time_limit_seconds);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (options.stdout_path.empty()) result.out = ReadFile(out_path).value_or("");
  result.err = ReadFile(err_path).value_or("");
  return result;
}

// Returns the child's process id at once; the caller has to wait for it. `stdout_fd` stays open in
// the caller.
int StartTool(const std::vector<std::string>& args, const std::string& directory, int stdout_fd,
              const std::function<void()>& in_child) {
  const auto prepare = [&] {
    if (chdir(directory.c_str()) != 0) _exit(120);
    dup2(stdout_fd, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
  };
  return StartProgram(ToolPath(), args, prepare, in_child);
}

// Replaces the calling process, so call it in a forked child.
void ExecToolUnderStrace(std::vector<std::string> strace_options,
                         const std::vector<std::string>& args) {
  std::vector<std::string> words = {"strace"};
  words.insert(words.end(), strace_options.begin(), strace_options.end());
  words.push_back(ToolPath());
  words.insert(words.end(), args.begin(), args.end());
  execvp("strace", Words(words).data());
  _exit(123);
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like. It polls because a
// blocking waitpid could not keep the time limit.
int WaitForChild(int child, int seconds) {
  using Clock = std::chrono::steady_clock;
  int status = 0;
  for (auto until = Clock::now() + std::chrono::seconds(seconds);;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) return status;
    if (Clock::now() > until) {
      ADD_FAILURE() << "the tool did not end within " << seconds << " s: killed";
      kill(child, SIGKILL);
      // Reaps the killed child, so the status returned reports SIGKILL.
      waitpid(child, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// For use as `in_child`. It captures by value because it runs after this call has returned.
std::function<void()> OpenAs(int number, const std::string& path, int flags) {
  return [number, path, flags] {
    const int fd = open(path.c_str(), flags);
    if (fd < 0 || dup2(fd, number) != number) _exit(kCannotPrepare);
  };
}

std::function<void()> StandardErrorTo(const std::string& path) {
  return [path] { dup2(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2); };
}

// Reading goes on beside the wait, since a full pipe would block the tool until its time limit.
// The thread stops at end of file, so the caller must first close its own copy of the write end.
int DrainAndWait(int child, int reader) {
  std::thread drain([reader] {
    char chunk[1 << 16];
    while (read(reader, chunk, sizeof chunk) > 0) {
    }
  });
  const int status = WaitForChild(child);
  drain.join();
  // Closed after the join, as the thread reads from it until then.
  close(reader);
  return status;
}

// Maps each path below `folder` to its mode, owner and content: a file holding "abc" may give
// "/sub/a" the value "100644 0:0 abc". Times are left out, so a rewrite with the same bytes goes
// unnoticed.
FolderSnapshot Snapshot(const std::string& folder) {
  FolderSnapshot snapshot;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().string();
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0) continue;
    std::string what = Printf("%o %u:%u ", static_cast<unsigned>(info.st_mode),
                              static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid));
    if (S_ISREG(info.st_mode)) {
      what += ReadFile(path).value_or("(unreadable)");
    } else if (S_ISLNK(info.st_mode)) {
      what += "-> " + std::filesystem::read_symlink(path).string();
    }
    snapshot[path.substr(folder.size())] = what;
  }
  return snapshot;
}

// For "a.dat", ".a.dat.quelmix-Ab12Cd" matches; a suffix of five or seven characters does not.
bool IsTemporaryOf(const std::string& entry, const std::string& file) {
  static const std::regex pattern(R"(\.(.+)\.quelmix-[A-Za-z0-9]{6})");
  std::smatch match;
  return std::regex_match(entry, match, pattern) && match[1] == file;
}

// A temporary that comes and goes between two listings is missed.
bool TemporaryAppears(const std::string& folder, const std::string& file, int seconds) {
  using Clock = std::chrono::steady_clock;
  for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
    for (const auto& entry : ListFolder(folder))
      if (IsTemporaryOf(entry, file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string FoldersNearThePathLimit() {
  std::string folder;
  // Each turn adds 251 bytes, and 70 are kept for a file name. At 3765 bytes, 3765 + 321 is still
  // below 4090, so the loop ends after 16 folders with 4016 bytes. The path is relative to the
  // current folder.
  while (folder.size() + 251 + 70 < 4090) {
    folder += std::string(250, 'f') + "/";
    if (mkdir(folder.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir: " << std::strerror(errno);
      return "";
    }
  }
  return folder;
}

void BecomeNobody(const std::vector<gid_t>& groups) {
  // The user id goes last: without root, the groups could no longer be changed. Setting the real,
  // effective and saved ids leaves no way back.
  if (setgroups(groups.size(), groups.data()) != 0 ||
      setresgid(kNoGroup, kNoGroup, kNoGroup) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
    _exit(kCannotPrepare);
}

AsNobody::AsNobody() : tool_(folder_ / "quelmix") {
  // mkdtemp makes the folder 0700, which would shut the other user out.
  EXPECT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  std::filesystem::copy_file(ToolPath(), tool_);
  EXPECT_EQ(chmod(tool_.c_str(), 0755), 0);
  // The probe runs in a child because dropping root can't be undone. access() checks the real ids,
  // which BecomeNobody changes too.
  const pid_t child = fork();
  if (child == 0) {
    BecomeNobody();
    // The first word starts the emulator, if any; the last is the copy.
    const auto words = ProgramWords(tool_);
    for (const std::string& program : {words.front(), words.back()})
      if (access(program.c_str(), R_OK | X_OK) != 0) _exit(1);
    _exit(0);
  }
  const int status = WaitForChild(child);
  possible_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ToolResult AsNobody::Run(RunOptions options, const std::vector<gid_t>& groups) const {
  options.program = tool_;
  // The caller's own step runs first, while the child still has its original rights.
  options.in_child = [before = std::move(options.in_child), groups] {
    if (before) before();
    BecomeNobody(groups);
  };
  return RunTool(options);
}

void AsNobody::OpenToEveryone(const ScratchDir& dir) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
}

void AsNobody::GiveToNobody(const std::string& path) {
  ASSERT_EQ(chown(path.c_str(), kNobody, kNoGroup), 0);
}

// The count includes the descriptor that the listing itself opens, so compare it with another
// call's result, not with a fixed number.
int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

}  // namespace quelmix::testing
