// SPDX-License-Identifier: MIT
// What the run settles before it writes a byte: the files named on its
// command line against the names it would replace, and against the standard
// streams. The built tool, as a shell starts it, and every file of the folder
// checked afterwards.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_test.h"

namespace quelmix {
namespace {

using testing::Count;
using testing::Line;
using testing::Summary;

const std::string kDirty = fixture::File({kWarden, kBroken});
const std::string kClean = fixture::File({kWarden});
const std::string kFirst = fixture::File({kWarden, kLancer});
const std::string kSecond = fixture::File({kKestrel});

// Opens `path` and takes the exclusive lock that runs of the tool take on
// the file they replace, as another run holding it does; -1 where it
// cannot. Closing it lets the lock go.
int HoldTheLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts a clean-up of `file` in `dir`, its report dropped and its standard
// error written to `errors`; does not wait.
pid_t StartCleanup(const ScratchDir& dir, const std::string& file, const std::string& errors) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t run =
      testing::StartTool({file}, dir.path(), null, testing::StandardErrorTo(errors));
  close(null);
  return run;
}

std::string Contents(const ScratchDir& dir) {
  std::string all;
  for (const std::string& name : dir.List()) all += name + "=" + ReadFile(dir / name).value_or("?") + ";";
  return all;
}

// A backup, a report or a target that would land on another file of the run
// is refused before anything is written, naming that file; a check fails as
// the run does. A file that only looks alike stays allowed.
TEST(RunPlan, ANameTheRunWouldReplaceIsNoOtherFileOfTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;  // symbolic links: name -> target
    const char* stdout_file = nullptr;         // appended to, as `>>` does
    const char* stderr_file = nullptr;
    int status;
    std::string err;
    std::string out;  // for refusals: nothing
  };
  const Case cases[] = {
      {"a merge from the last backup into the file it backs up",
       {"-b", "new.dat", "roster.dat~", "roster.dat"},
       {{"new.dat", kSecond}, {"roster.dat~", kFirst}, {"roster.dat", kFirst}},
       {},
       nullptr,
       nullptr,
       1,
       "roster.dat~: Is also named on the command line; not replaced\n"},
      {"the same, checked",
       {"--check", "-b", "new.dat", "roster.dat~", "roster.dat"},
       {{"new.dat", kSecond}, {"roster.dat~", kFirst}, {"roster.dat", kFirst}},
       {},
       nullptr,
       nullptr,
       2,
       "roster.dat~: Is also named on the command line; not replaced\n"},
      {"--clean -b of a file and its backup, as a glob gives them",
       {"--clean", "-b", "r.dat", "r.dat~"},
       {{"r.dat", kDirty}, {"r.dat~", kDirty}},
       {},
       nullptr,
       nullptr,
       1,
       "r.dat~: Is also named on the command line; not replaced\n"},
      {"the backup named first",
       {"--clean", "-b", "r.dat~", "r.dat"},
       {{"r.dat", kDirty}, {"r.dat~", kDirty}},
       {},
       nullptr,
       nullptr,
       1,
       "r.dat~: Is also named on the command line; not replaced\n"},
      {"--salvage, which keeps a backup unasked",
       {"--salvage", "s.dat", "s.dat~"},
       {{"s.dat", kDirty}, {"s.dat~", kDirty}},
       {},
       nullptr,
       nullptr,
       1,
       "s.dat~: Is also named on the command line; not replaced\n"},
      {"the backup's name spelled otherwise",
       {"--clean", "-b", "r.dat", "./r.dat~"},
       {{"r.dat", kDirty}, {"r.dat~", kDirty}},
       {},
       nullptr,
       nullptr,
       1,
       "r.dat~: Is also named on the command line; not replaced\n"},
      {"a named link to what the backup would replace",
       {"--clean", "-b", "r.dat", "l.dat"},
       {{"r.dat", kDirty}, {"r.dat~", kDirty}},
       {{"l.dat", "r.dat~"}},
       nullptr,
       nullptr,
       1,
       "r.dat~: Is also named on the command line; not replaced\n"},
      {"the backup is where the report goes",
       {"-b", "f.dat"},
       {{"f.dat", kDirty}, {"f.dat~", "log\n"}},
       {},
       "f.dat~",
       nullptr,
       1,
       "f.dat~: Is also the standard output; nothing written\n"},
      {"--clean with the report into a later file",
       {"--clean", "a.dat", "b.dat"},
       {{"a.dat", kDirty}, {"b.dat", kDirty}},
       {},
       "b.dat",
       nullptr,
       1,
       "b.dat: Is also the standard output; nothing written\n"},
      {"--salvage with errors into a later file",
       {"--salvage", "a.dat", "b.dat"},
       {{"a.dat", kDirty}, {"b.dat", kDirty}},
       {},
       nullptr,
       "b.dat",
       1,
       "",
       "b.dat: Is also the standard error; nothing written\n"},
      {"the same with --json, whose failures go to the standard error",
       {"--json", "--salvage", "a.dat", "b.dat"},
       {{"a.dat", kDirty}, {"b.dat", kDirty}},
       {},
       nullptr,
       "b.dat",
       1,
       "",
       "b.dat: Is also the standard error; nothing written\n"},
      {"--list with the listing into a listed file",
       {"--list", "a.dat", "b.dat"},
       {{"a.dat", kDirty}, {"b.dat", kDirty}},
       {},
       "b.dat",
       nullptr,
       1,
       "b.dat: Is also the standard output; nothing written\n"},
      {"a simple backup of a file whose backup is only a look-alike",
       {"--clean", "-b", "r.dat", "r.dat.bak"},
       {{"r.dat", kDirty}, {"r.dat.bak", kClean}},
       {},
       nullptr,
       nullptr,
       0,
       "",
       Count("r.dat", 2) + Line("r.dat", "Warden", "quelm written") +
           Line("r.dat", "Broken", "invalid slot !") + "r.dat cleaned, 1 invalid slot(s) erased\n" +
           "r.dat: old file kept as r.dat~\n" + Count("r.dat.bak", 1) +
           Line("r.dat.bak", "Warden", "quelm written") +
           "r.dat.bak cleaned, 0 invalid slot(s) erased\n" +
           "Total: 2 file(s) cleaned, 1 invalid slot(s) erased, 0 byte(s) cut, 0 file(s) failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const auto& [name, bytes] : c.files) WriteFile(dir / name, bytes);
    for (const auto& [name, target] : c.links)
      ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
    const std::string before = Contents(dir);
    std::function<void()> streams = [&c, &dir] {
      if (c.stdout_file) testing::OpenAs(1, dir / c.stdout_file, O_WRONLY | O_APPEND)();
      if (c.stderr_file) testing::OpenAs(2, dir / c.stderr_file, O_WRONLY | O_APPEND)();
    };
    const auto result = RunTool({.args = c.args, .directory = dir.path(), .in_child = streams});
    EXPECT_EQ(result.status, c.status);
    if (!c.stderr_file) {
      EXPECT_EQ(result.err, c.err);
    }
    if (!c.stdout_file) {
      EXPECT_EQ(result.out, c.out);
    }
    if (c.status != 0) {
      EXPECT_EQ(Contents(dir), before) << "a file changed";
    }
  }
}

// The tool's own output is no file to read: a listing of it would wait for
// ever on the pipe it writes.
TEST(RunPlan, TheStandardOutputIsNeverReadAsAFile) {
  ScratchDir dir;
  for (const char* path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(path);
    const auto result =
        RunTool({.args = {"--list", path}, .directory = dir.path(), .time_limit_seconds = 20});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(path) + ": Is also the standard output; nothing written\n");
  }
}

