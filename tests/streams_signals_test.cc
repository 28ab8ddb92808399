// SPDX-License-Identifier: MIT
// Two things the built tool must do with what the shell hands it, on
// POSIX: a stream named by one of its own descriptors is read through that
// descriptor, and the signal it watches its sources with still ends the run
// when another process sends it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "signals.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

// The read end of a pipe or FIFO whose writer has written `bytes` and gone,
// as `<(cmd)` or `3<fifo` leave it once the command is done; -1 on failure.
int DoneReader(const std::string& fifo, const std::string& bytes) {
  int reader = -1;
  int writer = -1;
  if (fifo.empty()) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    reader = ends[0];
    writer = ends[1];
  } else {
    if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    fcntl(reader, F_SETFL, 0);
  }
  const bool written = write(writer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(writer);
  if (written) return reader;
  close(reader);
  return -1;
}

// The stream's path names the tool's descriptor 3; opened again by that
// path, a pipe or FIFO whose writer is done waits for another writer for
// ever, where the descriptor itself gives the bytes and then their end.
TEST(Streams, ADescriptorsPathIsReadThroughTheDescriptor) {
  const std::string two = fixture::File({kWarden, kLancer});
  const struct {
    const char* what;
    bool fifo;
    const char* path;
  } cases[] = {
      {"a pipe, as <(cmd)", false, "/dev/fd/3"},
      {"a FIFO, as 3<fifo", true, "/dev/fd/3"},
      {"a FIFO, by the process's own folder", true, "/proc/self/fd/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const int reader = DoneReader(c.fifo ? dir / "p" : "", two);
    ASSERT_GE(reader, 0);
    const auto result = RunTool({.args = {"--list", c.path},
                                 .in_child = [reader] {
                                   // dup2 onto itself would keep close-on-exec.
                                   const int moved = fcntl(reader, F_DUPFD, 10);
                                   if (moved < 0 || dup2(moved, 3) != 3)
                                     _exit(testing::kCannotPrepare);
                                 },
                                 .time_limit_seconds = 10});
    close(reader);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "file\tindex\tname\tchassis\tclass\tweight\tcost\tvalidity\n" + std::string(c.path) +
                  "\t0\tWarden\t6\tlight\t42.5\t3100\tvalid\n" + c.path +
                  "\t1\tLancer\t7\tlight\t55\t4200\tvalid\n");
  }
}

// The tool watches each source for writers with SIGRTMIN+1. The same
// signal sent by another process (kill, as a user or a script would) is no
// news of a writer: it does what it does to any run, ends it, and the
// temporary goes with it; the file keeps its bytes.
TEST(Signals, TheWatchSignalSentByAnotherProcessEndsTheRun) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator keeps real-time signals for itself";
  // The record erased first: the temporary is made at once.
  std::vector<Quelm> quelms = Roster("q", 20000);
  quelms.insert(quelms.begin(), kBroken);
  const std::string old_bytes = fixture::File(quelms);
  ScratchDir dir;
  WriteFile(dir / "big.dat", old_bytes);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t child = testing::StartTool({"big.dat"}, dir.path(), report[1]);
  close(report[1]);
  // Held in its pass by the report nobody reads yet, its source watched.
  ASSERT_TRUE(testing::TemporaryAppears(dir.path(), "big.dat", 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kill(child, SIGRTMIN + 1), 0);
  const int status = testing::DrainAndWait(child, report[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGRTMIN + 1) << "status " << status;
  // Told apart in a line: 16 MB printed whole would not fit in memory.
  EXPECT_EQ(testing::Difference(ReadFile(dir / "big.dat"), old_bytes), "");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"big.dat"});
}

// The clean-up installed twice (an embedding program, a test) still hands
// the watch's signal from anyone else on to what it did before: it ends the
// process by that signal, never by a handler that calls itself.
TEST(Signals, TheCleanupInstalledTwiceStillEndsTheRunByTheWatchSignal) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator keeps real-time signals for itself";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallSignalCleanup();
    InstallSignalCleanup();
    raise(SIGRTMIN + 1);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGRTMIN + 1) << "status " << status;
}

}  // namespace
}  // namespace quelmix
