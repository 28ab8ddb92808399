// Faults while loading and writing: whatever fails, every file keeps its old
// bytes or gets its complete new bytes, nothing stray is left behind, and the
// failure is reported with the argument as typed.

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fixture.h"
#include "messages.h"
#include "quelmix/records.h"
#include "run.h"
#include "test_support.h"

namespace quelmix {
namespace {

using fixture::Quelm;
using testing::FaultyFileSystem;
using testing::ReadFile;
using testing::RunTool;
using testing::ScratchDir;
using testing::WriteFile;

const Quelm kWarden{.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100, .fill = 1};
const Quelm kBroken{.name = "Broken", .chassis = 0, .weight = 30.0f, .cost = 10, .fill = 5};
const Quelm kKestrel{.name = "Kestrel", .chassis = 5, .weight = 31.0f, .cost = 2600, .fill = 3};

using testing::StringSink;

// One in-process run of either mode, in a scratch folder.
struct InProcess {
  ScratchDir dir;
  FaultyFileSystem file_system;
  StringSink sink;
  Failure failure;

  bool Cleanup(const std::string& name) {
    Report report(sink);
    const bool done = RunCleanup(file_system, report, dir / name, &failure);
    report.Flush();
    return done;
  }
  bool Merge(const std::string& a, const std::string& b, const std::string& d) {
    Report report(sink);
    const bool done = RunMerge(file_system, report, dir / a, dir / b, dir / d, &failure);
    report.Flush();
    return done;
  }
};

TEST(LoadingFaults, EachFailureReportsItsLinesAndClosesItsFiles) {
  const std::string one = fixture::File({kWarden});
  const struct {
    const char* what;
    bool merge;
    int fail_call;        // the call, counted over all file-system calls
    bool shorten_reads;
    Step step;
    const char* path;     // "a.dat" or "b.dat"
    std::vector<std::string> calls;  // what happened, failing call included
    int count_lines;      // record-count lines printed before the failure
  } cases[] = {
      {"F6 first block", false, 3, false, Step::kAllocateFirst, "a.dat",
       {"OpenForReading", "MeasureSize", "Allocate", "Close"}, 0},
      {"F6 in merge mode", true, 5, false, Step::kAllocateFirst, "a.dat",
       {"OpenForReading", "MeasureSize", "OpenForReading", "MeasureSize", "Allocate", "Close", "Close"}, 0},
      {"F7 second block", true, 6, false, Step::kAllocateSecond, "b.dat",
       {"OpenForReading", "MeasureSize", "OpenForReading", "MeasureSize", "Allocate", "Allocate", "Close", "Close"},
       1},
      {"F8 read error", true, 7, false, Step::kReadSource, "a.dat",
       {"OpenForReading", "MeasureSize", "OpenForReading", "MeasureSize", "Allocate", "Allocate",
        "ReadFromStart", "Close", "Close"},
       2},
      {"F8 short read", false, 0, true, Step::kReadSource, "a.dat",
       {"OpenForReading", "MeasureSize", "Allocate", "ReadFromStart", "Close"},
       1},
      {"F10 second read", true, 9, false, Step::kReadSource, "b.dat",
       {"OpenForReading", "MeasureSize", "OpenForReading", "MeasureSize", "Allocate", "Allocate",
        "ReadFromStart", "Close", "ReadFromStart", "Close"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess run;
    WriteFile(run.dir / "a.dat", one);
    WriteFile(run.dir / "b.dat", one);
    run.file_system.FailCall(c.fail_call, EIO, false);
    if (c.shorten_reads) run.file_system.ShortenReads(kRecordSize / 2);
    const bool done = c.merge ? run.Merge("a.dat", "b.dat", "out.dat") : run.Cleanup("a.dat");
    EXPECT_FALSE(done);
    EXPECT_EQ(run.failure.step, c.step);
    EXPECT_EQ(run.failure.path, run.dir / c.path);
    EXPECT_EQ(run.file_system.log(), c.calls);
    EXPECT_EQ(run.file_system.open_handles(), 0);
    std::string out;
    const char* const names[] = {"a.dat", "b.dat"};
    for (int k = 0; k < c.count_lines; ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "%-10.10s consists of %d quelms\n",
                    (run.dir / names[k]).c_str(), 1);
      out += line;
    }
    EXPECT_EQ(run.sink.text(), out);
    EXPECT_EQ(ReadFile(run.dir / "a.dat"), one);
    EXPECT_EQ(run.dir.List(), (std::vector<std::string>{"a.dat", "b.dat"}));
  }
}

TEST(LoadingFaults, MessagesOfEachFailure) {
  const struct {
    Failure failure;
    const char* err;
    const char* out;
  } cases[] = {
      {{Step::kNotRecordFile, "saves", 0, 5368709121ull}, "", "saves is not a quelm datafile 5368709121 !\n"},
      {{Step::kAllocateFirst, "a", 0, 0}, "", "Memory allocation error !\n"},
      {{Step::kAllocateSecond, "b", 0, 0}, "", "Memory allocation error\n"},
      {{Step::kReadSource, "a", EIO, 3}, "a: Input/output error\n", "Could not read 3 quelms from a !\n"},
      {{Step::kReadSource, "a", kErrorShortRead, 3}, "a: Unexpected end of file\n",
       "Could not read 3 quelms from a !\n"},
      {{Step::kOpenSource, "saves", EISDIR, 0}, "saves: Is a directory\n", ""},
      {{Step::kMeasureSource, "pipe", ESPIPE, 0}, "pipe: Illegal seek\n", ""},
      {{Step::kWriteOutput, "destination", ENOSPC, 0}, "destination: No space left on device\n", ""},
      {{Step::kWriteConsole, "", EBADF, 0}, "standard output: Bad file descriptor\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto lines = messages::Describe(c.failure);
    EXPECT_EQ(lines.standard_error, c.err);
    EXPECT_EQ(lines.standard_output, c.out);
  }
}

TEST(OutputFaults, AFailedWriteKeepsTheTargetAndNamesItAsTyped) {
  const std::string old = fixture::File({kWarden, kBroken});
  for (const char* operation : {"Write", "Sync", "Close", "Rename"}) {
    SCOPED_TRACE(operation);
    InProcess probe;
    WriteFile(probe.dir / "a.dat", old);
    ASSERT_TRUE(probe.Cleanup("a.dat"));
    const auto& log = probe.file_system.log();
    // The last call of that operation: for Close, the one of the output.
    const int nth = static_cast<int>(std::find(log.rbegin(), log.rend(), operation).base() - log.begin());
    InProcess run;
    WriteFile(run.dir / "a.dat", old);
    run.file_system.FailCall(nth, ENOSPC, false);
    EXPECT_FALSE(run.Cleanup("a.dat"));
    EXPECT_EQ(run.failure.step, Step::kWriteOutput);
    EXPECT_EQ(messages::Describe(run.failure).standard_error,
              run.dir / "a.dat" + ": No space left on device\n");
    EXPECT_EQ(ReadFile(run.dir / "a.dat"), old);
    EXPECT_EQ(run.dir.List(), std::vector<std::string>{"a.dat"});
    // No "cleaned" line after a failed write.
    EXPECT_EQ(run.sink.text().find("cleaned"), std::string::npos);
  }
}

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
      "cd " + dir.path() + " && " + testing::ToolPath() + " a.dat | head -c 1 >/dev/null";
  std::system(command.c_str());
  const auto now = ReadFile(dir / "a.dat");
  EXPECT_TRUE(now == old || now == fixture::File(std::vector<Quelm>(5000, kWarden)));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
}

}  // namespace
}  // namespace quelmix
