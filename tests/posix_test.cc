// What only a POSIX host can show: kernel limits (a full device, a file-size
// limit, a closed or full standard output), links, modes and devices as
// targets, and a reader that goes away.

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelmix/records.h"
#include "test_support.h"

namespace quelmix {
namespace {

using fixture::Quelm;
using testing::ReadFile;
using testing::RunTool;
using testing::ScratchDir;
using testing::WriteFile;

const Quelm kWarden{.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100, .fill = 1};
const Quelm kBroken{.name = "Broken", .chassis = 0, .weight = 30.0f, .cost = 10, .fill = 5};
const Quelm kKestrel{.name = "Kestrel", .chassis = 5, .weight = 31.0f, .cost = 2600, .fill = 3};

TEST(KernelLimits, FullDeviceAsDestination) {
  ScratchDir dir;
  const std::string a = fixture::File({kWarden});
  WriteFile(dir / "a.dat", a);
  const auto result = RunTool({.args = {"a.dat", "a.dat", "/dev/full"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "/dev/full: No space left on device\n");
  EXPECT_EQ(result.out.find("Merged"), std::string::npos);
}

TEST(KernelLimits, FileSizeLimitSmallerThanTheOutput) {
  ScratchDir dir;
  const std::string old = fixture::File({kWarden, kKestrel, kBroken});
  WriteFile(dir / "a.dat", old);
  WriteFile(dir / "d.dat", "old");
  const auto result = RunTool({.args = {"a.dat", "a.dat", "d.dat"},
                               .directory = dir.path(),
                               .file_size_limit = kRecordSize});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "d.dat: File too large\n");
  EXPECT_EQ(ReadFile(dir / "d.dat"), "old");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "d.dat"}));
}

TEST(KernelLimits, UnwritableStandardOutputFailsTheRunAndKeepsTheFile) {
  const std::string old = fixture::File({kWarden, kBroken});
  const struct {
    const char* what;
    std::string stdout_path;
    bool close_stdout;
    std::string err;
  } cases[] = {
      {"full device", "/dev/full", false, "standard output: No space left on device\n"},
      {"closed", "", true, "standard output: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", old);
    const auto result = RunTool({.args = {"a.dat"},
                                 .directory = dir.path(),
                                 .stdout_path = c.stdout_path,
                                 .close_stdout = c.close_stdout});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(ReadFile(dir / "a.dat"), old);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
  }
}

TEST(KernelLimits, UsageOnAFullConsoleIsStillAFailure) {
  const auto result = RunTool({.args = {}, .stdout_path = "/dev/full"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "standard output: No space left on device\n");
}

TEST(Targets, LinksModesAndDevices) {
  const std::string a = fixture::File({kWarden});
  const std::string b = fixture::File({kKestrel});
  const std::string merged = fixture::File({kWarden, kKestrel});
  ScratchDir dir;
  WriteFile(dir / "a.dat", a);
  WriteFile(dir / "b.dat", b);
  ::mkdir((dir / "sub").c_str(), 0755);

  // A link is left a link; the file it names gets the new bytes.
  WriteFile(dir / "sub/real.dat", "old");
  ASSERT_EQ(symlink("sub/real.dat", (dir / "link.dat").c_str()), 0);
  ASSERT_EQ(symlink("link.dat", (dir / "chain.dat").c_str()), 0);
  EXPECT_EQ(RunTool({.args = {"a.dat", "b.dat", "chain.dat"}, .directory = dir.path()}).status, 0);
  struct stat info = {};
  ASSERT_EQ(lstat((dir / "chain.dat").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadFile(dir / "sub/real.dat"), merged);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "chain.dat", "link.dat", "sub"}));

  // Permission bits of an existing target are kept.
  WriteFile(dir / "kept.dat", "old");
  ASSERT_EQ(chmod((dir / "kept.dat").c_str(), 0640), 0);
  EXPECT_EQ(RunTool({.args = {"a.dat", "b.dat", "kept.dat"}, .directory = dir.path()}).status, 0);
  ASSERT_EQ(stat((dir / "kept.dat").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A new file gets 0666 less the umask.
  const mode_t old_mask = umask(027);
  EXPECT_EQ(RunTool({.args = {"a.dat", "b.dat", "new.dat"}, .directory = dir.path()}).status, 0);
  umask(old_mask);
  ASSERT_EQ(stat((dir / "new.dat").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(dir / "new.dat"), merged);

  // A character device is written, never replaced.
  if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    EXPECT_EQ(RunTool({.args = {"a.dat", "b.dat", "null"}, .directory = dir.path()}).status, 0);
    ASSERT_EQ(lstat((dir / "null").c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
  } else {
    GTEST_LOG_(INFO) << "mknod not permitted here: device target not checked";
  }
}

TEST(Signals, ABrokenPipeLeavesNoTemporaryAndTheFileWhole) {
  ScratchDir dir;
  std::vector<Quelm> many(5000, kWarden);
  many.push_back(kBroken);
  const std::string old = fixture::File(many);
  WriteFile(dir / "a.dat", old);
  // The reader quits after one line, long before the tool has finished.
  const std::string command =
      "cd " + dir.path() + " && " + testing::ShellCommand(testing::ToolPath()) +
      " a.dat | head -c 1 >/dev/null";
  std::system(command.c_str());
  const auto now = ReadFile(dir / "a.dat");
  EXPECT_TRUE(now == old || now == fixture::File(std::vector<Quelm>(5000, kWarden)));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
}

}  // namespace
}  // namespace quelmix
