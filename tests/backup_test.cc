// SPDX-License-Identifier: MIT
// Backups of a replaced target, and the salvage of files cut short: the
// built tool, with the environment it reads (VERSION_CONTROL,
// SIMPLE_BACKUP_SUFFIX) set for each case, and every file of the folder
// checked afterwards.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

using testing::Count;
using testing::Line;
using testing::ReadFile;
using testing::RunTool;
using testing::ScratchDir;
using testing::WriteFile;

// The target of every case: one record to erase, so that a clean-up
// replaces it.
const std::string kOld = fixture::File({kWarden, kBroken});
// Each record takes 820 bytes in these files, so kOld is 1640 bytes and a clean-up that drops the
// invalid one leaves these 820.
const std::string kNew = fixture::File({kWarden});
// The full report of cleaning kOld: the count, one line per record in file order, then the
// summary. The summary has to stay the last line and start with "d.dat cleaned", because a test
// below cuts the text there to get the output of a run that fails after its records.
const std::string kCleanedLines = Count("d.dat", 2) + Line("d.dat", "Warden", "quelm written") +
                                  Line("d.dat", "Broken", "invalid slot !") +
                                  "d.dat cleaned, 1 invalid slot(s) erased\n";

// The environment of a case: each variable set to its value, or unset.
struct Environment {
  // Null removes the variable from the tool's environment, which is not the same as setting it to
  // an empty string.
  const char* version_control = nullptr;
  const char* suffix = nullptr;
};

// Returns the step that RunTool takes as in_child. The closure copies the struct, so it may
// outlive the argument, but it copies only the pointers in it: the texts must live until the step
// has run, as the string literals of the cases do.
std::function<void()> Sets(Environment environment) {
  return [environment] {
    // Both variables are handled in every case, so a VERSION_CONTROL or SIMPLE_BACKUP_SUFFIX in
    // the shell that started the tests cannot change a result.
    for (const auto& [name, value] : {std::pair{"VERSION_CONTROL", environment.version_control},
                                      std::pair{"SIMPLE_BACKUP_SUFFIX", environment.suffix}}) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
  };
}

// The line of a run that kept `backup` of `target`.
std::string Kept(const std::string& target, const std::string& backup) {
  // Checks expect this line too, although they make no backup: it then names the one a run would
  // make.
  return target + ": old file kept as " + backup + "\n";
}

// The cases fill this with designated initializers, which C++ accepts only in the order of
// declaration. A new field needs a default, and its place here decides where the cases may name
// it.
struct Case {
  const char* what;
  std::vector<std::string> args;
  Environment environment;
  // Written after d.dat, so an entry named d.dat would overwrite the target bytes that Check() was
  // given.
  std::map<std::string, std::string> before;  // files besides d.dat
  // Must be complete, d.dat included: Check() compares its names with the folder's whole listing,
  // so a file left out here fails the case. The map iterates in sorted order, the order the
  // listing is compared in.
  std::map<std::string, std::string> after;   // every file afterwards
  // Check() appends it to `out`, which pins the backup's line to the end of the output. Left
  // empty, it demands that no such line appears, as for a target that is left as it is.
  std::string kept;                           // the line of the backup made, last
  std::string out = kCleanedLines;
  std::string err;
  int status = 0;
};

// Runs one case in a scratch folder of its own and compares the output, the status and the whole
// folder. Its expectations are the non-fatal kind, so one failing case still reports all its
// differences and the cases after it run.
void Check(const Case& c, const std::string& target_bytes = kOld) {
  SCOPED_TRACE(c.what);
  ScratchDir dir;
  WriteFile(dir / "d.dat", target_bytes);
  for (const auto& [name, bytes] : c.before) WriteFile(dir / name, bytes);
  // The tool runs inside the folder and is given bare names, so the expected lines can say "d.dat"
  // and need no scratch path.
  const auto result =
      RunTool({.args = c.args, .directory = dir.path(), .in_child = Sets(c.environment)});
  EXPECT_EQ(result.out, c.out + c.kept);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : c.after) {
    names.push_back(name);
    // Difference() is expected to return an empty text for equal contents; otherwise its text is
    // what the failure shows, in place of two whole binary files.
    EXPECT_EQ(testing::Difference(ReadFile(dir / name), bytes), "") << name;
  }
  // Comparing names as well as contents is what catches an unexpected file: the loop above looks
  // only at the files the case lists.
  EXPECT_EQ(dir.List(), names) << "a backup too many or too few, or a temporary left";
}

