// SPDX-License-Identifier: MIT
// A run in a hostile environment: closed descriptors with no /dev/null,
// other users, short memory, FIFOs, descriptors and devices as targets,
// attributes to keep, slow non-blocking consoles, paths at the system's
// limit. Each case runs the built tool as a shell would start it.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelmix/records.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

using testing::Sanitized;

using testing::AsNobody;
using testing::kCannotPrepare;
using testing::kNobody;
using testing::kNoGroup;
using Clock = std::chrono::steady_clock;

TEST(Hostile, ClosedStandardOutputWithNoDevNullNeverReachesARecordFile) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator needs the /dev it would lose";
  ScratchDir dir;
  const std::string old = fixture::File({kWarden, kBroken});
  WriteFile(dir / "a.dat", old);
  // A mount namespace of the child's own, where /dev is an empty tmpfs: the
  // tool finds no /dev/null to hold the closed descriptor 1.
  const auto result = RunTool({.args = {"a.dat"},
                               .directory = dir.path(),
                               .close_stdout = true,
                               .in_child = [] {
                                 if (unshare(CLONE_NEWNS) != 0 ||
                                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                     mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
                                   _exit(kCannotPrepare);
                               }});
  if (result.status == kCannotPrepare) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "standard output: Bad file descriptor\n");
  EXPECT_EQ(ReadFile(dir / "a.dat"), old) << "the report went into the record file";
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
}

TEST(Hostile, ATemporaryIsNeverMoreOpenThanTheFileItReplaces) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "strace would trace the emulator";
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken}));
  ASSERT_EQ(chmod((dir / "a.dat").c_str(), 0600), 0);
  // strace holds every change of owner for a while: the temporary exists,
  // and has not yet got the target's mode. Meanwhile, its mode is watched.
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    umask(0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fchown",
           "-e", "inject=fchown:delay_enter=300000", testing::ToolPath().c_str(), "a.dat",
           static_cast<char*>(nullptr));
    _exit(123);
  }
  unsigned widest = 0;
  int seen = 0;
  for (int status = 0; waitpid(child, &status, WNOHANG) == 0;) {
    for (const auto& entry : dir.List()) {
      struct stat info = {};
      if (testing::IsTemporaryOf(entry, "a.dat") && lstat((dir / entry).c_str(), &info) == 0) {
        widest |= info.st_mode & 0777;
        ++seen;
      }
    }
  }
  EXPECT_GT(seen, 0) << "the temporary was never seen";
  EXPECT_EQ(widest & 077, 0u) << "the temporary was open to others: mode " << std::oct << widest;
  EXPECT_EQ(ReadFile(dir / "a.dat"), fixture::File({kWarden}));
}

