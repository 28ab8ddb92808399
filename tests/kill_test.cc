// SPDX-License-Identifier: MIT
// The tool interrupted in the middle of a run. SIGKILL cannot be caught: the
// file must still be exactly its old or exactly its new bytes, and at most a
// temporary named ".<name>.quelmix-XXXXXX" may be left beside it. The
// signals that can be caught remove the temporary, even when the run's
// stack is used up. Records another process adds to the file meanwhile are
// never lost.

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "signals.h"
#include "temporary_file.h"
#include "test_support.h"

namespace quelmix {
namespace {

using testing::Sanitized;

using fixture::Quelm;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// A file of `count` records with every tenth one invalid, and its
// cleaned form.
struct CleanupCase {
  std::string old_bytes;
  std::string new_bytes;
};

CleanupCase MakeCleanupCase(int count) {
  const std::string good = fixture::Record(kWarden);
  const std::string bad = fixture::Record(kBroken);
  CleanupCase roster;
  roster.old_bytes.reserve(static_cast<std::size_t>(count) * good.size());
  for (int k = 0; k < count; ++k) {
    roster.old_bytes += k % 10 == 9 ? bad : good;
    if (k % 10 != 9) roster.new_bytes += good;
  }
  return roster;
}

// The tool cleaning `file` in `directory`, started and not waited for. Its
// standard output goes to `stdout_fd`.
pid_t StartCleanup(const std::string& directory, const std::string& file, int stdout_fd,
                   const std::function<void()>& in_child = {}) {
  return testing::StartTool({file}, directory, stdout_fd, in_child);
}

int Wait(pid_t child) { return testing::WaitForChild(child); }

// Whole-file read, faster than the stream-based one for tens of MB.
std::string Slurp(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  char chunk[1 << 16];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
  close(fd);
  return bytes;
}

using testing::IsTemporaryOf;


TEST(Kills, SigkillAtAnyPointLeavesTheOldOrTheNewFile) {
  ScratchDir dir;
  // 30 000 records: about 25 MB.
  const CleanupCase roster = MakeCleanupCase(30000);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);

  // One run to completion tells how long a run takes.
  WriteFile(dir / "big.dat", roster.old_bytes);
  const auto start = Clock::now();
  const int status = Wait(StartCleanup(dir.path(), "big.dat", null));
  const auto duration = Clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Told apart in a line: 25 MB printed whole would not fit in memory.
  ASSERT_EQ(testing::Difference(ReadFile(dir / "big.dat"), roster.new_bytes), "");