// Records written to the standard output leave it to them: the report goes
// to the standard error, so that `> out.bin` or `| gzip` gets a record file.
// With both streams on one file there is nowhere to put the report.
TEST(RunPlan, RecordsOnTheStandardOutputSendTheReportToTheStandardError) {
  ScratchDir dir;
  WriteFile(dir / "a.dat", kFirst);
  WriteFile(dir / "b.dat", kSecond);
  const std::string report = Count("a.dat", 2) + Count("b.dat", 1) +
                             Line("a.dat", "Warden", "quelm written") +
                             Line("a.dat", "Lancer", "quelm written") +
                             Line("b.dat", "Kestrel", "quelm added") +
                             Summary("a.dat", 2, "b.dat", 1, "/dev/stdout", 3);
  const auto piped = RunTool({.args = {"a.dat", "b.dat", "/dev/stdout"}, .directory = dir.path()});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, fixture::File({kWarden, kLancer, kKestrel}));
  EXPECT_EQ(piped.err, report);

  // A FIFO that is the standard output, named as the destination, is the
  // same: the records go to it, the report to the standard error.
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
  const int reader = open((dir / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto fifo = RunTool({.args = {"a.dat", "b.dat", "p"},
                             .directory = dir.path(),
                             .in_child = testing::OpenAs(1, dir / "p", O_WRONLY)});
  std::string got(8192, '\0');
  const ssize_t n = read(reader, got.data(), got.size());
  close(reader);
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(got.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0),
            fixture::File({kWarden, kLancer, kKestrel}));
  EXPECT_EQ(fifo.err, Count("a.dat", 2) + Count("b.dat", 1) +
                          Line("a.dat", "Warden", "quelm written") +
                          Line("a.dat", "Lancer", "quelm written") +
                          Line("b.dat", "Kestrel", "quelm added") +
                          Summary("a.dat", 2, "b.dat", 1, "p", 3));

  // A link of /proc whose text is no path (another process's pipe, read as
  // "pipe:[N]") is opened by the kernel and written through.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string other =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pipe_fds[1]);
  const auto through = RunTool({.args = {"a.dat", "b.dat", other}, .directory = dir.path()});
  std::string piped_bytes(8192, '\0');
  const ssize_t m = read(pipe_fds[0], piped_bytes.data(), piped_bytes.size());
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(piped_bytes.substr(0, m > 0 ? static_cast<std::size_t>(m) : 0),
            fixture::File({kWarden, kLancer, kKestrel}));

  const auto both = RunTool({.args = {"a.dat", "b.dat", "/dev/stdout"},
                             .directory = dir.path(),
                             .in_child = [] { dup2(1, 2); }});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "/dev/stdout: Is also the standard error; nothing written\n");
}