TEST(Hostile, ShortMemoryFailsTheRunAndLeavesNoTemporary) {
  if (testing::ToolIsEmulated() || Sanitized()) GTEST_SKIP() << "an address-space limit breaks the runtime";
  ScratchDir dir;
  // 20 000 records of distinct names, every other one invalid: a source
  // larger than a chunk, its kept records written in many pieces. Every
  // limit, from one the tool cannot start under to one the run completes
  // under, must end cleanly.
  std::vector<fixture::Quelm> quelms;
  std::string merged;
  for (int k = 0; k < 20000; ++k) {
    fixture::Quelm quelm = k % 2 == 0 ? kWarden : kBroken;
    quelm.name = std::string("Q").append(std::to_string(k));
    quelms.push_back(quelm);
    if (k % 2 == 0) merged += fixture::Record(quelm);
  }
  const std::string first = fixture::File(quelms);
  WriteFile(dir / "a.dat", first);
  WriteFile(dir / "b.dat", fixture::File({kLancer}));
  enum class Outcome { kSourcesDoNotFit, kOutputFailed, kCompleted, kNotStarted, kWrong };
  auto run_under = [&](rlim_t limit) {
    SCOPED_TRACE("address space " + std::to_string(limit / 1024) + " KiB");
    WriteFile(dir / "d.dat", "old");
    const auto result = RunTool({.args = {"a.dat", "b.dat", "d.dat"},
                                 .directory = dir.path(),
                                 .in_child = [limit] {
                                   rlimit address_space = {limit, limit};
                                   if (setrlimit(RLIMIT_AS, &address_space) != 0)
                                     _exit(kCannotPrepare);
                                 }});
    if (result.status == 127 || result.status == kCannotPrepare) return Outcome::kNotStarted;
    // Memory short before the run, for the console's own lines: the tool
    // did not get to start its work, and says so in its fixed line.
    if (result.status == 1 && result.out.empty() &&
        result.err == "quelmix: Cannot allocate memory\n" && ReadFile(dir / "d.dat") == "old")
      return Outcome::kNotStarted;
    // Whatever happens: no abort, no temporary left, old bytes or new ones.
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "d.dat"}))
        << "a temporary was left";
    const auto now = ReadFile(dir / "d.dat");
    if (result.status == 0 && now == merged) return Outcome::kCompleted;
    if (result.status != 1 || now != "old") return Outcome::kWrong;
    if (result.err == "d.dat: Cannot allocate memory\n") return Outcome::kOutputFailed;
    if (result.err.empty() && (result.out == "Memory allocation error !\n" ||
                               result.out == testing::Count("a.dat", 20000) + "Memory allocation error\n"))
      return Outcome::kSourcesDoNotFit;
    ADD_FAILURE() << result.err << result.out.substr(0, 200);
    return Outcome::kWrong;
  };
  // In steps of 1 MiB up to the limit where the tool starts and the sources'
  // buffers fit, then in steps of 64 KiB through the range where the run
  // needs more.
  constexpr rlim_t kMiB = 1 << 20;
  rlim_t limit = kMiB;
  for (Outcome next; limit < first.size() + 64 * kMiB &&
                     ((next = run_under(limit + kMiB)) == Outcome::kSourcesDoNotFit ||
                      next == Outcome::kNotStarted);)
    limit += kMiB;
  int output_failures = 0;
  bool completed = false;
  for (;; limit += kMiB / 16) {
    const Outcome outcome = run_under(limit);
    ASSERT_NE(outcome, Outcome::kWrong) << "at " << limit / 1024 << " KiB";
    if (outcome == Outcome::kOutputFailed) ++output_failures;
    if (outcome == Outcome::kCompleted) completed = true;
    if (completed || limit > first.size() + 64 * kMiB) break;
  }
  // Past the buffers of the loading the run needs little more, so a limit
  // seldom falls between the two; MemoryFaults covers that in-process.
  EXPECT_TRUE(completed) << "no limit let the run complete";
  std::printf("[  memory  ] %d limits met the run after the output was opened\n",
              output_failures);
}

// A pseudo-terminal, raw so that lines keep their ends, that a run's
// standard output or standard error can be sent to.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    path_ = ptsname(master_);
    // Held open, so that what the run wrote stays readable after it ends.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    termios mode = {};
    EXPECT_EQ(tcgetattr(slave_, &mode), 0);
    cfmakeraw(&mode);
    EXPECT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
    EXPECT_EQ(fcntl(master_, F_SETFL, O_NONBLOCK), 0);
  }
  ~PseudoTerminal() {
    close(slave_);
    close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& path() const { return path_; }

  /// Everything the terminal was sent since the last call.
  std::string Shown() {
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
      shown.append(buffer, static_cast<std::size_t>(n));
    return shown;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A check says that it was one where a person reads its errors: its last
// line on a terminal. Into a pipe or a file, nothing is added.
TEST(Hostile, ACheckOnATerminalSaysThatNothingWasWritten) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator's console is not the tool's";
  ScratchDir dir;
  WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken}));
  const struct {
    std::vector<std::string> args;
    const char* err;  // before the last line
    int status;
  } cases[] = {
      {{"--check", "a.dat"}, "", 1},
      {{"--check", "missing.dat"}, "missing.dat: No such file or directory\n", 2},
      {{"--check", "-q", "--clean", "a.dat", "a.dat"}, "a.dat: Named more than once; taken once\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    PseudoTerminal terminal;
    const auto on_terminal =
        RunTool({.args = c.args,
                 .directory = dir.path(),
                 .in_child = testing::OpenAs(2, terminal.path(), O_WRONLY)});
    EXPECT_EQ(on_terminal.status, c.status);
    EXPECT_EQ(terminal.Shown(), std::string(c.err) + "quelmix: a check: nothing was written\n");
    const auto into_pipe = RunTool({.args = c.args, .directory = dir.path()});
    EXPECT_EQ(into_pipe.err, c.err);
    EXPECT_EQ(into_pipe.out, on_terminal.out);
  }
  EXPECT_EQ(ReadFile(dir / "a.dat"), fixture::File({kWarden, kBroken}));
}