  // Kill points spread from the start to a little past the end of a run.
  constexpr int kPoints = 32;
  int old_left = 0, new_left = 0, temporaries_left = 0, completed = 0;
  bool old_left_by_last = false;
  for (int point = 0; point < kPoints; ++point) {
    const auto delay = duration * point * 11 / 10 / (kPoints - 1);
    SCOPED_TRACE("kill after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) +
                 " us");
    // Only a file that was replaced needs its old bytes back.
    if (point == 0 || !old_left_by_last) WriteFile(dir / "big.dat", roster.old_bytes);
    const pid_t child = StartCleanup(dir.path(), "big.dat", null);
    std::this_thread::sleep_for(delay);
    kill(child, SIGKILL);
    const int end = Wait(child);
    if (WIFEXITED(end)) ++completed;
    const std::string now = Slurp(dir / "big.dat");
    const bool is_old = now == roster.old_bytes;
    const bool is_new = now == roster.new_bytes;
    EXPECT_TRUE(is_old || is_new) << testing::Difference(now, roster.new_bytes);
    old_left_by_last = is_old;
    old_left += is_old;
    new_left += is_new;
    for (const auto& entry : dir.List()) {
      if (entry == "big.dat") continue;
      EXPECT_TRUE(IsTemporaryOf(entry, "big.dat")) << "unexpected file " << entry;
      std::remove((dir / entry).c_str());
      ++temporaries_left;
    }
  }
  close(null);
  std::printf("[  kills   ] %d SIGKILL points over %lld ms: %d left the old file, %d the new "
              "one, %d left a temporary, %d runs had ended\n",
              kPoints,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
              old_left, new_left, temporaries_left, completed);
}

// Starts a clean-up of a large roster whose report nobody reads: once the
// pipe is full the tool waits in the middle of its run, with the temporary
// open. Returns the child; `reader` is the pipe's read end.
pid_t StartBlockedCleanup(const ScratchDir& dir, const CleanupCase& roster, int* reader,
                          const std::function<void()>& in_child = {}) {
  WriteFile(dir / "big.dat", roster.old_bytes);
  int pipe_fds[2];
  // The read end must not leak into the tool, or the pipe never breaks.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  const pid_t child = StartCleanup(dir.path(), "big.dat", pipe_fds[1], in_child);
  close(pipe_fds[1]);
  *reader = pipe_fds[0];
  EXPECT_TRUE(testing::TemporaryAppears(dir.path(), "big.dat", 20));
  // Give the tool time to fill the pipe and wait on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return child;
}

TEST(Kills, EverySignalThatEndsTheProcessRemovesTheTemporary) {
  const CleanupCase roster = MakeCleanupCase(20000);
  // Every signal whose default action ends the process, as a user, a shell,
  // a timer or a resource limit sends it. (SIGSEGV, SIGBUS and SIGFPE are
  // left out: under the sanitizer builds their handler is the sanitizer's.)
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                              SIGUSR1, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU,
                              SIGVTALRM, SIGPROF, SIGSYS, SIGPOLL, SIGPWR, SIGSTKFLT};
  signals.push_back(SIGRTMIN);
  // The emulator of a cross build keeps the last real-time signals for
  // itself.
  if (!testing::ToolIsEmulated()) signals.push_back(SIGRTMAX);
  for (int signal_number : signals) {
    SCOPED_TRACE(std::to_string(signal_number) + " " + strsignal(signal_number));
    ScratchDir dir;
    int reader = -1;
    const pid_t child = StartBlockedCleanup(dir, roster, &reader);
    if (signal_number == SIGPIPE)
      close(reader);  // the reader goes away: the next write raises SIGPIPE
    else
      kill(child, signal_number);
    const int status = Wait(child);
    if (signal_number != SIGPIPE) close(reader);
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
    }
    EXPECT_TRUE(Slurp(dir / "big.dat") == roster.old_bytes);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"big.dat"});
  }
}

