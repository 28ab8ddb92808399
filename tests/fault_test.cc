// Faults while loading and writing: whatever fails, every file keeps its old
// bytes or gets its complete new bytes, nothing stray is left behind, and the
// failure is reported with the argument as typed.

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

// A console that takes `budget` bytes, then fails as a closed pipe does.
class FailingSink final : public ConsoleSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  int Write(std::string_view text) override {
    if (text.size() > budget_) return EPIPE;
    budget_ -= text.size();
    return 0;
  }

 private:
  std::size_t budget_;
};

TEST(ConsoleFaults, AConsoleThatFailsDuringAPassStopsTheRunAndKeepsTheFiles) {
  // Thousands of records report more than one chunk, so the console fails
  // while a pass is still running.
  const std::string many = fixture::File(std::vector<Quelm>(3000, kWarden));
  const std::string one = fixture::File({kKestrel});
  const struct {
    const char* what;
    std::string first, second;
    std::vector<std::string> args;
  } cases[] = {
      {"clean-up", many, one, {"a.dat"}},
      {"merge, during the copy pass", many, one, {"a.dat", "b.dat", "a.dat"}},
      {"merge, during the merge pass", one, many, {"a.dat", "b.dat", "b.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", c.first);
    WriteFile(dir / "b.dat", c.second);
    testing::WorkingDirectory in(dir.path());
    FaultyFileSystem file_system;
    FailingSink sink(100);
    Report report(sink);
    Failure failure;
    const bool done =
        c.args.size() == 1
            ? RunCleanup(file_system, report, c.args[0], &failure)
            : RunMerge(file_system, report, c.args[0], c.args[1], c.args[2], &failure);
    EXPECT_FALSE(done);
    EXPECT_EQ(failure.step, Step::kWriteConsole);
    EXPECT_EQ(messages::Describe(failure).standard_error, "standard output: Broken pipe\n");
    // Stopped at the first failed chunk, long before the end of the pass.
    EXPECT_EQ(std::count(file_system.log().begin(), file_system.log().end(), "Write"), 0);
    EXPECT_EQ(file_system.open_handles(), 0);
    EXPECT_EQ(ReadFile(dir / "a.dat"), c.first);
    EXPECT_EQ(ReadFile(dir / "b.dat"), c.second);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat"}));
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
  const std::string old = fixture::File({kWarden, kKestrel, kBroken});
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* target;
  } cases[] = {
      {"clean-up", {"a.dat"}, "a.dat"},
      {"merge", {"a.dat", "a.dat", "d.dat"}, "d.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", old);
    WriteFile(dir / "d.dat", "old");
    const auto result = RunTool({.args = c.args,
                                 .directory = dir.path(),
                                 .file_size_limit = kRecordSize});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(c.target) + ": File too large\n");
    EXPECT_EQ(result.out.find("cleaned"), std::string::npos);
    EXPECT_EQ(result.out.find("Merged"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "a.dat"), old);
    EXPECT_EQ(ReadFile(dir / "d.dat"), "old");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "d.dat"}));
  }
}

// A file system too small for the temporary beside the file it replaces.
TEST(KernelLimits, TemporaryThatDoesNotFitOnASmallFileSystem) {
  ScratchDir dir;
  const std::string small = dir / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a 256 KiB tmpfs here (" << std::strerror(errno)
                 << "); this needs root with CAP_SYS_ADMIN outside a locked-down container";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  // 160 records take 33 of the 64 pages: the file fits once, not twice.
  std::vector<Quelm> many(159, kWarden);
  many.push_back(kBroken);
  const std::string old = fixture::File(many);
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* target;
    std::vector<std::string> listed;  // what the small file system holds afterwards
  } cases[] = {
      {"clean-up", {"small/a.dat"}, "small/a.dat", {"a.dat"}},
      {"merge into an existing file", {"small/a.dat", "a.dat", "small/d.dat"}, "small/d.dat",
       {"a.dat", "d.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "a.dat", old);
    WriteFile(dir / "small/a.dat", old);
    if (c.listed.size() > 1) WriteFile(dir / "small/d.dat", "old");
    const auto result = RunTool({.args = c.args, .directory = dir.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(c.target) + ": No space left on device\n");
    EXPECT_EQ(result.out.find("cleaned"), std::string::npos);
    EXPECT_EQ(result.out.find("Merged"), std::string::npos);
    EXPECT_EQ(testing::Difference(ReadFile(dir / "small/a.dat"), old), "");
    if (c.listed.size() > 1) {
      EXPECT_EQ(ReadFile(dir / "small/d.dat"), "old");
    }
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(small))
      listed.push_back(entry.path().filename().string());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed) << "no temporary may be left";
    std::filesystem::remove(dir / "small/d.dat");
  }
}

TEST(KernelLimits, UnwritableStandardOutputFailsTheRunAndKeepsTheFiles) {
  const std::string old = fixture::File({kWarden, kBroken});
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string stdout_path;
    bool close_stdout;
    std::string err;
  } cases[] = {
      {"clean-up, full device", {"a.dat"}, "/dev/full", false,
       "standard output: No space left on device\n"},
      {"clean-up, closed", {"a.dat"}, "", true, "standard output: Bad file descriptor\n"},
      {"merge, full device", {"a.dat", "a.dat", "d.dat"}, "/dev/full", false,
       "standard output: No space left on device\n"},
      {"merge, closed", {"a.dat", "a.dat", "d.dat"}, "", true,
       "standard output: Bad file descriptor\n"},
      {"merge over the source, closed", {"a.dat", "a.dat", "a.dat"}, "", true,
       "standard output: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", old);
    WriteFile(dir / "d.dat", "old");
    const auto result = RunTool({.args = c.args,
                                 .directory = dir.path(),
                                 .stdout_path = c.stdout_path,
                                 .close_stdout = c.close_stdout});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(ReadFile(dir / "a.dat"), old);
    EXPECT_EQ(ReadFile(dir / "d.dat"), "old");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "d.dat"}));
  }
}

TEST(KernelLimits, UsageOnAFullConsoleIsStillAFailure) {
  const auto result = RunTool({.args = {}, .stdout_path = "/dev/full"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "standard output: No space left on device\n");
}

}  // namespace
}  // namespace quelmix
