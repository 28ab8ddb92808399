// SPDX-License-Identifier: MIT
// The host's file-system adapter against the real kernel: which errors a run
// may pass over and which it must report; and the order of the calls that
// makes a completed replacement survive a crash.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "fixture.h"
#include "quelms.h"
#include "report.h"
#include "run.h"
#include "test_support.h"

namespace quelmix {
namespace {

using testing::FaultyFileSystem;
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

TEST(LinuxFileSystem, PassesOverWhatCannotBeKeptAndReportsWhatFailed) {
  FileSystem& file_system = RealFileSystem();
  ScratchDir dir;
  WriteFile(dir / "a.dat", "old");
  const int file = open((dir / "a.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  FileHandle proc = -1;
  ASSERT_EQ(file_system.OpenFolder("/proc/", &proc), 0);
  const OpenFile proc_folder(file_system, proc);
  FileHandle folder = -1;
  ASSERT_EQ(file_system.OpenFolder(dir.path() + "/", &folder), 0);
  const OpenFile scratch_folder(file_system, folder);
  const struct {
    const char* what;
    bool unprivileged;  // made by a user other than root
    std::function<int()> call;
    int error;
  } cases[] = {
      // The replacement keeps what it may of the owner; the run goes on.
      {"an owner that may not be given away", true,
       [&] {
         bool owner_kept = true;
         bool group_kept = true;
         const int error = file_system.SetOwner(file, 1, 1, &owner_kept, &group_kept);
         // What could not be kept is said, so that the mode can be cut.
         return error == 0 && !owner_kept && !group_kept ? 0 : -1;
       },
       0},
      // The rename stands whether or not its folder can be synced.
      {"a folder of /proc, which cannot be synced", false,
       [&] { return file_system.SyncDirectory(proc); }, 0},
      {"a sync of a pipe", false, [&] { return file_system.Sync(pipe_fds[1]); }, EINVAL},
      {"a rename of a missing file", false,
       [&] { return file_system.Rename(folder, "missing.dat", "a.dat", RenameHow::kReplace); },
       ENOENT},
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

TEST(Durability, AReplacementIsSyncedBeforeItsRenameAndItsFolderAfter) {
  const struct {
    const char* what;
    std::vector<std::string> args;  // in the scratch folder
  } cases[] = {
      {"clean-up", {"a.dat"}},
      {"merge into a new file", {"a.dat", "b.dat", "d.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken}));
    WriteFile(dir / "b.dat", fixture::File({kKestrel}));
    FaultyFileSystem file_system;
    testing::StringSink sink;
    Report report(sink);
    Failure failure;
    std::vector<std::string> arguments;
    for (const std::string& argument : c.args) arguments.push_back(dir / argument);
    ASSERT_EQ(quelmix::Run(file_system, report, arguments, &failure).ending, Ending::kDone);
    // Failing each call a run makes shows nothing of a call it leaves out:
    // the order of the calls is what keeps a crash from losing the file.
    const std::vector<std::string>& log = file_system.log();
    const auto first = [&](const char* operation) {
      return std::find(log.begin(), log.end(), operation) - log.begin();
    };
    const auto last = [&](const char* operation) {
      return log.rend() - std::find(log.rbegin(), log.rend(), operation) - 1;
    };
    ASSERT_EQ(std::count(log.begin(), log.end(), "Rename"), 1);
    // Renamed before its bytes are on disk, the file could come back empty
    // after a crash; its name is on disk only once the folder is synced.
    EXPECT_LT(last("Write"), last("Sync"));
    EXPECT_LT(last("Sync"), first("Rename"));
    EXPECT_LT(first("Rename"), last("SyncDirectory"));
  }
}

}  // namespace
}  // namespace quelmix
