// Faults while loading and writing: whatever fails, every file keeps its old
// bytes or gets its complete new bytes, nothing stray is left behind, and the
// failure is reported with the argument as typed.

#include <cerrno>
#include <cstring>
#include <functional>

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
using testing::ScratchDir;
using testing::WriteFile;

const Quelm kWarden{.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100, .fill = 1};
const Quelm kBroken{.name = "Broken", .chassis = 0, .weight = 30.0f, .cost = 10, .fill = 5};
const Quelm kKestrel{.name = "Kestrel", .chassis = 5, .weight = 31.0f, .cost = 2600, .fill = 3};

class StringSink final : public ConsoleSink {
 public:
  int Write(std::string_view text) override {
    text_.append(text);
    return 0;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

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

// The platform's text for a system error, as the system-error line ends.
std::string Text(int error) { return std::string(std::strerror(error)) + "\n"; }

TEST(LoadingFaults, MessagesOfEachFailure) {
  const struct {
    Failure failure;
    std::string err;
    const char* out;
  } cases[] = {
      {{Step::kNotRecordFile, "saves", 0, 5368709121ull}, "", "saves is not a quelm datafile 5368709121 !\n"},
      {{Step::kAllocateFirst, "a", 0, 0}, "", "Memory allocation error !\n"},
      {{Step::kAllocateSecond, "b", 0, 0}, "", "Memory allocation error\n"},
      {{Step::kReadSource, "a", EIO, 3}, "a: " + Text(EIO), "Could not read 3 quelms from a !\n"},
      {{Step::kReadSource, "a", kErrorShortRead, 3}, "a: Unexpected end of file\n",
       "Could not read 3 quelms from a !\n"},
      {{Step::kOpenSource, "saves", EISDIR, 0}, "saves: " + Text(EISDIR), ""},
      {{Step::kMeasureSource, "pipe", ESPIPE, 0}, "pipe: " + Text(ESPIPE), ""},
      {{Step::kWriteOutput, "destination", ENOSPC, 0}, "destination: " + Text(ENOSPC), ""},
      {{Step::kWriteConsole, "", EBADF, 0}, "standard output: " + Text(EBADF), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto lines = messages::Describe(c.failure);
    EXPECT_EQ(lines.standard_error, c.err);
    EXPECT_EQ(lines.standard_output, c.out);
  }
}

// Fails each file-system call of a run in turn, once and from then on, until
// a run gets through without meeting its fault. Every failed run must leave
// the sources as they were, the target old or new, no temporary file and no
// open handle.
void SweepFaults(const std::string& what, const std::function<bool(InProcess&)>& run,
                 const std::map<std::string, std::string>& before,
                 const std::map<std::string, std::string>& after) {
  for (bool persistent : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(what + (persistent ? ", persistent" : ", transient") + " fault at call " +
                   std::to_string(nth));
      InProcess process;
      for (const auto& [name, bytes] : before) WriteFile(process.dir / name, bytes);
      process.file_system.FailCall(nth, ENOSPC, persistent);
      const bool done = run(process);
      const bool reached = process.file_system.calls() >= nth;
      EXPECT_EQ(process.file_system.open_handles(), 0);
      for (const auto& name : process.dir.List())
        EXPECT_TRUE(before.count(name) || after.count(name)) << "stray file " << name;
      for (const auto& [name, bytes] : after) {
        const auto now = ReadFile(process.dir / name);
        const auto old = before.count(name) ? std::optional(before.at(name)) : std::nullopt;
        EXPECT_TRUE(now == old || now == bytes) << name << " is neither old nor new";
        if (done) {
          EXPECT_EQ(now, bytes) << name;
        }
      }
      if (!reached) {
        EXPECT_TRUE(done);
        break;
      }
      // A fault the run meets may be one it survives (a refused owner
      // change); a run that failed names the file as typed.
      if (!done) {
        EXPECT_TRUE(process.failure.step == Step::kWriteConsole || !process.failure.path.empty());
      }
    }
  }
}

TEST(OutputFaults, SweepEveryCallOfACleanup) {
  const std::string old = fixture::File({kWarden, kBroken, kKestrel});
  SweepFaults("cleanup", [](InProcess& p) { return p.Cleanup("a.dat"); }, {{"a.dat", old}},
              {{"a.dat", fixture::File({kWarden, kKestrel})}});
}

TEST(OutputFaults, SweepEveryCallOfAMerge) {
  const std::string a = fixture::File({kWarden, kBroken});
  const std::string b = fixture::File({kKestrel});
  const std::string merged = fixture::File({kWarden, kKestrel});
  SweepFaults("merge over an existing file",
              [](InProcess& p) { return p.Merge("a.dat", "b.dat", "d.dat"); },
              {{"a.dat", a}, {"b.dat", b}, {"d.dat", "old bytes"}},
              {{"a.dat", a}, {"b.dat", b}, {"d.dat", merged}});
  SweepFaults("merge over the first source",
              [](InProcess& p) { return p.Merge("a.dat", "b.dat", "a.dat"); },
              {{"a.dat", a}, {"b.dat", b}}, {{"a.dat", merged}, {"b.dat", b}});
  SweepFaults("merge over the second source",
              [](InProcess& p) { return p.Merge("a.dat", "b.dat", "b.dat"); },
              {{"a.dat", a}, {"b.dat", b}}, {{"a.dat", a}, {"b.dat", merged}});
}

TEST(OutputFaults, OneFailedCallKeepsTheTargetAndNamesItAsTyped) {
  const std::string old = fixture::File({kWarden, kBroken});
  const struct {
    const char* operation;
    bool last;  // fail the operation's last call of the run, else its first
    int error;
    Step step;
    const char* message;
  } cases[] = {
      // Root may write anything: a write-protected file is refused through the seam.
      {"OpenForWriting", false, EACCES, Step::kPrepareOutput, ": Permission denied\n"},
      {"Write", true, ENOSPC, Step::kWriteOutput, ": No space left on device\n"},
      {"Sync", true, EIO, Step::kWriteOutput, ": Input/output error\n"},
      {"Close", true, EIO, Step::kWriteOutput, ": Input/output error\n"},  // the output's close
      {"Rename", true, EXDEV, Step::kWriteOutput, ": Invalid cross-device link\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    InProcess probe;
    WriteFile(probe.dir / "a.dat", old);
    ASSERT_TRUE(probe.Cleanup("a.dat"));
    const auto& log = probe.file_system.log();
    const int nth =
        c.last ? static_cast<int>(std::find(log.rbegin(), log.rend(), c.operation).base() - log.begin())
               : static_cast<int>(std::find(log.begin(), log.end(), c.operation) - log.begin()) + 1;
    InProcess run;
    WriteFile(run.dir / "a.dat", old);
    run.file_system.FailCall(nth, c.error, false);
    EXPECT_FALSE(run.Cleanup("a.dat"));
    EXPECT_EQ(run.failure.step, c.step);
    EXPECT_EQ(messages::Describe(run.failure).standard_error, run.dir / "a.dat" + ": " + Text(c.error));
    EXPECT_EQ(ReadFile(run.dir / "a.dat"), old);
    EXPECT_EQ(run.dir.List(), std::vector<std::string>{"a.dat"});
    EXPECT_EQ(run.sink.text().find("cleaned"), std::string::npos);
  }
}

}  // namespace
}  // namespace quelmix
