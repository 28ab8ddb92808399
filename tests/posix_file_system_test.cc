// The host's file-system adapter against the real kernel: which errors a run
// may pass over and which it must report.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quelmix {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// What `call` returns in a child process without privilege: root becomes
// the user nobody there. nullopt where that is not permitted.
std::optional<int> Unprivileged(const std::function<int()>& call) {
  int results[2];
  if (pipe(results) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    if (geteuid() == 0) testing::BecomeNobody();
    const int result = call();
    _exit(write(results[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(results[1]);
  int result = 0;
  const bool got = read(results[0], &result, sizeof result) == sizeof result;
  close(results[0]);
  testing::WaitForChild(child);
  if (!got) return std::nullopt;
  return result;
}

TEST(PosixFileSystem, PassesOverWhatCannotBeKeptAndReportsWhatFailed) {
  FileSystem& file_system = RealFileSystem();
  ScratchDir dir;
  WriteFile(dir / "a.dat", "old");
  const int file = open((dir / "a.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const struct {
    const char* what;
    bool unprivileged;  // made by a user other than root
    std::function<int()> call;
    int error;
  } cases[] = {
      // The replacement keeps what it may of the owner; the run goes on.
      {"an owner that may not be given away", true,
       [&] { return file_system.SetOwner(file, 0, 0); }, 0},
      // The rename stands whether or not its folder can be synced.
      {"a folder of /proc, which cannot be synced", false,
       [&] { return file_system.SyncDirectory("/proc"); }, 0},
      {"a sync of a pipe", false, [&] { return file_system.Sync(pipe_fds[1]); }, EINVAL},
      {"a rename of a missing file", false,
       [&] { return file_system.Rename(dir / "missing.dat", dir / "a.dat"); }, ENOENT},
      {"a close of no open descriptor", false, [&] { return file_system.Close(-1); }, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<int> error = c.unprivileged ? Unprivileged(c.call) : c.call();
    if (!error) {
      std::printf("[ skipped  ] %s: no user to become here\n", c.what);
      continue;
    }
    EXPECT_EQ(*error, c.error) << std::strerror(*error);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(file);
}

}  // namespace
}  // namespace quelmix