// Each CONTROL word and its defaults, with and without backups there
// already: which name the old file gets, and which backups stay as they
// were.
TEST(Backups, EachControlWithAndWithoutBackupsThere) {
  // Differs from kOld, so a simple backup that was replaced can be told from one that was left
  // alone.
  const std::string older = "an older backup";
  const std::map<std::string, std::string> numbered = {{"d.dat.~1~", "one"}, {"d.dat.~2~", "two"}};
  const std::map<std::string, std::string> simple = {{"d.dat~", older}};
  // Builds the files expected after a successful clean-up: those that stay, those the run adds,
  // and the cleaned target. insert() never overwrites, so on a name in both maps `files` wins. A
  // case whose backup replaces an older one therefore passes {} first: with(simple, {{"d.dat~",
  // kOld}}) would still expect the older bytes under d.dat~.
  auto with = [](std::map<std::string, std::string> files,
                 std::map<std::string, std::string> more) {
    files.insert(more.begin(), more.end());
    files["d.dat"] = kNew;
    return files;
  };
  // The cases settle three choices. The control comes from the option if it names one, else from
  // VERSION_CONTROL, else a numbered backup is made only where numbered ones exist. The suffix
  // comes from -S or --suffix, else from SIMPLE_BACKUP_SUFFIX, else it is ~, and numbered names
  // ignore it. The number is one past the highest proper number of this very target: with ~10~,
  // ~0~, ~01~ and ~x~ there, and ~20~ belonging to e.dat, the next is ~11~. The word "n" is
  // ambiguous because it begins none, never, nil and numbered alike.
  const Case cases[] = {
      {.what = "no option: no backup, whatever VERSION_CONTROL says",
       .args = {"d.dat"}, .environment = {.version_control = "t"},
       .after = {{"d.dat", kNew}}},
      {.what = "-b, nothing set, no backup there: simple",
       .args = {"-b", "d.dat"}, .after = with({}, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      {.what = "--backup, nothing set, numbered backups there: the next number",
       .args = {"--backup", "d.dat"}, .before = numbered,
       .after = with(numbered, {{"d.dat.~3~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~3~")},
      {.what = "--backup=simple replaces an older simple backup",
       .args = {"--backup=simple", "d.dat"}, .before = simple,
       .after = with({}, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      {.what = "--backup=never, numbered backups there: simple still",
       .args = {"--backup=never", "d.dat"}, .before = numbered,
       .after = with(numbered, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      {.what = "--backup=numbered, none there: the first",
       .args = {"--backup=numbered", "d.dat"}, .before = simple,
       .after = with(simple, {{"d.dat.~1~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~1~")},
      {.what = "--backup=t, numbered backups there: past the highest",
       .args = {"--backup=t", "d.dat"}, .before = numbered,
       .after = with(numbered, {{"d.dat.~3~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~3~")},
      {.what = "the highest number counts, not the count: ~0~, ~01~ and ~x~ are none",
       .args = {"--backup=numbered", "d.dat"},
       .before = {{"d.dat.~10~", "ten"}, {"d.dat.~0~", "zero"}, {"d.dat.~01~", "01"},
                  {"d.dat.~x~", "x"}, {"e.dat.~20~", "another file's"}},
       .after = with({{"d.dat.~10~", "ten"}, {"d.dat.~0~", "zero"}, {"d.dat.~01~", "01"},
                      {"d.dat.~x~", "x"}, {"e.dat.~20~", "another file's"}},
                     {{"d.dat.~11~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~11~")},
      {.what = "--backup=existing, no numbered backup: simple over the older",
       .args = {"--backup=existing", "d.dat"}, .before = simple,
       .after = with({}, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      {.what = "--backup=nil, a numbered backup there: numbered",
       .args = {"--backup=nil", "d.dat"}, .before = {{"d.dat.~1~", "one"}},
       .after = with({{"d.dat.~1~", "one"}}, {{"d.dat.~2~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~2~")},
      {.what = "--backup=none", .args = {"--backup=none", "d.dat"}, .before = simple,
       .after = with(simple, {})},
      {.what = "--backup=off", .args = {"--backup=off", "d.dat"}, .after = with({}, {})},
      {.what = "an unambiguous prefix: nu is numbered",
       .args = {"--backup=nu", "d.dat"}, .after = with({}, {{"d.dat.~1~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~1~")},
      {.what = "VERSION_CONTROL=numbered for -b",
       .args = {"-b", "d.dat"}, .environment = {.version_control = "numbered"},
       .after = with({}, {{"d.dat.~1~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~1~")},
      {.what = "VERSION_CONTROL as a prefix, nev(er): simple over numbered ones",
       .args = {"--backup", "d.dat"}, .environment = {.version_control = "nev"},
       .before = numbered, .after = with(numbered, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      {.what = "--backup= with nothing after it takes VERSION_CONTROL",
       .args = {"--backup=", "d.dat"}, .environment = {.version_control = "t"},
       .after = with({}, {{"d.dat.~1~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~1~")},
      {.what = "a CONTROL given wins over VERSION_CONTROL",
       .args = {"--backup=simple", "d.dat"}, .environment = {.version_control = "t"},
       .after = with({}, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      {.what = "SIMPLE_BACKUP_SUFFIX",
       .args = {"-b", "d.dat"}, .environment = {.suffix = ".old"},
       .after = with({}, {{"d.dat.old", kOld}}),
       .kept = Kept("d.dat", "d.dat.old")},
      {.what = "-S wins over SIMPLE_BACKUP_SUFFIX, and asks for a backup",
       .args = {"-S", ".bak", "d.dat"}, .environment = {.suffix = ".old"},
       .after = with({}, {{"d.dat.bak", kOld}}),
       .kept = Kept("d.dat", "d.dat.bak")},
      {.what = "-S asks for the backup VERSION_CONTROL names",
       .args = {"-S", ".bak", "d.dat"}, .environment = {.version_control = "t"},
       .after = with({}, {{"d.dat.~1~", kOld}}),
       .kept = Kept("d.dat", "d.dat.~1~")},
      {.what = "--suffix=",
       .args = {"--suffix=.bak", "d.dat"}, .after = with({}, {{"d.dat.bak", kOld}}),
       .kept = Kept("d.dat", "d.dat.bak")},
      {.what = "a suffix with a slash, or empty, is ~",
       .args = {"-b", "d.dat"}, .environment = {.suffix = "x/y"},
       .after = with({}, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      {.what = "an empty suffix is ~",
       .args = {"--suffix=", "d.dat"}, .after = with({}, {{"d.dat~", kOld}}),
       .kept = Kept("d.dat", "d.dat~")},
      // A check makes no backup, and says the one its run would make.
      {.what = "a check makes no backup",
       .args = {"--check", "--backup=numbered", "d.dat"}, .after = {{"d.dat", kOld}},
       .kept = Kept("d.dat", "d.dat.~1~"), .status = 1},
      {.what = "an invalid VERSION_CONTROL is a usage error of -b",
       .args = {"-b", "d.dat"}, .environment = {.version_control = "sometimes"},
       .after = {{"d.dat", kOld}},
       .out = kUsage,
       .err = "quelmix: invalid argument 'sometimes' for '$VERSION_CONTROL'\n"
              "Try 'quelmix --help' for more information.\n",
       .status = 1},
      {.what = "an ambiguous VERSION_CONTROL too",
       .args = {"--check", "-b", "d.dat"}, .environment = {.version_control = "n"},
       .after = {{"d.dat", kOld}},
       .out = kUsage,
       .err = "quelmix: ambiguous argument 'n' for '$VERSION_CONTROL'\n"
              "Try 'quelmix --help' for more information.\n",
       .status = 2},
      {.what = "VERSION_CONTROL means nothing without a backup asked for",
       .args = {"d.dat"}, .environment = {.version_control = "sometimes"},
       .after = {{"d.dat", kNew}}},
  };
  for (const Case& c : cases) Check(c);
}

// Only a run that replaces an existing regular file keeps a backup: not one
// that leaves its target as it is, nor one that creates its target.
TEST(Backups, OnlyAReplacedFileIsKept) {
  // Two valid records, used as d.dat in every case here in place of kOld, so that cleaning it has
  // nothing to erase and merging starts from a full first source.
  const std::string clean = fixture::File({kWarden, kLancer});
  // Shares Warden with d.dat and brings Kestrel, so a merge meets one duplicate and one record to
  // add.
  const std::string b = fixture::File({kWarden, kKestrel});
  const std::string merged = fixture::File({kWarden, kLancer, kKestrel});
  // The part of the report both merges with three distinct records share. Each case adds the
  // Kestrel line and its own closing lines, which name the destination.
  const std::string merge_lines = Count("d.dat", 2) + Count("b.dat", 2) +
                                  Line("d.dat", "Warden", "quelm written") +
                                  Line("d.dat", "Lancer", "quelm written") +
                                  Line("b.dat", "Warden", "duplicate quelm");
  // Whether a backup is due depends on what happens to the destination, not on the option alone.
  // Merging into new.dat has no old file to keep, while old.dat is replaced and its bytes move to
  // old.dat~. In the last case b.dat holds only a duplicate, so the result equals d.dat byte for
  // byte: the file is left as it is and no d.dat~ may appear.
  const Case cases[] = {
      {.what = "a clean-up with nothing to erase",
       .args = {"--backup=numbered", "d.dat"},
       .after = {{"d.dat", clean}},
       .out = Count("d.dat", 2) + Line("d.dat", "Warden", "quelm written") +
              Line("d.dat", "Lancer", "quelm written") +
              "d.dat cleaned, 0 invalid slot(s) erased\n"},
      {.what = "a merge into a new file",
       .args = {"-b", "d.dat", "b.dat", "new.dat"},
       .before = {{"b.dat", b}},
       .after = {{"b.dat", b}, {"d.dat", clean}, {"new.dat", merged}},
       .out = merge_lines + Line("b.dat", "Kestrel", "quelm added") +
              "Merged d.dat [2 slots] with b.dat [2 slots]\n=> new.dat [3 quelms]\n"},
      {.what = "a merge over an existing file keeps it",
       .args = {"-b", "d.dat", "b.dat", "old.dat"},
       .before = {{"b.dat", b}, {"old.dat", "old bytes"}},
       .after = {{"b.dat", b}, {"d.dat", clean}, {"old.dat", merged}, {"old.dat~", "old bytes"}},
       .kept = Kept("old.dat", "old.dat~"),
       .out = merge_lines + Line("b.dat", "Kestrel", "quelm added") +
              "Merged d.dat [2 slots] with b.dat [2 slots]\n=> old.dat [3 quelms]\n"},
      {.what = "a merge over its first source that adds nothing",
       .args = {"-b", "d.dat", "b.dat", "d.dat"},
       .before = {{"b.dat", fixture::File({kLancer})}},
       .after = {{"b.dat", fixture::File({kLancer})}, {"d.dat", clean}},
       .out = Count("d.dat", 2) + Count("b.dat", 1) + Line("d.dat", "Warden", "quelm written") +
              Line("d.dat", "Lancer", "quelm written") +
              Line("b.dat", "Lancer", "duplicate quelm") +
              "Merged d.dat [2 slots] with b.dat [1 slots]\n=> d.dat [2 quelms]\n"},
  };
  for (const Case& c : cases) Check(c, clean);
}

// The backup is the old file itself: same inode, bytes, mode, owner and
// times; the target is a new file.
TEST(Backups, TheBackupIsTheOldFileItself) {
  ScratchDir dir;
  const std::string target = dir / "d.dat";
  WriteFile(target, kOld);
  // A mode that a newly created file would not normally get, so a backup made as a fresh copy
  // would show in the comparison below.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Only root may give a file to another user. Without root the owner checks below still run, but
  // compare the test user's own ids.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(target.c_str(), testing::kNobody, testing::kNoGroup), 0);
  }
  // The first entry is the access time, the second the modification time. Only the second is
  // compared later, since reading the file may move the first. The odd nanoseconds reveal a time
  // that was rounded on the way.
  const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  // Taken after mode, owner and times are set, and used for both rounds: the rename that ends a
  // round brings back this same inode with its mode, owner and modification time unchanged.
  struct stat old = {};
  ASSERT_EQ(stat(target.c_str(), &old), 0);
  for (const char* control : {"--backup=simple", "--backup=numbered"}) {
    SCOPED_TRACE(std::string(control));
    const auto result = RunTool({.args = {control, "d.dat"}, .directory = dir.path()});
    // Fatal, because the checks that follow need the backup this run makes.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string backup =
        std::string(control) == "--backup=simple" ? target + "~" : target + ".~1~";
    struct stat kept = {};
    ASSERT_EQ(stat(backup.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, old.st_ino);
    EXPECT_EQ(kept.st_dev, old.st_dev);
    // A backup made as a second link has a count of 2 until the new file is renamed over the
    // target, which takes that name away. A count of 2 here would mean that some other name still
    // leads to the old file.
    EXPECT_EQ(kept.st_nlink, 1u) << "the target's name should name the new file alone";
    EXPECT_EQ(kept.st_mode, old.st_mode);
    EXPECT_EQ(kept.st_uid, old.st_uid);
    EXPECT_EQ(kept.st_gid, old.st_gid);
    EXPECT_EQ(kept.st_mtim.tv_sec, old.st_mtim.tv_sec);
    EXPECT_EQ(kept.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFile(backup), kOld);
    struct stat now = {};
    ASSERT_EQ(stat(target.c_str(), &now), 0);
    // The backup still holds the old inode, so its number cannot have been given to the new file
    // by chance.
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(ReadFile(target), kNew);
    // The next run's old file is the cleaned one: put the first back.
    ASSERT_EQ(rename(backup.c_str(), target.c_str()), 0);
  }
}

// A backup that cannot be made fails the run before the rename: the old
// bytes stay, no temporary is left, and the line names the backup. A check
// finds a name taken by a folder as the run would, once the last record
// shows that the file is replaced.
TEST(Backups, ABackupThatCannotBeMadeFailsTheRun) {
  // Everything before the summary line: the records are reported as they are decided, and the
  // failure comes after the last of them, so the summary never appears.
  const std::string record_lines = kCleanedLines.substr(0, kCleanedLines.rfind("d.dat cleaned"));
  const Case cases[] = {
      {.what = "the simple backup's name is a folder",
       .args = {"--backup=simple", "d.dat"},
       .after = {{"d.dat", kOld}},
       .out = record_lines,
       .err = "d.dat~: Is a directory\n",
       .status = 1},
      {.what = "a check of it",
       .args = {"--check", "--backup=simple", "d.dat"},
       .after = {{"d.dat", kOld}},
       .out = record_lines,
       .err = "d.dat~: Is a directory\n",
       .status = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // A folder under the backup's name has to exist before the tool runs. Check() writes only
    // plain files, which is why these cases have a loop of their own.
    ASSERT_EQ(mkdir((dir / "d.dat~").c_str(), 0755), 0);
    WriteFile(dir / "d.dat", kOld);
    const auto result = RunTool({.args = c.args, .directory = dir.path()});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(ReadFile(dir / "d.dat"), kOld);
    // The folder itself must survive, and a hidden name left by the attempt would show up here as
    // a third entry.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"d.dat", "d.dat~"}));
  }

  // A folder without room for one more name: the link fails as the kernel
  // would fail it there.
  if (testing::ToolIsEmulated() || std::system("/usr/bin/strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not usable here";
  // GTEST_SKIP() returns from the test, so this part runs only where strace works, while the
  // folder cases above have already been checked.
  for (const char* control : {"--backup=simple", "--backup=numbered"}) {
    SCOPED_TRACE(std::string(control));
    ScratchDir dir;
    WriteFile(dir / "d.dat", kOld);
    // strace makes every link and linkat call fail with ENOSPC. Its own output goes to /dev/null,
    // because the standard error compared below must hold the tool's line alone. Leak detection is
    // turned off since LeakSanitizer does not work in a process that is being traced.
    const auto result = RunTool(
        {.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=link,linkat", "-e",
                  "inject=link,linkat:error=ENOSPC", testing::ToolPath(), control, "d.dat"},
         .program = "/usr/bin/strace",
         .directory = dir.path(),
         .in_child = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }});
    // The message must name the backup the user would have seen, not the hidden name a simple
    // backup is first linked under.
    const std::string backup = std::string(control) == "--backup=simple" ? "d.dat~" : "d.dat.~1~";
    EXPECT_EQ(result.err, backup + ": No space left on device\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kCleanedLines.substr(0, kCleanedLines.rfind("d.dat cleaned")));
    EXPECT_EQ(ReadFile(dir / "d.dat"), kOld);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"d.dat"});
  }
}

// A numbered backup never replaces another: a number that another process
// takes between the look at the folder and the link is passed over.
TEST(Backups, ANumberTakenMeanwhileIsPassedOver) {
  if (testing::ToolIsEmulated() || std::system("/usr/bin/strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not usable here";
  ScratchDir dir;
  WriteFile(dir / "d.dat", kOld);
  // Only the first link call fails (when=1), as if another process had just taken ~1~. The
  // injected error stands in for the call, so no ~1~ file is ever made, and the second attempt,
  // with ~2~, really goes through.
  const auto result = RunTool(
      {.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=link,linkat", "-e",
                "inject=link,linkat:error=EEXIST:when=1", testing::ToolPath(),
                "--backup=numbered", "d.dat"},
       .program = "/usr/bin/strace",
       .directory = dir.path(),
       .in_child = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadFile(dir / "d.dat"), kNew);
  EXPECT_EQ(ReadFile(dir / "d.dat.~2~"), kOld);
  // The missing ~1~ is expected, as its link was never carried out. What counts is that the tool
  // moved on to the next number and left no temporary.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"d.dat", "d.dat.~2~"}));
}

// --salvage takes the whole records of a file cut short, says how many
// bytes it cut, and keeps the old file as a backup; a file that holds no
// whole record is refused as always.
TEST(Salvage, CutFilesOfSeveralSizes) {
  // Three records of 820 bytes, 2460 in all, with the invalid one in the middle. A cut after the
  // second record thus tests salvaging and erasing in the same run.
  const std::string three = fixture::File({kWarden, kBroken, kLancer});
  // The outcome for the whole file. Every shorter case loses Lancer, the third record, so its
  // expected target is kept.substr(0, 820), Warden alone.
  const std::string kept = fixture::File({kWarden, kLancer});
  struct SalvageCase {
    const char* what;
    std::size_t size;                // bytes of `three` the file holds
    std::vector<std::string> options;
    std::string out;
    // Lists the whole folder with d.dat among it, because its names are compared with the listing:
    // a backup holds the first `size` bytes, d.dat what the run left there.
    std::map<std::string, std::string> after;  // besides d.dat holding its first `size` bytes
    int status;
  };
  const std::string warden = Line("d.dat", "Warden", "quelm written");
  const std::string broken = Line("d.dat", "Broken", "invalid slot !");
  const std::string lancer = Line("d.dat", "Lancer", "quelm written");
  // The bytes reported as cut are the remainder of the size divided by 820: 1820 is two records
  // and 180 bytes, 2459 is two and 819, 2000 is two and 360. With 2460 nothing is cut and no such
  // line appears. Below 820 there is no whole record, so the file is refused and stays as it was,
  // without a backup. Salvaging keeps a backup even without a backup option, and even with
  // --backup=none.
  const SalvageCase cases[] = {
      {"one byte past a record", 821, {},
       Count("d.dat", 1) + warden + "d.dat: 1 byte after the last whole record cut\n" +
           "d.dat cleaned, 0 invalid slot(s) erased\n" + Kept("d.dat", "d.dat~"),
       {{"d.dat", kept.substr(0, 820)}, {"d.dat~", three.substr(0, 821)}}, 0},
      {"180 bytes past two records, one of them invalid", 1820, {},
       Count("d.dat", 2) + warden + broken + "d.dat: 180 bytes after the last whole record cut\n" +
           "d.dat cleaned, 1 invalid slot(s) erased\n" + Kept("d.dat", "d.dat~"),
       {{"d.dat", kept.substr(0, 820)}, {"d.dat~", three.substr(0, 1820)}}, 0},
      {"one byte short of three records, a numbered backup", 2459, {"--backup=numbered"},
       Count("d.dat", 2) + warden + broken + "d.dat: 819 bytes after the last whole record cut\n" +
           "d.dat cleaned, 1 invalid slot(s) erased\n" + Kept("d.dat", "d.dat.~1~"),
       {{"d.dat", kept.substr(0, 820)}, {"d.dat.~1~", three.substr(0, 2459)}}, 0},
      {"--backup=none still keeps a simple backup", 2000, {"--backup=none"},
       Count("d.dat", 2) + warden + broken + "d.dat: 360 bytes after the last whole record cut\n" +
           "d.dat cleaned, 1 invalid slot(s) erased\n" + Kept("d.dat", "d.dat~"),
       {{"d.dat", kept.substr(0, 820)}, {"d.dat~", three.substr(0, 2000)}}, 0},
      {"whole records, one invalid: cleaned, kept", 2460, {},
       Count("d.dat", 3) + warden + broken + lancer + "d.dat cleaned, 1 invalid slot(s) erased\n" +
           Kept("d.dat", "d.dat~"),
       {{"d.dat", kept}, {"d.dat~", three}}, 0},
      {"a check cuts nothing and answers 1", 1820, {"--check"},
       Count("d.dat", 2) + warden + broken + "d.dat: 180 bytes after the last whole record cut\n" +
           "d.dat cleaned, 1 invalid slot(s) erased\n" + Kept("d.dat", "d.dat~"),
       {{"d.dat", three.substr(0, 1820)}}, 1},
      {"quiet: the outcome lines", 1000, {"-q"},
       "d.dat: 180 bytes after the last whole record cut\nd.dat cleaned, 0 invalid slot(s) erased\n" +
           Kept("d.dat", "d.dat~"),
       {{"d.dat", kept.substr(0, 820)}, {"d.dat~", three.substr(0, 1000)}}, 0},
      {"less than a record is refused", 819, {},
       "d.dat is not a quelm datafile 819 !\n", {{"d.dat", three.substr(0, 819)}}, 1},
      {"an empty file is refused", 0, {},
       "d.dat is not a quelm datafile 0 !\n", {{"d.dat", ""}}, 1},
  };
  for (const SalvageCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "d.dat", three.substr(0, c.size));
    // The options of a case go between --salvage and the file, so --backup=none comes after
    // --salvage and still does not cancel the backup.
    std::vector<std::string> args = {"--salvage"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("d.dat");
    const auto result = RunTool({.args = args, .directory = dir.path()});
    EXPECT_EQ(result.out, c.out);
    // Holds for the refused files too: that they are no datafile is said on standard output, among
    // the report lines.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : c.after) {
      names.push_back(name);
      EXPECT_EQ(testing::Difference(ReadFile(dir / name), bytes), "") << name;
    }
    EXPECT_EQ(dir.List(), names);
  }

  // Several files in one call, each in its place, and their totals; a clean
  // one is left as it is, with no backup, and quiet, says nothing.
  ScratchDir dir;
  // One file of each kind: a.dat has nothing to cut or erase, c.dat is two records and 60 bytes
  // (1700 - 1640), and t.dat is too short for a record. The refused file stands between the others
  // in the call, so c.dat shows that the run goes on after a failure.
  WriteFile(dir / "a.dat", kept);
  WriteFile(dir / "c.dat", three.substr(0, 1700));
  WriteFile(dir / "t.dat", "short");
  const auto result =
      RunTool({.args = {"--salvage", "-q", "a.dat", "t.dat", "c.dat"}, .directory = dir.path()});
  // a.dat has no line of its own under -q but still counts in the total, which is why it says 2
  // files cleaned when only c.dat was replaced.
  EXPECT_EQ(result.out,
            "t.dat is not a quelm datafile 5 !\n"
            "c.dat: 60 bytes after the last whole record cut\n"
            "c.dat cleaned, 1 invalid slot(s) erased\n"
            "c.dat: old file kept as c.dat~\n"
            "Total: 2 file(s) cleaned, 1 invalid slot(s) erased, 60 byte(s) cut, "
            "1 file(s) failed\n");
  EXPECT_EQ(result.status, 1);
  // Only c.dat has a backup: a.dat was left as it is and t.dat was refused.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "c.dat", "c.dat~", "t.dat"}));
  EXPECT_EQ(ReadFile(dir / "c.dat"), kept.substr(0, 820));
}

}  // namespace
}  // namespace quelmix