// The commonest slip, `quelmix --check *.dat` on three files, replaces the
// third: its check says how many valid records would go, unless a backup
// keeps them. The run's own lines stay as they were.
TEST(RunPlan, ACheckCountsTheRecordsOfTheDestinationItWouldReplace) {
  ScratchDir dir;
  WriteFile(dir / "a.dat", kFirst);
  WriteFile(dir / "b.dat", kSecond);
  WriteFile(dir / "c.dat", fixture::File({kTitan, kBroken, kWarden}));
  const auto check = RunTool({.args = {"--check", "a.dat", "b.dat", "c.dat"}, .directory = dir.path()});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "c.dat: Would be replaced with its 2 valid quelms; -b keeps them\n");
  const auto kept = RunTool({.args = {"--check", "-b", "a.dat", "b.dat", "c.dat"}, .directory = dir.path()});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.err, "");
  EXPECT_EQ(kept.out, check.out + "c.dat: old file kept as c.dat~\n");
  const auto into_a_source =
      RunTool({.args = {"--check", "a.dat", "b.dat", "a.dat"}, .directory = dir.path()});
  EXPECT_EQ(into_a_source.status, 0);
  // A destination cut short still holds its whole records.
  WriteFile(dir / "e.dat", fixture::File({kTitan, kWarden}) + "tail");
  const auto cut = RunTool({.args = {"--check", "a.dat", "b.dat", "e.dat"}, .directory = dir.path()});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "e.dat: Would be replaced with its 2 valid quelms; -b keeps them\n");
  const auto run = RunTool({.args = {"a.dat", "b.dat", "c.dat"}, .directory = dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, check.out);
  // A destination the user may write but not read may hold records too.
  const testing::AsNobody nobody;
  if (!nobody.possible()) GTEST_SKIP() << testing::AsNobody::kImpossible;
  testing::AsNobody::OpenToEveryone(dir);
  WriteFile(dir / "w.dat", fixture::File({kWarden}));
  testing::AsNobody::GiveToNobody(dir / "w.dat");
  ASSERT_EQ(chmod((dir / "w.dat").c_str(), 0200), 0);
  const auto unreadable =
      nobody.Run({.args = {"--check", "a.dat", "b.dat", "w.dat"}, .directory = dir.path()});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "w.dat: Cannot be read to count its quelms; -b keeps them\n");
}