// The temporary alone decides what a signal removes: other files removed or
// renamed meanwhile leave it registered, and once kept it is the target,
// which a signal leaves in place.
TEST(Kills, ASignalRemovesTheTemporaryWhateverElseWasRemovedOrRenamed) {
  struct Case {
    const char* name;
    std::function<void(TemporaryFile&, const std::string& dir)> step;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"another file removed",
       [](TemporaryFile&, const std::string& dir) { unlink((dir + "/other").c_str()); },
       {"target.dat"}},
      {"another file renamed",
       [](TemporaryFile&, const std::string& dir) {
         rename((dir + "/other").c_str(), (dir + "/moved").c_str());
       },
       {"moved", "target.dat"}},
      {"the temporary kept",
       [](TemporaryFile& temporary, const std::string&) {
         temporary.CloseFile();
         temporary.Keep("target.dat", RenameHow::kReplace);
       },
       {"other", "target.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFile(dir / "target.dat", "old");
    WriteFile(dir / "other", "other");
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      InstallSignalCleanup();
      Folder folder{-1, dir.path() + "/"};
      if (RealFileSystem().OpenFolder(folder.directory, &folder.handle) != 0) _exit(3);
      TemporaryFile temporary(RealFileSystem());
      if (temporary.Create(folder, "target.dat", 0600) != 0) _exit(3);
      c.step(temporary, dir.path());
      raise(SIGTERM);
      _exit(4);
    }
    const int status = Wait(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_EQ(dir.List(), c.left);
  }
}

// A target whose path nearly fills PATH_MAX has a temporary whose path does
// not fit in one call: the handler reaches it through its folder.
TEST(Kills, ASignalRemovesATemporaryWhosePathIsTooLongForOneCall) {
  const CleanupCase roster = MakeCleanupCase(20000);
  ScratchDir dir;
  // From outside the scratch folder, these paths are too long for any call.
  testing::WorkingDirectory in(dir.path());
  const std::string folder = testing::FoldersNearThePathLimit();
  ASSERT_FALSE(folder.empty());
  const std::string name = std::string(4090 - folder.size() - 4, 'q') + ".dat";
  const std::string path = folder + name;
  WriteFile(path, roster.old_bytes);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0) << std::strerror(errno);
  const pid_t child = StartCleanup(dir.path(), path, pipe_fds[1]);
  close(pipe_fds[1]);
  EXPECT_TRUE(testing::TemporaryAppears(folder, name, 20));
  kill(child, SIGTERM);
  const int status = Wait(child);
  close(pipe_fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_TRUE(Slurp(path) == roster.old_bytes);
  EXPECT_EQ(testing::ListFolder(folder), std::vector<std::string>{name});
  std::error_code ignored;
  std::filesystem::remove_all(std::string(250, 'f'), ignored);
}

TEST(Kills, ASignalIgnoredAtTheStartStaysIgnored) {
  // As under nohup: a hang-up does not end the run, which completes.
  const CleanupCase roster = MakeCleanupCase(20000);
  ScratchDir dir;
  int reader = -1;
  const pid_t child =
      StartBlockedCleanup(dir, roster, &reader, [] { signal(SIGHUP, SIG_IGN); });
  kill(child, SIGHUP);
  const int status = testing::DrainAndWait(child, reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(Slurp(dir / "big.dat") == roster.new_bytes);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"big.dat"});
}

// A record another run adds while the tool is half-way through is kept:
// the look before the rename sees the file grown, and the run fails.
TEST(Kills, RecordsAnotherProcessAddsMeanwhileAreKept) {
  const CleanupCase roster = MakeCleanupCase(20000);
  const std::string added = fixture::Record(kTitan);
  {
    ScratchDir dir;
    ScratchDir capture;
    const std::string errors = capture / "stderr";
    int reader = -1;
    const pid_t child = StartBlockedCleanup(dir, roster, &reader, testing::StandardErrorTo(errors));
    {
      const int fd = open((dir / "big.dat").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, added.data(), added.size()), static_cast<ssize_t>(added.size()));
      close(fd);
    }
    const int status = testing::DrainAndWait(child, reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(ReadFile(errors), "big.dat: Changed by another process during the run; not replaced\n");
    EXPECT_TRUE(Slurp(dir / "big.dat") == roster.old_bytes + added)
        << "the added record must stay, and nothing else change";
    EXPECT_EQ(dir.List(), std::vector<std::string>{"big.dat"});
  }
}

// An `in_child` step that gives the tool a stack of `bytes` and an
// environment of LD_BIND_NOW alone: the kernel refuses to start a program
// whose arguments and environment take more than a quarter of its stack,
// and the dynamic loader's lazy binding saves the processor's whole
// register file on the stack at each first call of a library function,
// 1 to 11 KiB by processor model, so without it the room a run needs would
// be the machine's and not the tool's.
std::function<void()> WithStackLimit(rlim_t bytes) {
  return [bytes] {
    rlimit limit = {};
    getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_STACK, &limit) != 0 || clearenv() != 0 ||
        setenv("LD_BIND_NOW", "1", 1) != 0)
      _exit(testing::kCannotPrepare);
  };
}