// The standard output on a terminal is no file to list either: opened by
// its path for reading, the terminal would be read, and the listing would
// wait for ever on a key. It is told by the descriptor the path names,
// since a terminal shared by a file and a stream is no file the run reads.
TEST(Hostile, AListingOfTheStandardOutputOnATerminalIsRefused) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator's console is not the tool's";
  for (const char* path : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(path);
    PseudoTerminal terminal;
    const auto result = RunTool({.args = {"--list", path},
                                 .in_child = testing::OpenAs(1, terminal.path(), O_WRONLY),
                                 .time_limit_seconds = 10});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(path) + ": Is also the standard output; nothing written\n");
    EXPECT_EQ(terminal.Shown(), "");
  }
}

// A name as it is stored, and as a terminal must be shown it: each byte of
// a control character a '?', every other byte kept.
struct HostileName {
  std::string bytes;
  std::string shown;
  const std::string& as(bool on_terminal) const { return on_terminal ? shown : bytes; }
};

// Record names come from the file, file names from the user: either may
// hold an escape sequence that would retitle or clear a terminal. Here they
// carry every kind of control a terminal acts on: C0 and DEL, C1 as UTF-8
// (CSI, OSC, ST) and as lone bytes. On a terminal each stream, judged for
// itself, shows their bytes as '?', the field as wide as ever, in every
// line that holds them: the report of either pass whatever the verdict,
// the summaries, the error lines, a listing's failure lines. Into a file or
// a pipe every byte is kept, as scripts expect them.
TEST(Hostile, NamesAndFileNamesReachEachTerminalWithoutTheirControls) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator's console is not the tool's";
  const HostileName first = {"x\x1b]0;TITLE\x07\x1b[2J.dat", "x?]0;TITLE??[2J.dat"};
  const HostileName second = {"\xc2\x9b" "2J\x9d.dat", "??2J?.dat"};
  const HostileName destination = {"d\x7f\xc2\x85.dat", "d???.dat"};
  const HostileName missing = {"gone\x1b[2J\xc2\x9b.dat", "gone?[2J??.dat"};
  const HostileName not_records = {"bad\x9b\x07.dat", "bad??.dat"};
  const HostileName names[] = {
      {"T\x1b]0;pwned\x07", "T?]0;pwned?"},
      {"Bell\x07\x7f\t", "Bell???"},
      {"\xc2\x9b" "2JCsi", "??2JCsi"},
      {"\xc2\x9d" "0;t\xc2\x9c", "??0;t??"},
      {"Lone\x9b\x9d\x80\x9f", "Lone????"},
      // Valid UTF-8 keeps its bytes, 0x80 to 0x9F among them; a sequence
      // cut short leaves them lone.
      {"K\xc3\xa4" "fer\xe2\x80\x8b", "K\xc3\xa4" "fer\xe2\x80\x8b"},
      {"Smile\xf0\x9f\x98\x80\xc2\xa0", "Smile\xf0\x9f\x98\x80\xc2\xa0"},
      {"Cut\xe2\x9b", "Cut\xe2?"},
      {"Latin\xa0\xff", "Latin\xa0\xff"},
      // Cut to the field's 15 bytes after masking: the field keeps its width.
      {"Long\x1b[2J-and-longer", "Long?[2J-and-longer"},
      {"Warden", "Warden"},
  };
  const unsigned count = std::size(names);
  std::vector<fixture::Quelm> quelms;
  for (const HostileName& name : names) quelms.push_back({.name = name.bytes, .chassis = 5, .weight = 20.0f});
  ScratchDir dir;
  WriteFile(dir / first.bytes, fixture::File(quelms));
  WriteFile(dir / second.bytes, fixture::File({kKestrel}));
  WriteFile(dir / not_records.bytes, "abc");
  // The merge pass names the second source's records as the copy pass
  // names the first's, whatever the verdict.
  const HostileName title = names[0];
  const HostileName csi = names[2];
  const HostileName bell = {"Bell\x07\x7f", "Bell??"};
  const HostileName heavy = {"Big\x1b[2J", "Big?[2J"};
  WriteFile(dir / "a.dat", fixture::File({{.name = title.bytes, .chassis = 5, .weight = 20.0f}}));
  WriteFile(dir / "b.dat", fixture::File({{.name = title.bytes, .chassis = 5, .weight = 20.0f},
                                          {.name = title.bytes, .chassis = 5, .weight = 21.0f},
                                          {.name = csi.bytes, .chassis = 5, .weight = 20.0f},
                                          {.name = bell.bytes, .chassis = 0, .weight = 20.0f},
                                          {.name = heavy.bytes, .chassis = 18, .weight = 90.0f}}));

  const auto report = [&](bool terminal) {
    std::string lines;
    for (const HostileName& name : names)
      lines += testing::Line(first.as(terminal).c_str(), name.as(terminal).c_str(), "quelm written");
    return lines;
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::function<std::string(bool)> out;
    std::function<std::string(bool)> err;
  } cases[] = {
      {"clean-up", {first.bytes},
       [&](bool t) {
         return testing::Count(first.as(t).c_str(), count) + report(t) + first.as(t) +
                " cleaned, 0 invalid slot(s) erased\n";
       },
       [](bool) { return std::string(); }},
      {"merge", {first.bytes, second.bytes, destination.bytes},
       [&](bool t) {
         return testing::Count(first.as(t).c_str(), count) +
                testing::Count(second.as(t).c_str(), 1) + report(t) +
                testing::Line(second.as(t).c_str(), "Kestrel", "quelm added") +
                testing::Summary(first.as(t).c_str(), count, second.as(t).c_str(), 1,
                                 destination.as(t).c_str(), count + 1);
       },
       [](bool) { return std::string(); }},
      {"merge whose second source's names hold controls", {"a.dat", "b.dat", destination.bytes},
       [&](bool t) {
         return testing::Count("a.dat", 1) + testing::Count("b.dat", 5) +
                testing::Line("a.dat", title.as(t).c_str(), "quelm written") +
                testing::Line("b.dat", title.as(t).c_str(), "duplicate quelm") +
                testing::Line("b.dat", title.as(t).c_str(), "duplicate name") +
                testing::Line("b.dat", csi.as(t).c_str(), "quelm added") +
                testing::Line("b.dat", bell.as(t).c_str(), "invalid slot !") +
                testing::Line("b.dat", heavy.as(t).c_str(), "is assault, should be light !") +
                testing::Summary("a.dat", 1, "b.dat", 5, destination.as(t).c_str(), 2);
       },
       [](bool) { return std::string(); }},
      {"missing source", {missing.bytes},
       [](bool) { return std::string(); },
       [&](bool t) { return missing.as(t) + ": " + std::strerror(ENOENT) + "\n"; }},
      {"not a record file", {not_records.bytes},
       [&](bool t) { return not_records.as(t) + " is not a quelm datafile 3 !\n"; },
       [](bool) { return std::string(); }},
      {"destination in a missing folder", {second.bytes, second.bytes, missing.bytes + "/d.dat"},
       [&](bool t) { return testing::Count(second.as(t).c_str(), 1) + testing::Count(second.as(t).c_str(), 1); },
       [&](bool t) { return missing.as(t) + "/d.dat: " + std::strerror(ENOENT) + "\n"; }},
      // A listing escapes every control in its own lines; its failure lines,
      // on standard error, follow the terminal's rule.
      {"listing", {"--list", second.bytes, missing.bytes, not_records.bytes},
       [&](bool) {
         return "file\tindex\tname\tchassis\tclass\tweight\tcost\tvalidity\n"
                "\\xc2\\x9b2J\\x9d.dat\t0\tKestrel\t5\tlight\t31\t2600\tvalid\n";
       },
       [&](bool t) {
         return missing.as(t) + ": " + std::strerror(ENOENT) + "\n" + not_records.as(t) +
                " is not a quelm datafile 3 !\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = [&](testing::RunOptions options) {
      std::filesystem::remove(dir / destination.bytes);
      options.args = c.args;
      options.directory = dir.path();
      return RunTool(options);
    };
    {
      SCOPED_TRACE("standard output on a terminal, standard error into a file");
      PseudoTerminal terminal;
      const auto result = run({.stdout_path = terminal.path()});
      EXPECT_EQ(terminal.Shown(), c.out(true));
      EXPECT_EQ(result.err, c.err(false));
    }
    {
      SCOPED_TRACE("standard error on a terminal, standard output into a file");
      PseudoTerminal terminal;
      const auto result =
          run({.in_child = testing::OpenAs(2, terminal.path(), O_WRONLY | O_NOCTTY)});
      ASSERT_NE(result.status, kCannotPrepare);
      EXPECT_EQ(result.out, c.out(false));
      EXPECT_EQ(terminal.Shown(), c.err(true));
    }
    {
      SCOPED_TRACE("both into pipes");
      int out[2];
      int err[2];
      ASSERT_EQ(pipe(out), 0);
      ASSERT_EQ(pipe(err), 0);
      const auto result = run({.stdout_path = "/dev/null", .in_child = [&] {
                                 dup2(out[1], 1);
                                 dup2(err[1], 2);
                               }});
      close(out[1]);
      close(err[1]);
      EXPECT_EQ(result.signal, 0);
      const auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
          text.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return text;
      };
      EXPECT_EQ(drain(out[0]), c.out(false));
      EXPECT_EQ(drain(err[0]), c.err(false));
    }
  }
}

