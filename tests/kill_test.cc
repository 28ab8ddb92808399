// The tool killed in the middle of a run. SIGKILL cannot be caught: the file
// must still be exactly its old or exactly its new bytes, and at most a
// temporary named ".<name>.quelmix-XXXXXX" may be left beside it. The
// signals that can be caught remove the temporary.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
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
pid_t StartCleanup(const std::string& directory, const std::string& file, int stdout_fd) {
  std::vector<std::string> words = testing::ProgramWords(testing::ToolPath());
  words.push_back(file);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(120);
    // As from a fresh shell: a test runner may ignore these, and the tool
    // keeps a signal ignored that its caller ignores.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signal_number, SIG_DFL);
    dup2(stdout_fd, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(123);
  }
  return child;
}

// Waits for the child; one that outlives a minute is killed, so that a
// broken test fails instead of hanging.
int Wait(pid_t child) {
  int status = 0;
  for (auto until = Clock::now() + std::chrono::minutes(1);;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) return status;
    if (Clock::now() > until) {
      ADD_FAILURE() << "the tool did not end";
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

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

bool IsTemporaryOf(const std::string& entry, const std::string& file) {
  static const std::regex pattern(R"(\.(.+)\.quelmix-[A-Za-z0-9]{6})");
  std::smatch match;
  return std::regex_match(entry, match, pattern) && match[1] == file;
}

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

TEST(Kills, CatchableSignalsRemoveTheTemporary) {
  const Roster roster = MakeRoster(20000);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    WriteFile(dir / "big.dat", roster.old_bytes);
    // Nobody reads the report: once the pipe is full the tool waits in the
    // middle of its run, with the temporary open.
    int pipe_fds[2];
    // The read end must not leak into the tool, or the pipe never breaks.
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = StartCleanup(dir.path(), "big.dat", pipe_fds[1]);
    close(pipe_fds[1]);
    bool temporary_seen = false;
    for (auto until = Clock::now() + std::chrono::seconds(20);
         !temporary_seen && Clock::now() < until;) {
      for (const auto& entry : dir.List()) temporary_seen |= IsTemporaryOf(entry, "big.dat");
      if (!temporary_seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(temporary_seen);
    // Give the tool time to fill the pipe and wait on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (signal_number == SIGPIPE)
      close(pipe_fds[0]);  // the reader goes away: the next write raises SIGPIPE
    else
      kill(child, signal_number);
    const int status = Wait(child);
    if (signal_number != SIGPIPE) close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
    }
    EXPECT_TRUE(Slurp(dir / "big.dat") == roster.old_bytes);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"big.dat"});
  }
}

}  // namespace
}  // namespace quelmix