TEST(Kills, RunsOnASmallStackCompleteAndLeaveNoTemporary) {
  if (testing::ToolIsEmulated() || Sanitized())
    GTEST_SKIP() << "the limit would meet the emulator or the sanitizer's runtime";
  const CleanupCase roster = MakeCleanupCase(400);  // 328 KB: read in more than one piece
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* target;  // the file the run replaces or makes
    std::string old_bytes;  // the target's bytes before the run ("" for none)
    std::string new_bytes;
  };
  const std::string first = fixture::File({kWarden, kBroken, kLancer});
  const std::string second = fixture::File({kKestrel});
  const std::string merged = fixture::File({kWarden, kLancer, kKestrel});
  const Case cases[] = {
      {"clean-up", {"a.dat"}, "a.dat", first, fixture::File({kWarden, kLancer})},
      {"clean-up in pieces", {"big.dat"}, "big.dat", roster.old_bytes, roster.new_bytes},
      {"merge into a new file", {"a.dat", "b.dat", "m.dat"}, "m.dat", "", merged},
      {"merge over a file, through a link", {"a.dat", "b.dat", "link.dat"}, "m.dat",
       fixture::File({kTitan}), merged},
      {"merge into its first source", {"a.dat", "b.dat", "a.dat"}, "a.dat", first, merged},
  };
  // Below 16 KiB the dynamic loader itself cannot start the tool. The kernel
  // starts a stack up to a few KiB below the top of what its limit allows,
  // at random, so each run has a different room: the smallest limit is
  // tried many times.
  const struct {
    rlim_t kib;
    int runs;
  } limits[] = {{16, 8}, {20, 1}, {24, 1}, {28, 1}};
  for (const auto& limit : limits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with a stack of " + std::to_string(limit.kib) + " KiB");
      for (int run = 0; run < limit.runs; ++run) {
        ScratchDir dir;
        WriteFile(dir / "a.dat", first);
        WriteFile(dir / "b.dat", second);
        WriteFile(dir / "big.dat", roster.old_bytes);
        if (!c.old_bytes.empty()) WriteFile(dir / c.target, c.old_bytes);
        ASSERT_EQ(symlink("m.dat", (dir / "link.dat").c_str()), 0);
        std::vector<std::string> after = dir.List();
        if (c.old_bytes.empty()) {
          after.push_back(c.target);
          std::sort(after.begin(), after.end());
        }
        const auto result = testing::RunTool(
            {.args = c.args, .directory = dir.path(), .in_child = WithStackLimit(limit.kib << 10)});
        ASSERT_NE(result.status, testing::kCannotPrepare);
        const bool completed = result.signal == 0 && result.status == 0;
        EXPECT_TRUE(completed) << "run " << run << ": status " << result.status << ", signal "
                               << result.signal << ", " << result.err;
        EXPECT_EQ(testing::Difference(ReadFile(dir / c.target), c.new_bytes), "");
        EXPECT_EQ(dir.List(), after) << "a temporary was left";
        if (!completed) break;  // the other runs would say the same
      }
    }
  }
}

// The addresses the stack of process `pid` spans, from its memory map; both
// 0 when it is not found.
struct AddressRange {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};
AddressRange StackRange(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  AddressRange range;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("[stack]") == std::string::npos) continue;
    char* end = nullptr;
    range.low = std::strtoull(line.c_str(), &end, 16);
    range.high = std::strtoull(end + 1, nullptr, 16);  // after the '-'
  }
  return range;
}

// Sets the stack pointer of stopped tracee `pid`. False where this test does
// not know the processor's registers.
bool SetStackPointer(pid_t pid, std::uintptr_t address) {
#if defined(__x86_64__) || defined(__aarch64__)
  user_regs_struct registers = {};
  iovec view = {&registers, sizeof registers};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &view) != 0) return false;
#if defined(__x86_64__)
  registers.rsp = address;
#else
  registers.sp = address;
#endif
  return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &view) == 0;
#else
  (void)pid, (void)address;
  return false;
#endif
}

// Runs traced child `pid` from system call to system call until the sync of
// a file returns. False when it ended before.
bool RunUntilASyncReturns(pid_t pid) {
  long last_call = -1;
  int signal_number = 0;
  for (;;) {
    int status = 0;
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_number) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFSTOPPED(status))
      return false;
    signal_number = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {  // a signal, passed on
      signal_number = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) last_call = static_cast<long>(info.entry.nr);
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && (last_call == SYS_fsync || last_call == SYS_fdatasync))
      return true;
  }
}