TEST(Hostile, AFifoSourceWithNoWriterIsRefusedAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
  WriteFile(dir / "a.dat", fixture::File({kWarden}));
  const struct {
    std::vector<std::string> args;
  } cases[] = {{{"p"}}, {{"a.dat", "p", "d.dat"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() == 1 ? "clean-up" : "merge");
    ScratchDir capture;
    const int out = open((capture / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string errors = capture / "err";
    const pid_t child =
        testing::StartTool(c.args, dir.path(), out, testing::StandardErrorTo(errors));
    close(out);
    // A tool that waits for a writer is ended after a while and fails.
    const int status = testing::WaitForChild(child, 20);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(ReadFile(errors), "p: Illegal seek\n");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "p"}));
  }
}

// A check does not open a FIFO destination: the real run would wait there
// for a reader, and a reader would see its end of file.
TEST(Hostile, ACheckIntoAFifoWaitsForNoReader) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
  WriteFile(dir / "a.dat", fixture::File({kWarden}));
  const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  const pid_t child = testing::StartTool({"--check", "a.dat", "a.dat", "p"}, dir.path(), out);
  close(out);
  const int status = testing::WaitForChild(child, 20);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(ReadFile(dir / "out").value_or("").find("=> p [1 quelms]"), std::string::npos);
}