// A temporary that a run left when it died is removed by the next run on
// its target: a regular file of the user's, named as that target's
// temporary is, whose lock no live run holds. A live run's (its lock held),
// a backup's hidden link, another user's file and other names stay; a check
// removes nothing.
TEST(RunPlan, ALaterRunRemovesTheTemporaryADeadRunLeft) {
  ScratchDir dir;
  WriteFile(dir / "a.dat", kDirty);
  std::vector<std::string> kept = {".a.dat.quelmix-live00", ".a.dat.quelmix-link-abcdef",
                                   ".a.dat.quelmix-abcdefg", ".b.dat.quelmix-abcdef"};
  // Another user's temporary: only root can make one here.
  if (geteuid() == 0) kept.push_back(".a.dat.quelmix-nobody");
  for (const std::string& name : kept) WriteFile(dir / name, "partial");
  WriteFile(dir / ".a.dat.quelmix-dead00", "partial");
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / ".a.dat.quelmix-nobody").c_str(), testing::kNobody, testing::kNoGroup),
              0);
  }
  const int live = HoldTheLock(dir / ".a.dat.quelmix-live00");
  ASSERT_GE(live, 0);
  const auto check = RunTool({.args = {"--check", "a.dat"}, .directory = dir.path()});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_TRUE(ReadFile(dir / ".a.dat.quelmix-dead00")) << "a check removed a file";
  const auto run = RunTool({.args = {"a.dat"}, .directory = dir.path()});
  close(live);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir / "a.dat"), kClean);
  std::vector<std::string> expected = kept;
  expected.push_back("a.dat");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.List(), expected);
}

// A run never waits for ever: a reader of the file may hold the lock too
// (a run's report piped into a second run on the same file would keep
// both waiting). After ten seconds it gives up, nothing written.
TEST(RunPlan, ARunGivesUpOnALockHeldForTenSeconds) {
  ScratchDir dir;
  ScratchDir capture;
  WriteFile(dir / "roster.dat", kDirty);
  const int holder = HoldTheLock(dir / "roster.dat");
  ASSERT_GE(holder, 0);
  const pid_t run = StartCleanup(dir, "roster.dat", capture / "err");
  const int status = testing::WaitForChild(run, 30);
  close(holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(ReadFile(dir / "roster.dat"), kDirty);
  EXPECT_EQ(ReadFile(capture / "err"),
            "roster.dat: Waiting for another run on it to end\n"
            "roster.dat: Held by another process for 10 s; not replaced\n");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"roster.dat"});
}