// Ends a traced child that a failed assertion would leave stopped.
class EndsUnlessReaped {
 public:
  explicit EndsUnlessReaped(pid_t child) : child_(child) {}
  ~EndsUnlessReaped() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  EndsUnlessReaped(const EndsUnlessReaped&) = delete;
  EndsUnlessReaped& operator=(const EndsUnlessReaped&) = delete;
  /// Waits for the child to end by itself and returns its wait status.
  int Wait() {
    const int status = testing::WaitForChild(child_);
    child_ = 0;
    return status;
  }

 private:
  pid_t child_;
};

TEST(Kills, AStackOverflowRemovesTheTemporary) {
  // Under the sanitizers SIGSEGV is the sanitizer's, which leaves files as
  // they are.
  if (testing::ToolIsEmulated() || Sanitized())
    GTEST_SKIP() << "the emulator or the sanitizer's runtime would take the fault";
  ScratchDir dir;
  const std::string old_bytes = fixture::File({kWarden, kBroken});
  WriteFile(dir / "a.dat", old_bytes);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  // The tool, traced, stops as it starts, and then where its temporary
  // holds every record and is synced: the target still has its old bytes.
  const pid_t child = StartCleanup(dir.path(), "a.dat", null, [] {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(testing::kCannotPrepare);
  });
  close(null);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == testing::kCannotPrepare)
    GTEST_SKIP() << "the test may not trace the tool here";
  EndsUnlessReaped tool(child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  ASSERT_TRUE(RunUntilASyncReturns(child)) << "the tool ended without syncing its temporary";
  const std::vector<std::string> listed = dir.List();  // sorted: the temporary first
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(IsTemporaryOf(listed[0], "a.dat")) << listed[0];
  ASSERT_EQ(ReadFile(dir / "a.dat"), old_bytes);

  // Its stack used up: it may grow no further, and the stack pointer lies
  // a page below its end, so the next call or return overflows it. The
  // kernel finds no room there for a signal handler's frame.
  const AddressRange stack = StackRange(child);
  ASSERT_NE(stack.low, 0u);
  rlimit limit = {};
  ASSERT_EQ(prlimit(child, RLIMIT_STACK, nullptr, &limit), 0);
  limit.rlim_cur = stack.high - stack.low;
  ASSERT_EQ(prlimit(child, RLIMIT_STACK, &limit, nullptr), 0) << std::strerror(errno);
  if (!SetStackPointer(child, stack.low - 4096))
    GTEST_SKIP() << "this test cannot set the stack pointer on this processor";
  ASSERT_EQ(ptrace(PTRACE_DETACH, child, nullptr, 0), 0);

  status = tool.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  EXPECT_EQ(ReadFile(dir / "a.dat"), old_bytes);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"}) << "the temporary was left";
}

// A fault of the process itself (a bad address, a bus error, an arithmetic
// trap) removes the temporary as a signal from outside does. Sent from
// outside here; under the sanitizers these signals are the sanitizer's.
TEST(Kills, FaultSignalsRemoveTheTemporary) {
  if (Sanitized()) GTEST_SKIP() << "the sanitizer's runtime handles these signals";
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator takes these signals";
  const CleanupCase roster = MakeCleanupCase(20000);
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    int reader = -1;
    const pid_t child = StartBlockedCleanup(dir, roster, &reader);
    kill(child, signal_number);
    const int status = Wait(child);
    close(reader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    EXPECT_TRUE(Slurp(dir / "big.dat") == roster.old_bytes);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"big.dat"});
  }
}