TEST(Hostile, AFolderThatCannotBeReadStillGetsItsFileReplaced) {
  const AsNobody nobody;
  if (!nobody.possible()) GTEST_SKIP() << AsNobody::kImpossible;
  ScratchDir dir;
  AsNobody::OpenToEveryone(dir);
  // Root's folder, writable and searchable by nobody, not readable: the
  // rename works, the folder cannot be opened to sync it.
  const std::string folder = dir / "w";
  ASSERT_EQ(mkdir(folder.c_str(), 0733), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0733), 0);
  WriteFile(dir / "w/a.dat", fixture::File({kWarden, kBroken}));
  AsNobody::GiveToNobody(dir / "w/a.dat");
  const auto result = nobody.Run({.args = {"w/a.dat"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(dir / "w/a.dat"), fixture::File({kWarden}));
}

// A file with nothing to erase is left untouched, but only after the probe
// that any rewrite makes: a file its user may not write is refused as ever.
TEST(Hostile, AFileWithNothingToEraseIsStillRefusedToWhoMayNotWriteIt) {
  const AsNobody nobody;
  if (!nobody.possible()) GTEST_SKIP() << AsNobody::kImpossible;
  ScratchDir dir;
  AsNobody::OpenToEveryone(dir);
  const std::string clean = fixture::File({kWarden, kLancer});
  WriteFile(dir / "a.dat", clean);
  ASSERT_EQ(chmod((dir / "a.dat").c_str(), 0644), 0);
  const auto result = nobody.Run({.args = {"a.dat"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.dat: Permission denied\n");
  EXPECT_EQ(result.out, testing::Count("a.dat", 2));
  EXPECT_EQ(ReadFile(dir / "a.dat"), clean);
}

// Makes `dir` one that nobody can reach and write in, holding the two
// sources of a merge, a.dat (Warden) and b.dat (Kestrel).
void SourcesOpenToEveryone(const ScratchDir& dir) {
  AsNobody::OpenToEveryone(dir);
  WriteFile(dir / "a.dat", fixture::File({kWarden}));
  WriteFile(dir / "b.dat", fixture::File({kKestrel}));
}

TEST(Hostile, AnotherUsersFileKeepsItsGroupWhenTheOwnerCannotBeKept) {
  const AsNobody nobody;
  if (!nobody.possible()) GTEST_SKIP() << AsNobody::kImpossible;
  ScratchDir dir;
  SourcesOpenToEveryone(dir);
  // Root's file, writable by a group that nobody belongs to.
  constexpr gid_t kTeam = 12345;
  WriteFile(dir / "d.dat", "old");
  ASSERT_EQ(chown((dir / "d.dat").c_str(), 0, kTeam), 0);
  ASSERT_EQ(chmod((dir / "d.dat").c_str(), 0664), 0);
  const auto result = nobody.Run({.args = {"a.dat", "b.dat", "d.dat"}, .directory = dir.path()},
                                 {kTeam});
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat info = {};
  ASSERT_EQ(stat((dir / "d.dat").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody) << "only root may give a file away";
  EXPECT_EQ(info.st_gid, kTeam);
  EXPECT_EQ(info.st_mode & 07777, 0664u);
  EXPECT_EQ(ReadFile(dir / "d.dat"), fixture::File({kWarden, kKestrel}));
}

// A POSIX access control list in its stored form: the owner, one more user,
// the owning group, the mask and the others.
std::string AccessList(uid_t extra_user) {
  struct Entry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 6, extra_user}, {0x04, 4, ~0u},
                           {0x10, 6, ~0u}, {0x20, 0, ~0u}};
  std::string bytes(4, '\0');
  bytes[0] = 2;  // version
  for (const Entry& entry : entries) {
    char raw[8];
    std::memcpy(raw, &entry.tag, 2);
    std::memcpy(raw + 2, &entry.permissions, 2);
    std::memcpy(raw + 4, &entry.id, 4);
    bytes.append(raw, 8);
  }
  return bytes;
}

std::optional<std::string> Attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

TEST(Hostile, ExtendedAttributesAndAccessListsAreKept) {
  ScratchDir dir;
  WriteFile(dir / "a.dat", fixture::File({kWarden}));
  WriteFile(dir / "b.dat", fixture::File({kKestrel}));
  WriteFile(dir / "d.dat", "old");
  const std::string target = dir / "d.dat";
  const std::string note = "roster of the spring season";
  const std::string access = AccessList(4242);
  const struct {
    const char* name;
    const std::string& value;
  } attributes[] = {{"user.note", note}, {"system.posix_acl_access", access}};
  std::vector<const char*> set;
  for (const auto& attribute : attributes) {
    if (setxattr(target.c_str(), attribute.name, attribute.value.data(), attribute.value.size(),
                 0) == 0)
      set.push_back(attribute.name);
  }
  if (set.empty()) GTEST_SKIP() << "this file system keeps no extended attributes";
  std::map<std::string, std::optional<std::string>> before;
  for (const char* name : set) before[name] = Attribute(target, name);
  const auto result = RunTool({.args = {"a.dat", "b.dat", "d.dat"}, .directory = dir.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(target), fixture::File({kWarden, kKestrel}));
  for (const char* name : set) {
    EXPECT_EQ(Attribute(target, name), before[name]) << name;
  }
}

TEST(Hostile, ABlockDeviceIsRefusedAsATarget) {
  ScratchDir dir;
  // A node of a loop device of its own: refused before it is ever opened.
  if (mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0)
    GTEST_SKIP() << "mknod is not permitted here (" << std::strerror(errno) << ")";
  WriteFile(dir / "a.dat", fixture::File({kWarden}));
  const auto result = RunTool({.args = {"a.dat", "a.dat", "blk"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "blk: Is a block device; not written\n");
  EXPECT_EQ(result.out.find("Merged"), std::string::npos);
  struct stat info = {};
  ASSERT_EQ(lstat((dir / "blk").c_str(), &info), 0);
  EXPECT_TRUE(S_ISBLK(info.st_mode));
}

TEST(Hostile, ADestinationNamingADescriptorIsWrittenThroughIt) {
  ScratchDir dir;
  WriteFile(dir / "a.dat", fixture::File({kWarden}));
  WriteFile(dir / "b.dat", fixture::File({kKestrel}));
  const std::string merged = fixture::File({kWarden, kKestrel});

  {
    SCOPED_TRACE("/dev/stdout appending to a log");
    WriteFile(dir / "log.txt", "LOG\n");
    struct stat before = {};
    ASSERT_EQ(stat((dir / "log.txt").c_str(), &before), 0);
    const std::string log = dir / "log.txt";
    const auto result = RunTool({.args = {"a.dat", "b.dat", "/dev/stdout"},
                                 .directory = dir.path(),
                                 .stdout_path = "/dev/null",
                                 .in_child = [&log] {
                                   dup2(open(log.c_str(), O_WRONLY | O_APPEND), 1);
                                 }});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string lines = testing::Count("a.dat", 1) + testing::Count("b.dat", 1) +
                              testing::Line("a.dat", "Warden", "quelm written") +
                              testing::Line("b.dat", "Kestrel", "quelm added");
    // The standard output carries the records alone; the report goes to the
    // standard error.
    EXPECT_EQ(ReadFile(log), "LOG\n" + merged);
    EXPECT_EQ(result.err, lines + testing::Summary("a.dat", 1, "b.dat", 1, "/dev/stdout", 2));
    struct stat after = {};
    ASSERT_EQ(stat((dir / "log.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the log was replaced";
  }
  {
    SCOPED_TRACE("/dev/fd/3 open on a removed file");
    const int kept = open((dir / "g.dat").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(unlink((dir / "g.dat").c_str()), 0);
    const auto result = RunTool({.args = {"a.dat", "b.dat", "/dev/fd/3"},
                                 .directory = dir.path(),
                                 .in_child = [kept] { dup2(kept, 3); }});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string written(merged.size() + 1, '\0');
    EXPECT_EQ(pread(kept, written.data(), written.size(), 0),
              static_cast<ssize_t>(merged.size()));
    written.resize(merged.size());
    EXPECT_TRUE(written == merged);
    close(kept);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "log.txt"}));
  }
}

// Opens a pipe whose writing end is non-blocking, as a console or a
// destination may be; its buffer `size` bytes when given. The flag is on
// the pipe's open file: the tool's descriptor shares it. Whether it could.
bool OpenNonBlockingPipe(int pipe_fds[2], int size = 0) {
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  if (size > 0 && fcntl(pipe_fds[1], F_SETPIPE_SZ, size) <= 0) return false;
  return fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK) == 0;
}

TEST(Hostile, ANonBlockingConsoleWithASlowReaderGetsEveryLine) {
  ScratchDir dir;
  // 2 000 report lines: more than a pipe holds.
  std::vector<fixture::Quelm> quelms(2000, kWarden);
  WriteFile(dir / "a.dat", fixture::File(quelms));
  int pipe_fds[2];
  ASSERT_TRUE(OpenNonBlockingPipe(pipe_fds)) << std::strerror(errno);
  ScratchDir capture;
  const std::string errors = capture / "err";
  const pid_t child =
      testing::StartTool({"a.dat"}, dir.path(), pipe_fds[1], testing::StandardErrorTo(errors));
  close(pipe_fds[1]);
  std::string out;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char chunk[4096];
  for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  close(pipe_fds[0]);
  const int status = testing::WaitForChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(errors), "");
  std::string expected = testing::Count("a.dat", 2000);
  for (int k = 0; k < 2000; ++k) expected += testing::Line("a.dat", "Warden", "quelm written");
  expected += "a.dat cleaned, 0 invalid slot(s) erased\n";
  EXPECT_TRUE(out == expected) << testing::Difference(out, expected);
}

TEST(Hostile, ATargetPathAtTheSystemsLimitIsReplaced) {
  ScratchDir dir;
  // Everything here is reached from inside the scratch folder: from outside,
  // these paths are too long for any call.
  testing::WorkingDirectory in(dir.path());
  // Folders of 250-byte names down to a path of 4 090 bytes: the target's
  // path fits in PATH_MAX, its temporary's would not.
  std::string path = testing::FoldersNearThePathLimit();
  ASSERT_FALSE(path.empty());
  path += std::string(4090 - path.size() - 4, 'q') + ".dat";
  ASSERT_EQ(path.size(), 4090u);
  WriteFile(path, fixture::File({kWarden, kBroken}));
  const auto result = RunTool({.args = {path}, .directory = dir.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(path), fixture::File({kWarden}));
  EXPECT_EQ(testing::ListFolder(path.substr(0, path.rfind('/'))),
            std::vector<std::string>{path.substr(path.rfind('/') + 1)});
  std::error_code ignored;
  std::filesystem::remove_all(std::string(250, 'f'), ignored);
}

// A target its owner may write but not read (mode 0222, a drop box) has no
// attributes that owner could read: its replacement gets none either, and
// the run goes on. The new file keeps the owner and the mode.
TEST(Hostile, ATargetItsUserMayWriteButNotReadIsReplaced) {
  const AsNobody nobody;
  if (!nobody.possible()) GTEST_SKIP() << AsNobody::kImpossible;
  ScratchDir dir;
  SourcesOpenToEveryone(dir);
  WriteFile(dir / "d.dat", "old");
  AsNobody::GiveToNobody(dir / "d.dat");
  ASSERT_EQ(chmod((dir / "d.dat").c_str(), 0222), 0);
  const auto result =
      nobody.Run({.args = {"a.dat", "b.dat", "d.dat"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  struct stat info = {};
  ASSERT_EQ(stat((dir / "d.dat").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_mode & 07777, 0222u);
  EXPECT_EQ(ReadFile(dir / "d.dat"), fixture::File({kWarden, kKestrel}));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "d.dat"}));
}

// Started with standard error closed (a shell's "2>&-"), the tool holds its
// number before it opens any file: a source read in several chunks, open
// while the target is prepared, is not taken for standard error, and the
// run completes as it would with standard error open.
TEST(Hostile, ClosedStandardErrorIsHeldBeforeAnyFileIsOpened) {
  ScratchDir dir;
  // More records than one read takes: the source stays open to the end.
  std::vector<fixture::Quelm> quelms(400, kWarden);
  quelms[7] = kBroken;
  WriteFile(dir / "big.dat", fixture::File(quelms));
  WriteFile(dir / "b.dat", fixture::File({kKestrel}));
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* target;
  } cases[] = {
      {"a clean-up", {"-q", "big.dat"}, "big.dat"},
      {"a merge", {"-q", "big.dat", "b.dat", "d.dat"}, "d.dat"},
  };
  std::vector<fixture::Quelm> kept = quelms;
  kept.erase(kept.begin() + 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result =
        RunTool({.args = c.args, .directory = dir.path(), .in_child = [] { close(2); }});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(testing::Difference(ReadFile(dir / c.target), fixture::File(kept)), "");
  }
}

// A non-blocking console whose reader is slow refuses writes for a while;
// the tool waits until it can take more instead of trying again at once.
// What shows it is the processor time the tool spends meanwhile: a few
// hundredths of a second for the whole run when it waits, as much as the
// reader takes when it spins. The bound lies far from both.
TEST(Hostile, ANonBlockingConsoleWithASlowReaderIsWaitedOn) {
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the emulator's time is not the tool's";
  ScratchDir dir;
  // 5 000 report lines, about 225 KB: the reader below takes a second or
  // more to drain them.
  WriteFile(dir / "a.dat", fixture::File(std::vector<fixture::Quelm>(5000, kWarden)));
  int pipe_fds[2];
  ASSERT_TRUE(OpenNonBlockingPipe(pipe_fds)) << std::strerror(errno);
  const pid_t child = testing::StartTool({"a.dat"}, dir.path(), pipe_fds[1]);
  close(pipe_fds[1]);
  const auto start = Clock::now();
  std::size_t total = 0;
  char chunk[2048];
  for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    total += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto drained = Clock::now() - start;
  close(pipe_fds[0]);
  int status = 0;
  rusage usage = {};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_GT(total, 200000u);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const double waited = std::chrono::duration<double>(drained).count();
  std::printf("[ console  ] %.3f s of processor time in a %.3f s run on a slow pipe\n", cpu, waited);
  ASSERT_GT(waited, 0.8) << "the reader was not slow enough to tell";
  EXPECT_LT(cpu, 0.3) << "the tool spent " << cpu << " s of processor time in a " << waited
                      << " s run: it spun on the full pipe";
}

// A destination that is a non-blocking pipe with a small buffer takes a
// large piece of records in many partial writes, each one a few KB into the
// piece: every byte arrives once, in order.
TEST(Hostile, APieceWrittenInManyPartialWritesArrivesWhole) {
  ScratchDir dir;
  std::vector<fixture::Quelm> first = Roster("F", 80);
  const std::vector<fixture::Quelm> second = Roster("S", 10);
  WriteFile(dir / "a.dat", fixture::File(first));
  WriteFile(dir / "b.dat", fixture::File(second));
  first.insert(first.end(), second.begin(), second.end());
  const std::string merged = fixture::File(first);
  int pipe_fds[2];
  // One page: the 65 600 bytes of the first source's piece need sixteen
  // writes and more, most of them ending inside it.
  ASSERT_TRUE(OpenNonBlockingPipe(pipe_fds, 4096)) << std::strerror(errno);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const int writer = pipe_fds[1];
  const pid_t child = testing::StartTool({"-q", "a.dat", "b.dat", "/dev/fd/3"}, dir.path(), null,
                                         [writer] {
                                           if (dup2(writer, 3) != 3) _exit(kCannotPrepare);
                                         });
  close(null);
  close(pipe_fds[1]);
  std::string received;
  char chunk[1024];
  // Bytes written twice would never end: reading stops past the expected
  // size, and the broken pipe ends the tool.
  for (ssize_t n; received.size() <= merged.size() &&
                  (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    received.append(chunk, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(pipe_fds[0]);
  const int status = testing::WaitForChild(child);
  EXPECT_EQ(testing::Difference(received, merged), "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace quelmix