// A run that waited on a file which another run then replaced waits again,
// on the file the name now leads to: a third run that holds the new file is
// not overtaken.
TEST(RunPlan, ARunLockedOnAFileNoLongerNamedWaitsForTheNewOne) {
  ScratchDir dir;
  ScratchDir capture;
  WriteFile(dir / "roster.dat", kDirty);
  const int first = HoldTheLock(dir / "roster.dat");
  ASSERT_GE(first, 0);
  const pid_t run = StartCleanup(dir, "roster.dat", capture / "err");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Another run puts its own file in place and holds it, then lets the old
  // one go.
  WriteFile(dir / "new.tmp", kDirty);
  const int second = HoldTheLock(dir / "new.tmp");
  ASSERT_GE(second, 0);
  ASSERT_EQ(rename((dir / "new.tmp").c_str(), (dir / "roster.dat").c_str()), 0);
  close(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(ReadFile(dir / "roster.dat"), kDirty) << "the run did not wait for the new file";
  close(second);
  const int status = testing::WaitForChild(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(dir / "roster.dat"), kClean);
  EXPECT_EQ(ReadFile(capture / "err"), "roster.dat: Waiting for another run on it to end\n");
}

// A simple backup whose name is a link of the target already (a run that
// failed after its backup leaves one) is made without a second name left.
TEST(RunPlan, ABackupThatIsALinkOfTheTargetAlreadyLeavesNoOtherName) {
  ScratchDir dir;
  WriteFile(dir / "f.dat", kDirty);
  ASSERT_EQ(link((dir / "f.dat").c_str(), (dir / "f.dat~").c_str()), 0);
  const auto result = RunTool({.args = {"-b", "f.dat"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"f.dat", "f.dat~"}));
  EXPECT_EQ(ReadFile(dir / "f.dat"), kClean);
  EXPECT_EQ(ReadFile(dir / "f.dat~"), kDirty);
}

// In a user namespace (a rootless container), a file of an owner the
// namespace cannot name is cleaned as one of an owner it may not give files
// to: what can be kept is kept.
TEST(RunPlan, AFileOfAnOwnerTheNamespaceCannotNameIsCleaned) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the namespace would meet the emulator";
  if (geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to be made";
  ScratchDir dir;
  WriteFile(dir / "f.dat", kDirty);
  ASSERT_EQ(chown((dir / "f.dat").c_str(), testing::kNobody, testing::kNoGroup), 0);
  ASSERT_EQ(chmod((dir / "f.dat").c_str(), 0666), 0);
  const auto result = RunTool({.args = {"f.dat"},
                               .directory = dir.path(),
                               .in_child = [] {
                                 if (unshare(CLONE_NEWUSER) != 0) _exit(testing::kCannotPrepare);
                                 // Root inside is root outside: its writes
                                 // map, the file's owner does not.
                                 const int map = open("/proc/self/uid_map", O_WRONLY);
                                 if (map < 0 || write(map, "0 0 1", 5) != 5) _exit(testing::kCannotPrepare);
                                 close(map);
                               }});
  if (result.status == testing::kCannotPrepare) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(dir / "f.dat"), kClean);
  struct stat info = {};
  ASSERT_EQ(stat((dir / "f.dat").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u) << "the others' bits are the group's";
}

// Two runs on one file at once, as two cron jobs start them: a merge that
// adds to the file and a clean-up of it. The second waits for the first and
// reads what it left, so both complete and both changes are kept.
TEST(RunPlan, TwoRunsOnOneFileAtOnceKeepBothChanges) {
  const std::string roster = fixture::File({kWarden, kBroken, kLancer});
  const std::string added = fixture::File({kKestrel});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    WriteFile(dir / "roster.dat", roster);
    WriteFile(dir / "new.dat", added);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t merge = testing::StartTool({"roster.dat", "new.dat", "roster.dat"}, dir.path(), null);
    const pid_t cleanup = testing::StartTool({"roster.dat"}, dir.path(), null);
    close(null);
    const int merged = testing::WaitForChild(merge);
    const int cleaned = testing::WaitForChild(cleanup);
    EXPECT_TRUE(WIFEXITED(merged) && WEXITSTATUS(merged) == 0) << "merge " << merged;
    EXPECT_TRUE(WIFEXITED(cleaned) && WEXITSTATUS(cleaned) == 0) << "clean-up " << cleaned;
    // Either order leaves the valid records and the one added.
    EXPECT_EQ(ReadFile(dir / "roster.dat"), fixture::File({kWarden, kLancer, kKestrel}));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"new.dat", "roster.dat"}));
  }
}

// A run that waits more than a second for another says so once, and then
// completes on the file as the other left it; a check waits for no one.
TEST(RunPlan, ARunWaitingForAnotherSaysSo) {
  ScratchDir dir;
  ScratchDir capture;
  WriteFile(dir / "roster.dat", kDirty);
  const int held = HoldTheLock(dir / "roster.dat");
  ASSERT_GE(held, 0);
  const auto check = RunTool({.args = {"--check", "roster.dat"}, .directory = dir.path(),
                              .time_limit_seconds = 20});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "");
  const pid_t run = StartCleanup(dir, "roster.dat", capture / "err");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ReadFile(capture / "err"), "roster.dat: Waiting for another run on it to end\n");
  EXPECT_EQ(ReadFile(dir / "roster.dat"), kDirty) << "the run did not wait";
  close(held);
  const int status = testing::WaitForChild(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(dir / "roster.dat"), kClean);
}