// Runs the tool on `args` in `dir` under strace, tracing openat only; with
// `inject` empty, its calls go to `log`. Returns strace's process.
pid_t StartTraced(const ScratchDir& dir, const std::vector<std::string>& args,
                  const std::string& log, const std::string& inject,
                  const std::string& trace = "trace=openat") {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> options = {"-qq", "-o", log, "-e", trace};
    if (!inject.empty()) options.insert(options.end(), {"-e", inject});
    testing::ExecToolUnderStrace(options, args);
  }
  return child;
}

// The tool strace started, once it is there.
pid_t ToolUnder(pid_t strace) {
  pid_t tool = 0;
  std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) +
                         "/children");
  children >> tool;
  return tool;
}

// A signal that comes while the temporary is being created is held until
// the temporary is registered for removal: it then ends the run and
// removes it. strace holds the tool for a while just after the call that
// creates the temporary has returned, and the signal is sent then.
TEST(Kills, ASignalWhileTheTemporaryIsCreatedStillRemovesIt) {
  if (testing::ToolIsEmulated() || Sanitized() || system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot hold the native tool here";
  const std::string old_bytes = fixture::File({kWarden, kBroken});
  ScratchDir dir;
  ScratchDir capture;
  // Which call of openat creates the temporary, from a run traced whole.
  WriteFile(dir / "a.dat", old_bytes);
  const int traced = Wait(StartTraced(dir, {"a.dat"}, capture / "log", ""));
  ASSERT_TRUE(WIFEXITED(traced) && WEXITSTATUS(traced) == 0) << "status " << traced;
  int call = 0;
  int creation = 0;
  std::istringstream lines(ReadFile(capture / "log").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("openat(") == std::string::npos) continue;
    ++call;
    if (line.find(".a.dat.quelmix-") != std::string::npos && creation == 0) creation = call;
  }
  ASSERT_GT(creation, 0) << "no temporary was created";

  WriteFile(dir / "a.dat", old_bytes);
  const pid_t strace = StartTraced(
      dir, {"a.dat"}, "/dev/null",
      "inject=openat:delay_exit=3000000:when=" + std::to_string(creation));
  // The tool is strace's child; it waits at the creation once its
  // temporary is there.
  ASSERT_TRUE(testing::TemporaryAppears(dir.path(), "a.dat", 10));
  const pid_t tool = ToolUnder(strace);
  ASSERT_GT(tool, 0) << "the tool was not found";
  kill(tool, SIGTERM);
  const int status = Wait(strace);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(ReadFile(dir / "a.dat"), old_bytes);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"}) << "the temporary was left";
}

// A simple backup that replaces the one before it is linked under a hidden
// name first, then renamed over it. A signal that comes between the two
// removes the hidden name with the temporary: strace holds the tool just
// after the link, and the signal is sent then.
TEST(Kills, ASignalBetweenTheBackupsLinkAndItsRenameLeavesNoOtherName) {
  if (testing::ToolIsEmulated() || Sanitized() || system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot hold the native tool here";
  const std::string old_bytes = fixture::File({kWarden, kBroken});
  ScratchDir dir;
  WriteFile(dir / "f.dat", old_bytes);
  WriteFile(dir / "f.dat~", "an older backup");
  // The first link meets the older backup's name; the second is the
  // hidden one.
  const pid_t strace = StartTraced(dir, {"-b", "f.dat"}, "/dev/null",
                                   "inject=link,linkat:delay_exit=3000000:when=2",
                                   "trace=link,linkat");
  bool linked = false;
  for (int k = 0; k < 1000 && !linked; ++k) {
    for (const std::string& name : dir.List())
      linked = linked || name.rfind(".f.dat~.quelmix-link", 0) == 0;
    if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(linked) << "no hidden link was made";
  const pid_t tool = ToolUnder(strace);
  ASSERT_GT(tool, 0) << "the tool was not found";
  kill(tool, SIGTERM);
  const int status = Wait(strace);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(ReadFile(dir / "f.dat"), old_bytes);
  EXPECT_EQ(ReadFile(dir / "f.dat~"), "an older backup");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"f.dat", "f.dat~"}))
      << "the temporary or the hidden link was left";
}

}  // namespace
}  // namespace quelmix
