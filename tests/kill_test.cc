// SPDX-License-Identifier: MIT
// The tool interrupted in the middle of a run. SIGKILL cannot be caught: the
// file must still be exactly its old or exactly its new bytes, and at most a
// temporary named ".<name>.quelmix-XXXXXX" may be left beside it. The
// signals that can be caught remove the temporary. Records another process
// adds to the file meanwhile are never lost.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "test_support.h"

namespace quelmix {
namespace {

using fixture::Quelm;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// A roster of `count` records with every tenth one invalid, and its
// cleaned form.
struct Roster {
  std::string old_bytes;
  std::string new_bytes;
};

Roster MakeRoster(int count) {
  const std::string good = fixture::Record(kWarden);
  const std::string bad = fixture::Record(kBroken);
  Roster roster;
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
  const Roster roster = MakeRoster(30000);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);

  // One run to completion tells how long a run takes.
  WriteFile(dir / "big.dat", roster.old_bytes);
  const auto start = Clock::now();
  const int status = Wait(StartCleanup(dir.path(), "big.dat", null));
  const auto duration = Clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(ReadFile(dir / "big.dat"), roster.new_bytes);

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
pid_t StartBlockedCleanup(const ScratchDir& dir, const Roster& roster, int* reader,
                          const std::function<void()>& in_child = {}) {
  WriteFile(dir / "big.dat", roster.old_bytes);
  int pipe_fds[2];
  // The read end must not leak into the tool, or the pipe never breaks.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  const pid_t child = StartCleanup(dir.path(), "big.dat", pipe_fds[1], in_child);
  close(pipe_fds[1]);
  *reader = pipe_fds[0];
  bool temporary_seen = false;
  for (auto until = Clock::now() + std::chrono::seconds(20);
       !temporary_seen && Clock::now() < until;) {
    for (const auto& entry : dir.List()) temporary_seen |= IsTemporaryOf(entry, "big.dat");
    if (!temporary_seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(temporary_seen);
  // Give the tool time to fill the pipe and wait on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return child;
}

TEST(Kills, EverySignalThatEndsTheProcessRemovesTheTemporary) {
  const Roster roster = MakeRoster(20000);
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

TEST(Kills, ASignalIgnoredAtTheStartStaysIgnored) {
  // As under nohup: a hang-up does not end the run, which completes.
  const Roster roster = MakeRoster(20000);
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

TEST(Kills, RecordsAnotherProcessAddsMeanwhileAreKept) {
  const Roster roster = MakeRoster(20000);
  const std::string added = fixture::Record(kTitan);
  ScratchDir dir;
  ScratchDir capture;
  const std::string errors = capture / "stderr";
  int reader = -1;
  const pid_t child =
      StartBlockedCleanup(dir, roster, &reader, testing::StandardErrorTo(errors));
  // A second writer appends while the tool is half-way through.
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

}  // namespace
}  // namespace quelmix