// Where the file system gives a file no second name (FAT and exFAT refuse a
// hard link with EPERM, shown here by strace refusing every link), the
// backup is a copy of the old file, with its mode, made as the output is.
// exFAT through FUSE can neither swap two names nor refuse to replace one
// (EINVAL for either): the numbered copy then takes a name seen free.
TEST(RunPlan, ABackupWhereNoLinkCanBeMadeIsACopy) {
  if (testing::ToolIsEmulated() || system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot refuse the tool's links here";
  const struct {
    const char* control;
    std::map<std::string, std::string> before;  // besides d.dat
    const char* backup;
    bool no_rename_flags = false;  // renameat2 with a flag fails EINVAL
  } cases[] = {
      {"--backup=simple", {{"d.dat~", "older"}}, "d.dat~"},
      {"--backup=numbered", {{"d.dat.~1~", "older"}}, "d.dat.~2~"},
      {"--backup=existing", {}, "d.dat~"},
      {"--backup=simple", {{"d.dat~", "older"}}, "d.dat~", true},
      {"--backup=numbered", {{"d.dat.~1~", "older"}}, "d.dat.~2~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.control) + (c.no_rename_flags ? ", no renameat2 flags" : ""));
    ScratchDir dir;
    WriteFile(dir / "d.dat", kDirty);
    ASSERT_EQ(chmod((dir / "d.dat").c_str(), 0640), 0);
    for (const auto& [name, bytes] : c.before) WriteFile(dir / name, bytes);
    std::vector<std::string> strace = {"-f", "-qq",
                                       "-o", "/dev/null",
                                       "-e", "trace=link,linkat,renameat2",
                                       "-e", "inject=link,linkat:error=EPERM"};
    if (c.no_rename_flags) strace.insert(strace.end(), {"-e", "inject=renameat2:error=EINVAL"});
    strace.insert(strace.end(), {testing::ToolPath(), c.control, "d.dat"});
    const auto result = RunTool({.args = strace,
                                 .program = "/usr/bin/strace",
                                 .directory = dir.path(),
                                 // LeakSanitizer cannot run under a tracer.
                                 .in_child = [] {
                                   const char* options = std::getenv("ASAN_OPTIONS");
                                   const std::string more = options && *options
                                                                ? std::string(options) + ":"
                                                                : "";
                                   setenv("ASAN_OPTIONS", (more + "detect_leaks=0").c_str(), 1);
                                 }});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(testing::Difference(ReadFile(dir / "d.dat"), kClean), "");
    EXPECT_EQ(testing::Difference(ReadFile(dir / c.backup), kDirty), "");
    struct stat info = {};
    ASSERT_EQ(stat((dir / c.backup).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    for (const auto& [name, bytes] : c.before)
      if (name != c.backup) {
        EXPECT_EQ(ReadFile(dir / name), bytes) << name;
      }
    for (const std::string& name : dir.List()) EXPECT_EQ(name.find("quelmix"), std::string::npos) << name;
  }
}

// An exFAT file system through FUSE on a loop device, as a USB stick is
// mounted where the kernel has no exFAT of its own, unmounted and let go at
// the end. Not mounted where that cannot be had (not root, no exfatprogs or
// exfat-fuse, no loop device).
class ExfatStick {
 public:
  explicit ExfatStick(const ScratchDir& dir) : folder_(dir / "stick") {
    const std::string image = dir / "stick.img";
    if (geteuid() != 0 || mkdir(folder_.c_str(), 0755) != 0 ||
        system(("truncate -s 16M " + image + " && mkfs.exfat " + image + " >/dev/null 2>&1")
                   .c_str()) != 0)
      return;
    if (FILE* losetup = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r")) {
      char line[64] = {};
      if (fgets(line, sizeof line, losetup)) loop_ = std::string(line, strcspn(line, "\n"));
      pclose(losetup);
    }
    mounted_ = !loop_.empty() &&
               system(("mount.exfat-fuse " + loop_ + " " + folder_ + " >/dev/null 2>&1").c_str()) ==
                   0;
  }
  ~ExfatStick() {
    if (mounted_) {
      EXPECT_EQ(system(("umount " + folder_).c_str()), 0);
    }
    if (!loop_.empty()) {
      EXPECT_EQ(system(("losetup -d " + loop_).c_str()), 0);
    }
  }
  ExfatStick(const ExfatStick&) = delete;
  ExfatStick& operator=(const ExfatStick&) = delete;
  bool mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return folder_ + "/" + name; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string loop_;
  bool mounted_ = false;
};

// On exFAT through FUSE the system refuses a hard link (EPERM), and renames
// that swap or refuse to replace (EINVAL): every backup is a copy, a
// numbered one still never replaces another, and every run completes.
TEST(RunPlan, OnExfatThroughFuseEveryBackupIsACopyAndEveryRunCompletes) {
  ScratchDir dir;
  const ExfatStick stick(dir);
  if (!stick.mounted()) GTEST_SKIP() << "no exFAT through FUSE on a loop device here";
  WriteFile(stick / "s.dat", kDirty);
  WriteFile(stick / "s.dat~", "older");
  WriteFile(stick / "n.dat", kDirty);
  WriteFile(stick / "n.dat.~1~", "older");
  WriteFile(stick / "c.dat", kDirty + "tail");
  WriteFile(stick / "a.dat", kFirst);
  WriteFile(stick / "b.dat", kSecond);
  const auto check = RunTool(
      {.args = {"--check", "-q", "-b", "s.dat"}, .directory = stick.folder()});
  EXPECT_EQ(check.status, 1) << check.err;
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> after;  // of the files these args name
  } cases[] = {
      {{"-b", "s.dat"}, {{"s.dat", kClean}, {"s.dat~", kDirty}}},
      {{"--backup=numbered", "n.dat"},
       {{"n.dat", kClean}, {"n.dat.~1~", "older"}, {"n.dat.~2~", kDirty}}},
      {{"--salvage", "c.dat"}, {{"c.dat", kClean}, {"c.dat~", kDirty + "tail"}}},
      {{"a.dat", "b.dat", "m.dat"}, {{"m.dat", fixture::File({kWarden, kLancer, kKestrel})}}},
      {{"-b", "a.dat", "b.dat", "a.dat"},
       {{"a.dat", fixture::File({kWarden, kLancer, kKestrel})}, {"a.dat~", kFirst}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto result = RunTool({.args = c.args, .directory = stick.folder()});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const auto& [name, bytes] : c.after)
      EXPECT_EQ(testing::Difference(ReadFile(stick / name), bytes), "") << name;
  }
  for (const std::string& name : testing::ListFolder(stick.folder()))
    EXPECT_EQ(name.find("quelmix"), std::string::npos) << name;
}

// A backup the run could not make fails its check too, naming the backup;
// a numbered backup is counted past any number planted before it.
// A backup the run cannot make fails the run with the target as it was.
// What the kernel refuses only at the backup's rename (an immutable backup,
// another user's in a sticky folder) the check cannot ask without renaming:
// it is the run's alone, and the check says what the records do.
TEST(RunPlan, ACheckForeseesTheBackupTheRunCannotMake) {
  {
    SCOPED_TRACE("an immutable simple backup");
    ScratchDir dir;
    WriteFile(dir / "z.dat", kDirty);
    WriteFile(dir / "z.dat~", kDirty);
    if (system(("chattr +i " + dir / "z.dat~" + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "chattr +i is refused here";
    const auto check = RunTool({.args = {"--check", "-b", "z.dat"}, .directory = dir.path()});
    const auto run = RunTool({.args = {"-b", "z.dat"}, .directory = dir.path()});
    EXPECT_EQ(system(("chattr -i " + dir / "z.dat~").c_str()), 0);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "z.dat~: Operation not permitted\n");
    EXPECT_EQ(ReadFile(dir / "z.dat"), kDirty);
  }
  {
    SCOPED_TRACE("another user's simple backup in a sticky folder");
    const testing::AsNobody nobody;
    if (!nobody.possible()) GTEST_SKIP() << testing::AsNobody::kImpossible;
    ScratchDir dir;
    WriteFile(dir / "x.dat", kDirty);
    WriteFile(dir / "x.dat~", kDirty);
    testing::AsNobody::OpenToEveryone(dir);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    testing::AsNobody::GiveToNobody(dir / "x.dat");
    const auto check = nobody.Run({.args = {"--check", "-b", "x.dat"}, .directory = dir.path()});
    const auto run = nobody.Run({.args = {"-b", "x.dat"}, .directory = dir.path()});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "x.dat~: Operation not permitted\n");
    EXPECT_EQ(ReadFile(dir / "x.dat"), kDirty);
    EXPECT_EQ(ReadFile(dir / "x.dat~"), kDirty);
  }
  {
    SCOPED_TRACE("a numbered backup past every machine number");
    ScratchDir dir;
    WriteFile(dir / "y.dat", kDirty);
    WriteFile(dir / "y.dat.~18446744073709551615~", "planted");
    const auto check = RunTool({.args = {"--check", "-b", "y.dat"}, .directory = dir.path()});
    EXPECT_EQ(check.status, 1) << check.err;
    const auto run = RunTool({.args = {"-b", "y.dat"}, .directory = dir.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir / "y.dat.~18446744073709551616~"), kDirty);
    EXPECT_EQ(ReadFile(dir / "y.dat.~18446744073709551615~"), "planted");
  }
}

}  // namespace
}  // namespace quelmix
