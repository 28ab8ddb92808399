// SPDX-License-Identifier: MIT
// The target as the kernel sees it: links and files planted in shared
// folders, the many spellings of a descriptor, refusals that the check must
// foresee exactly as the run meets them, and the permissions a replacement
// keeps. Run through the real kernel, as root and as the user nobody.

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelmix/records.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

using testing::Sanitized;

using testing::BecomeNobody;
using testing::kCannotPrepare;
using testing::kNobody;
using testing::kNoGroup;
using testing::OpenAs;
using testing::AsNobody;

// Another unprivileged user, for one user against another.
constexpr uid_t kDaemon = 1;

// Sets or clears an inode flag (immutable, append-only) for the life of the
// object.
class InodeFlag {
 public:
  InodeFlag(const std::string& path, int flag) : path_(path), flag_(flag) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    set_ = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= flag, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) close(fd);
  }
  ~InodeFlag() {
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~flag_;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  }
  bool set() const { return set_; }

 private:
  std::string path_;
  int flag_;
  bool set_ = false;
};

std::vector<std::string> WithCheck(const std::vector<std::string>& args) {
  std::vector<std::string> check = {"--check"};
  check.insert(check.end(), args.begin(), args.end());
  return check;
}

const std::string kFirst = fixture::File({kWarden, kBroken});
const std::string kSecond = fixture::File({kLancer});
const std::string kMerged = fixture::File({kWarden, kLancer});

// A link that another user planted in a sticky folder all may write to is
// not followed where the kernel's guard of links is on: the kernel refuses
// the walk, and the run fails there. A file or a FIFO planted so is not
// written or replaced, whoever runs the tool: that rule is the tool's own,
// on whatever the kernel's guards say. Planted by the user, it is.
TEST(KernelRules, WhatAnotherUserPlantsInASharedFolderIsNotFollowedNorWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may plant files of other users";
  const auto guard = ReadFile("/proc/sys/fs/protected_symlinks");
  const bool links_guarded = guard && !guard->empty() && (*guard)[0] >= '1';
  if (!links_guarded)
    std::printf("[ skipped  ] planted links: fs.protected_symlinks is off on this machine\n");
  const AsNobody nobody;
  enum class Planted { kLinkToFile, kLinkToMissing, kFile, kFifo };
  const struct {
    const char* what;
    Planted planted;
    uid_t planter;
    bool as_nobody;  // else as root
    bool refused;
  } cases[] = {
      {"root, nobody's link to a file", Planted::kLinkToFile, kNobody, false, true},
      {"root, nobody's link to a missing name", Planted::kLinkToMissing, kNobody, false, true},
      {"root, nobody's file", Planted::kFile, kNobody, false, true},
      {"root, nobody's FIFO", Planted::kFifo, kNobody, false, true},
      {"nobody, another user's link", Planted::kLinkToFile, kDaemon, true, true},
      {"nobody, another user's file", Planted::kFile, kDaemon, true, true},
      {"root, its own link", Planted::kLinkToFile, 0, false, false},
      {"root, its own file", Planted::kFile, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_nobody && !nobody.possible()) continue;
    const bool link = c.planted == Planted::kLinkToFile || c.planted == Planted::kLinkToMissing;
    if (link && c.refused && !links_guarded) continue;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    WriteFile(dir / "a.dat", kFirst);
    WriteFile(dir / "b.dat", kSecond);
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
    // What the link leads to: a file of the user running the tool.
    WriteFile(dir / "victim.dat", "victim");
    if (c.as_nobody) {
      ASSERT_EQ(chown((dir / "victim.dat").c_str(), kNobody, kNoGroup), 0);
    }
    const std::string planted = dir / "shared/out.dat";
    switch (c.planted) {
      case Planted::kLinkToFile:
        ASSERT_EQ(symlink("../victim.dat", planted.c_str()), 0);
        break;
      case Planted::kLinkToMissing:
        ASSERT_EQ(symlink("../created.dat", planted.c_str()), 0);
        break;
      case Planted::kFile:
        WriteFile(planted, "planted");
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        break;
      case Planted::kFifo:
        ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        break;
    }
    ASSERT_EQ(lchown(planted.c_str(), c.planter, c.planter), 0);
    const std::vector<std::string> args = {"a.dat", "b.dat", "shared/out.dat"};
    const auto in_child = [&] {
        if (c.as_nobody) BecomeNobody();
    };
    const auto check =
        RunTool({.args = WithCheck(args), .program = nobody.tool(), .directory = dir.path(),
                 .in_child = in_child});
    const auto run =
        RunTool({.args = args, .program = nobody.tool(), .directory = dir.path(),
                 .in_child = in_child});
    if (c.refused) {
      EXPECT_EQ(check.status, 2);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "shared/out.dat: Permission denied\n");
      EXPECT_EQ(check.err, run.err);
      EXPECT_EQ(ReadFile(dir / "victim.dat"), "victim");
      EXPECT_FALSE(ReadFile(dir / "created.dat")) << "a file was created through the link";
      if (c.planted == Planted::kFile) {
        EXPECT_EQ(ReadFile(planted), "planted");
      }
    } else {
      EXPECT_EQ(check.status, 1) << check.err;  // a record is dropped
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ReadFile(c.planted == Planted::kFile ? planted : dir / "victim.dat"), kMerged);
    }
    EXPECT_EQ(testing::ListFolder(dir / "shared"), std::vector<std::string>{"out.dat"});
  }
}

// A destination that names one of the tool's own descriptors is written
// through it, appending where it appends; the file behind it is never
// replaced. Another path that leads there (a link of /proc) is a path: it
// leads to the standard output's file, which is refused.
TEST(KernelRules, EachNameOfADescriptorIsWrittenThroughIt) {
  ScratchDir dir;
  WriteFile(dir / "a.dat", kFirst);
  WriteFile(dir / "b.dat", kSecond);
  const struct {
    const char* spelling;
    bool written;
  } cases[] = {
      {"/dev/stdout", true},
      {"/dev/fd/1", true},
      {"/proc/self/fd/1", true},
      {"/proc/thread-self/fd/1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    const std::string log = dir / "log";
    WriteFile(log, "earlier lines\n");
    struct stat before = {};
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    const auto result = RunTool({.args = {"a.dat", "b.dat", c.spelling},
                                 .directory = dir.path(),
                                 .in_child = OpenAs(1, log, O_WRONLY | O_APPEND)});
    const auto written = ReadFile(log);
    ASSERT_TRUE(written);
    if (c.written) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(written->rfind("earlier lines\n", 0), 0u) << "the log's earlier lines were lost";
      EXPECT_NE(written->find(kMerged), std::string::npos) << "the records are not in the log";
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err,
                std::string(c.spelling) + ": Is also the standard output; nothing written\n");
      EXPECT_EQ(*written, "earlier lines\n");
    }
    struct stat after = {};
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the log was replaced";
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "log"}));
  }
}

// A regular file behind a descriptor is written from the descriptor's
// offset, as `cat` writes it, and never cut: what lay beyond the records
// stays, and one opened to append keeps what it held. One that is a source
// of the run is refused before anything is written, and so is one that
// appends where the output would pass the file-size limit (the records
// would fit it alone, but not after what the file holds).
TEST(KernelRules, ARegularFileBehindADescriptorIsWrittenFromItsOffset) {
  const std::string four = fixture::File({kTitan, kTitan, kTitan, kTitan});
  const struct {
    const char* what;
    std::vector<std::string> args;
    int flags;  // of descriptor 3, open on r.dat
    int status;
    std::string err;
    std::string after;
    rlim_t file_size_limit = RLIM_INFINITY;
  } cases[] = {
      {"merge into 3<>", {"a.dat", "b.dat", "/dev/fd/3"}, O_RDWR, 0, "",
       kMerged + four.substr(kMerged.size())},
      {"merge into 3>", {"a.dat", "b.dat", "/proc/self/fd/3"}, O_WRONLY, 0, "",
       kMerged + four.substr(kMerged.size())},
      {"merge into 3>>", {"a.dat", "b.dat", "/dev/fd/3"}, O_WRONLY | O_APPEND, 0, "", four + kMerged},
      {"clean-up of 3<>", {"/dev/fd/3"}, O_RDWR, 1,
       "/dev/fd/3: Is a source of the run; not written in place\n", four},
      {"merge of 3<> into itself", {"/dev/fd/3", "b.dat", "/dev/fd/3"}, O_RDWR, 1,
       "/dev/fd/3: Is a source of the run; not written in place\n", four},
      {"merge into 3>> past the file-size limit", {"a.dat", "b.dat", "/dev/fd/3"},
       O_WRONLY | O_APPEND, 1, "/dev/fd/3: File too large\n", four, four.size() + kRecordSize - 1},
      {"merge into 3>> past the limit only with the records it adds",
       {"a.dat", "b.dat", "/dev/fd/3"}, O_WRONLY | O_APPEND, 1, "/dev/fd/3: File too large\n",
       four, four.size() + kRecordSize + 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", kFirst);
    WriteFile(dir / "b.dat", kSecond);
    WriteFile(dir / "r.dat", four);
    for (const auto& args : {WithCheck(c.args), c.args}) {
      const bool check = args.size() > c.args.size();
      const auto result = RunTool({.args = args,
                                   .directory = dir.path(),
                                   .file_size_limit = c.file_size_limit,
                                   .in_child = OpenAs(3, dir / "r.dat", c.flags)});
      // A check of a merge that drops a record says so by its status.
      EXPECT_EQ(result.status, check ? (c.status == 0 ? 1 : 2) : c.status) << result.err;
      EXPECT_EQ(result.err, c.err);
      if (check) {
        EXPECT_EQ(ReadFile(dir / "r.dat"), four) << "the check wrote";
      }
    }
    EXPECT_EQ(ReadFile(dir / "r.dat"), c.after);
  }
}

// The report is never written into a file of the run: a run whose standard
// output or error is a source or the target is refused before anything is
// written, with one line on the other stream.
TEST(KernelRules, AFileOfTheRunThatIsAlsoAConsoleIsRefused) {
  const std::string all_valid = fixture::File({kWarden, kLancer});
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* file;  // the console's file
    int stream;
    int flags;
    int status;
    const char* line;
  } cases[] = {
      {"1<> the cleaned file", {"v.dat"}, "v.dat", 1, O_RDWR, 1,
       "v.dat: Is also the standard output; nothing written\n"},
      {">> the cleaned file", {"v.dat"}, "v.dat", 1, O_WRONLY | O_APPEND, 1,
       "v.dat: Is also the standard output; nothing written\n"},
      {"2>> the cleaned file", {"v.dat"}, "v.dat", 2, O_WRONLY | O_APPEND, 1,
       "v.dat: Is also the standard error; nothing written\n"},
      {">> the merge's target", {"v.dat", "b.dat", "d.dat"}, "d.dat", 1, O_WRONLY | O_APPEND, 1,
       "d.dat: Is also the standard output; nothing written\n"},
      {">> the merge's second source", {"v.dat", "b.dat", "d.dat"}, "b.dat", 1,
       O_WRONLY | O_APPEND, 1, "b.dat: Is also the standard output; nothing written\n"},
      {"a check, >> the cleaned file", {"--check", "v.dat"}, "v.dat", 1, O_WRONLY | O_APPEND, 2,
       "v.dat: Is also the standard output; nothing written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "v.dat", all_valid);
    WriteFile(dir / "b.dat", kSecond);
    WriteFile(dir / "d.dat", kFirst);
    const auto result = RunTool({.args = c.args,
                                 .directory = dir.path(),
                                 .in_child = OpenAs(c.stream, dir / c.file, c.flags)});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(c.stream == 1 ? result.err : result.out, c.line);
    EXPECT_EQ(ReadFile(dir / "v.dat"), all_valid);
    EXPECT_EQ(ReadFile(dir / "b.dat"), kSecond);
    EXPECT_EQ(ReadFile(dir / "d.dat"), kFirst);
  }
}

// For every target the run would fail on before writing a record, the
// check fails the same way: the same lines, status 2 where the run gives 1,
// and neither changes a file. And where the run succeeds, so does the
// check. Each case is prepared in the folder (and, for a mount, in the
// child), then checked, then run. A refusal that only the kernel makes at
// the rename (another's file in a sticky folder) is the run's alone: the
// check cannot ask for it without renaming, and says what the records do.
TEST(KernelRules, TheCheckFailsExactlyWhereTheRunFails) {
  if (geteuid() != 0) GTEST_SKIP() << "its cases are root's, and nobody's made by root";
  const AsNobody nobody;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const ScratchDir&)> prepare;  // "" when it cannot be set up
    std::function<void()> in_child;
    const char* err;  // "" when the run succeeds
    bool as_nobody = false;
    bool run_alone = false;  // the kernel refuses at the rename only
  };
  std::vector<std::optional<InodeFlag>> flags;
  const auto flag = [&](const std::string& path, int which) {
    flags.emplace_back(std::in_place, path, which);
  };
  // Root's folder, where nobody may create no file, holding a file that
  // nobody may write.
  const auto locked = [](const ScratchDir& dir) {
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    WriteFile(dir / "locked/open.dat", "old");
    ASSERT_EQ(chmod((dir / "locked/open.dat").c_str(), 0666), 0);
  };
  const Case cases[] = {
      {"a write-protected file", {"a.dat"}, nullptr, [] { BecomeNobody(); },
       "a.dat: Permission denied\n", true},
      {"a new file in root's folder", {"b.dat", "b.dat", "locked/new.dat"}, locked,
       [] { BecomeNobody(); }, "locked/new.dat: Permission denied\n", true},
      {"a writable file in root's folder: the folder is named",
       {"b.dat", "b.dat", "locked/open.dat"}, locked, [] { BecomeNobody(); },
       "locked: Permission denied\n", true},
      {"another user's file in a sticky folder", {"a.dat", "b.dat", "shared/root.dat"},
       [](const ScratchDir& dir) {
         ASSERT_EQ(mkdir((dir / "shared").c_str(), 01775), 0);
         ASSERT_EQ(chown((dir / "shared").c_str(), 0, kNoGroup), 0);
         ASSERT_EQ(chmod((dir / "shared").c_str(), 01775), 0);
         WriteFile(dir / "shared/root.dat", "old");
         ASSERT_EQ(chmod((dir / "shared/root.dat").c_str(), 0666), 0);
       },
       [] { BecomeNobody(); },
       "shared/root.dat: Operation not permitted\n",
       true,
       true},
      {"a FIFO the user may not write",
       {"a.dat", "b.dat", "p"},
       [](const ScratchDir& dir) { ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0); },
       [] { BecomeNobody(); }, "p: Permission denied\n", true},
      {"a descriptor not open", {"a.dat", "b.dat", "/dev/fd/9"}, nullptr,
       [] { close(9); }, "/dev/fd/9: Bad file descriptor\n"},
      {"standard input, open for reading", {"a.dat", "b.dat", "/dev/stdin"}, nullptr,
       OpenAs(0, "/dev/null", O_RDONLY),
       "/dev/stdin: Bad file descriptor\n"},
      {"a file-size limit below the output", {"a.dat", "b.dat", "d.dat"}, nullptr,
       [] {
         const rlimit limit = {1000, 1000};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kCannotPrepare);
       },
       "d.dat: File too large\n"},
      {"a file under /sys",
       {"a.dat", "b.dat", "/sys/kernel/quelmix.dat"},
       nullptr,
       nullptr,
       "/sys/kernel/quelmix.dat: Permission denied\n",
       false,
       true},
      {"a file under /proc",
       {"a.dat", "b.dat", "/proc/sys/kernel/domainname"},
       nullptr,
       nullptr,
       "/proc/sys/kernel: Permission denied\n"},
      {"a file mounted over its name", {"a.dat", "b.dat", "d.dat"}, nullptr,
       [] {
         if (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("b.dat", "d.dat", nullptr, MS_BIND, nullptr) != 0)
           _exit(kCannotPrepare);
       },
       "d.dat: Device or resource busy\n",
       false,
       true},
      {"an immutable target",
       {"a.dat", "b.dat", "d.dat"},
       [&](const ScratchDir& dir) { flag(dir / "d.dat", FS_IMMUTABLE_FL); },
       nullptr,
       "d.dat: Operation not permitted\n"},
      {"an append-only target",
       {"a.dat", "b.dat", "d.dat"},
       [&](const ScratchDir& dir) { flag(dir / "d.dat", FS_APPEND_FL); },
       nullptr,
       "d.dat: Operation not permitted\n",
       false,
       true},
      {"an append-only folder",
       {"a.dat", "b.dat", "sub/d.dat"},
       [&](const ScratchDir& dir) {
         ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
         flag(dir / "sub", FS_APPEND_FL);
       },
       nullptr,
       "sub/d.dat: Operation not permitted\n",
       false,
       true},
      {"an immutable folder",
       {"a.dat", "b.dat", "sub/d.dat"},
       [&](const ScratchDir& dir) {
         ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
         flag(dir / "sub", FS_IMMUTABLE_FL);
       },
       nullptr, "sub/d.dat: Operation not permitted\n"},
      {"a new file in a folder whose path is 4 094 bytes long", {}, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_nobody && !nobody.possible()) continue;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    WriteFile(dir / "a.dat", kFirst);
    WriteFile(dir / "b.dat", kSecond);
    WriteFile(dir / "d.dat", "old");
    for (const char* name : {"a.dat", "b.dat", "d.dat"})
      ASSERT_EQ(chmod((dir / name).c_str(), 0644), 0);
    std::vector<std::string> args = c.args;
    std::string long_folder;
    if (args.empty()) {
      // Folders of 250-byte names down to a folder path of 4 094 bytes,
      // reached from the scratch folder.
      testing::WorkingDirectory in(dir.path());
      while (4094 - long_folder.size() > 255) {
        long_folder += std::string(250, 'f') + "/";
        ASSERT_EQ(mkdir(long_folder.c_str(), 0755), 0);
      }
      long_folder += std::string(4094 - long_folder.size(), 'g');
      ASSERT_EQ(mkdir(long_folder.c_str(), 0755), 0);
      args = {"a.dat", "b.dat", long_folder + "/d.dat"};
    }
    const std::size_t flags_before = flags.size();
    if (c.prepare) c.prepare(dir);
    if (flags.size() > flags_before && !flags.back()->set()) {
      flags.clear();
      std::printf("[ skipped  ] %s: inode flags cannot be set here\n", c.what);
      continue;
    }
    const auto run_tool = [&](const std::vector<std::string>& words) {
      return RunTool({.args = words,
                      .program = nobody.tool(),
                      .directory = dir.path(),
                      .in_child = [&] {
                        if (c.in_child) c.in_child();
                      }});
    };
    // A path past the system's limit cannot be walked: that case succeeds.
    const auto before = *c.err ? testing::Snapshot(dir.path()) : testing::FolderSnapshot();
    const auto check = run_tool(WithCheck(args));
    if (check.status == kCannotPrepare) {
      std::printf("[ skipped  ] %s: cannot be set up here\n", c.what);
      flags.clear();
      continue;
    }
    const auto run = run_tool(args);
    if (c.run_alone) {
      flags.clear();
      // A temporary that an append-only folder will not let go is named.
      EXPECT_EQ(run.err.substr(0, std::strlen(c.err)), c.err);
      auto after = testing::Snapshot(dir.path());
      std::erase_if(after, [&](const auto& entry) {
        return entry.first.find(".quelmix-") != std::string::npos &&
               run.err.find(entry.first.substr(1) + ": Temporary file left behind") !=
                   std::string::npos;
      });
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(check.err, "");
      EXPECT_EQ(check.status, 1);  // a record is dropped
      EXPECT_EQ(check.out.substr(0, run.out.size()), run.out);
      EXPECT_EQ(after, before) << "a file was changed or removed";
      continue;
    }
    flags.clear();
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(check.err, run.err);
    EXPECT_EQ(check.out, run.out);
    if (*c.err) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(check.status, 2);
      EXPECT_EQ(testing::Snapshot(dir.path()), before) << "a file was changed, left or removed";
    } else {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(check.status, 1);  // a record is dropped
    }
    if (!long_folder.empty()) {
      testing::WorkingDirectory in(dir.path());
      {
        testing::WorkingDirectory deeper(long_folder);
        EXPECT_EQ(testing::Difference(ReadFile("d.dat"), kMerged), "");
        EXPECT_EQ(testing::ListFolder("."), std::vector<std::string>{"d.dat"});
      }
      std::error_code ignored;
      std::filesystem::remove_all(std::string(250, 'f'), ignored);
    }
  }
}

// A check, and a run that leaves its target as it is, never open the target
// for writing: whoever watches the file sees no write, no change of its
// attributes, and no opening at all of a target that is no source.
TEST(KernelRules, ACheckAndAnUntouchedRunLeaveNoTraceOnTheTarget) {
  const std::string all_valid = fixture::File({kWarden, kLancer});
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* watched;
    bool opened;  // the target is a source, read by the run
  } cases[] = {
      {"check of a merge into a file", {"--check", "a.dat", "b.dat", "d.dat"}, "d.dat", false},
      {"check of a clean-up", {"--check", "a.dat"}, "a.dat", true},
      {"clean-up with nothing to erase", {"v.dat"}, "v.dat", true},
      {"merge that adds nothing", {"v.dat", "v.dat", "v.dat"}, "v.dat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", kFirst);
    WriteFile(dir / "b.dat", kSecond);
    WriteFile(dir / "d.dat", "old");
    WriteFile(dir / "v.dat", all_valid);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir / c.watched).c_str(), IN_ALL_EVENTS), 0);
    const auto result = RunTool({.args = c.args, .directory = dir.path()});
    EXPECT_LE(result.status, 1) << result.err;
    std::vector<std::uint32_t> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        events.push_back(event->mask);
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    for (const std::uint32_t mask : events) {
      EXPECT_EQ(mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF),
                0u)
          << "event " << std::hex << mask;
      if (!c.opened) {
        EXPECT_EQ(mask & IN_OPEN, 0u) << "the target was opened";
      }
    }
  }
}

// Gives `folder` a default access list that lets `user` read and write:
// 0, or why it cannot be given here. The kernel reads the attribute as
// little-endian whatever the host (a 32-bit version, then per entry a 16-bit
// tag, 16-bit permissions and a 32-bit id), so it is built byte by byte: under
// an emulator of a big-endian host, words in host order would be refused.
int LetInByDefault(const std::string& folder, std::uint32_t user) {
  std::string value;
  const auto put = [&value](std::uint32_t word, int bytes) {
    for (int k = 0; k < bytes; ++k) value.push_back(static_cast<char>(word >> (8 * k) & 0xff));
  };
  put(2, 4);  // version
  const struct { std::uint16_t tag, permissions; std::uint32_t id; } entries[] = {
      {0x01, 6, ~0u},   // owner rw-
      {0x02, 6, user},  // the user rw-
      {0x04, 4, ~0u},   // group r--
      {0x10, 6, ~0u},   // mask rw-
      {0x20, 0, ~0u},   // others ---
  };
  for (const auto& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return setxattr(folder.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0
             ? 0
             : errno;
}

// Access lists given by a folder never widen a replacement: a file without
// one gets none, nor does one whose list the user cannot read. The owner's
// group, when the user may not keep it, gives its bits to no other group:
// they are cut to those of all others. A set-id bit goes with the owner or
// group that cannot be kept.
TEST(KernelRules, AReplacementLetsInNoOneTheOldFileKeptOut) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  // A default access list on the folder that lets nobody read and write.
  {
    ScratchDir dir;
    if (const int error = LetInByDefault(dir.path(), kNobody))
      GTEST_SKIP() << "no access lists here: " << std::strerror(error);
    WriteFile(dir / "a.dat", kFirst);
    ASSERT_EQ(removexattr((dir / "a.dat").c_str(), "system.posix_acl_access"), 0)
        << "the fixture file kept the folder's list";
    ASSERT_EQ(chmod((dir / "a.dat").c_str(), 0640), 0);
    const auto result = RunTool({.args = {"a.dat"}, .directory = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(getxattr((dir / "a.dat").c_str(), "system.posix_acl_access", nullptr, 0), 0)
        << "the replacement got the folder's access list";
    struct stat st = {};
    ASSERT_EQ(stat((dir / "a.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // root without CAP_CHOWN, as in a container that drops it, replaces
  // daemon's file and can keep neither its owner nor its group: the file,
  // now root's, keeps neither set-id bit (root's writes do not clear them).
  {
    ScratchDir dir;
    WriteFile(dir / "a.dat", kFirst);
    ASSERT_EQ(chown((dir / "a.dat").c_str(), kDaemon, kDaemon), 0);
    ASSERT_EQ(chmod((dir / "a.dat").c_str(), 06754), 0);
    const auto result = RunTool({.args = {"a.dat"}, .directory = dir.path(), .in_child = [] {
                                   if (prctl(PR_CAPBSET_DROP, CAP_CHOWN) != 0) _exit(kCannotPrepare);
                                 }});
    if (result.status == kCannotPrepare) {
      std::printf("[ skipped  ] CAP_CHOWN cannot be dropped here\n");
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      struct stat st = {};
      ASSERT_EQ(stat((dir / "a.dat").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0744u) << std::oct << (st.st_mode & 07777);
    }
  }
  // nobody replaces its own file whose group is root's, which nobody may not
  // give it.
  const AsNobody nobody;
  if (!nobody.possible()) GTEST_SKIP() << AsNobody::kImpossible;
  const struct {
    unsigned mode;
    unsigned expected;
  } modes[] = {{0640, 0600}, {0664, 0644}, {02660, 0600}, {0604, 0604}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNoGroup), 0);
    WriteFile(dir / "a.dat", kFirst);
    ASSERT_EQ(chown((dir / "a.dat").c_str(), kNobody, 0), 0);
    ASSERT_EQ(chmod((dir / "a.dat").c_str(), m.mode), 0);
    const auto result = nobody.Run({.args = {"a.dat"}, .directory = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat st = {};
    ASSERT_EQ(stat((dir / "a.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kNoGroup);
    EXPECT_EQ(st.st_mode & 07777, m.expected) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(ReadFile(dir / "a.dat"), fixture::File({kWarden}));
  }
  // nobody merges into its file that it may write but not read, in its
  // folder whose default list lets daemon in: the old file's list cannot be
  // read, and the replacement gets none, not the folder's.
  {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNoGroup), 0);
    WriteFile(dir / "a.dat", kFirst);
    WriteFile(dir / "b.dat", kSecond);
    WriteFile(dir / "d.dat", "old");
    ASSERT_EQ(chown((dir / "d.dat").c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(chmod((dir / "d.dat").c_str(), 0220), 0);
    if (const int error = LetInByDefault(dir.path(), kDaemon))
      GTEST_SKIP() << "no access lists here: " << std::strerror(error);
    const auto result = nobody.Run({.args = {"a.dat", "b.dat", "d.dat"}, .directory = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(getxattr((dir / "d.dat").c_str(), "system.posix_acl_access", nullptr, 0), 0)
        << "the replacement got the folder's access list";
    struct stat st = {};
    ASSERT_EQ(stat((dir / "d.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0220u);
    EXPECT_EQ(ReadFile(dir / "d.dat"), kMerged);
  }
}


// A sanitizer build's leak check cannot run under a tracer, and says so on
// standard error at the end: it is left out of the traced runs.
void NoLeakCheckUnderTrace() {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string more = options && *options ? std::string(options) + ":" : std::string();
  setenv("ASAN_OPTIONS", (more + "detect_leaks=0").c_str(), 1);
}

// Starts the tool under strace, which holds it for `delay_us` at the entry
// of the first `call` (and injects nothing else); returns the child. Its
// standard error goes to `errors`; `in_child` runs just before strace starts.
pid_t StartHeld(const ScratchDir& dir, const std::vector<std::string>& args, const char* call,
                int delay_us, const std::string& errors,
                const std::function<void()>& in_child = {}) {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    NoLeakCheckUnderTrace();
    const int null = open("/dev/null", O_WRONLY);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 1);
    dup2(err, 2);
    if (in_child) in_child();
    const std::string inject = std::string("inject=") + call +
                               ":delay_enter=" + std::to_string(delay_us) + ":when=1";
    testing::ExecToolUnderStrace(
        {"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e", inject}, args);
  }
  return child;
}

// How long strace holds the tool at its call, and how long the tool is
// given to get there from its start: generous, for a loaded machine. A
// sanitizer build starts too slowly for these to be sure.
constexpr int kHeld = 3000000;
constexpr auto kReachesTheHold = std::chrono::milliseconds(1000);

bool StraceUsable() {
  return !testing::ToolIsEmulated() && system("strace -V >/dev/null 2>&1") == 0;
}

// Another file renamed over the target (a second run, an editor's save)
// before the run's one look is not lost: the look finds the name leads to
// another file, and the run fails with that file in place. A target that
// was not there when the run began is not replaced once it is, up to the
// rename itself, which refuses to replace it. A rename between the look and
// the rename is a program that ignores the tool's lock: not guarded.
TEST(KernelRules, ARenameOverTheTargetMeanwhileIsNeverReplaced) {
  if (!StraceUsable()) GTEST_SKIP() << "strace cannot hold the tool here";
  if (Sanitized()) GTEST_SKIP() << "a sanitizer build reaches the held call too late to be sure";
  const std::string old = fixture::File({kWarden, kBroken, kLancer});
  const std::string theirs = fixture::File({kTitan});
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* target;
    const char* held_at;
  } cases[] = {
      {"a clean-up", {"a.dat"}, "a.dat", "fsync"},
      {"a merge into a file that is no source", {"a.dat", "a.dat", "d.dat"}, "d.dat", "fsync"},
      {"a merge into a new file", {"a.dat", "a.dat", "new.dat"}, "new.dat", "renameat2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir capture;
    WriteFile(dir / "a.dat", old);
    WriteFile(dir / "d.dat", old);
    const pid_t child = StartHeld(dir, c.args, c.held_at, kHeld, capture / "err");
    std::this_thread::sleep_for(kReachesTheHold);
    WriteFile(dir / "saved.tmp", theirs);
    ASSERT_EQ(rename((dir / "saved.tmp").c_str(), (dir / c.target).c_str()), 0);
    const int status = testing::WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(ReadFile(capture / "err"),
              std::string(c.target) + ": Changed by another process during the run; not replaced\n");
    EXPECT_EQ(ReadFile(dir / c.target), theirs) << "the other process's file was replaced";
    for (const std::string& name : dir.List()) EXPECT_EQ(name.find(".quelmix-"), std::string::npos) << name;
  }
}

// The run acts on the folder it opened, never on a path again: a folder
// swapped for a link to another folder between the run's steps (its owner
// may do that to root's run) redirects no link, create or rename. Held at
// the backup's link and at the rename, the run finishes in the folder it
// opened first; the folder the link leads to gets nothing.
TEST(KernelRules, AFolderSwappedForALinkMeanwhileRedirectsNothing) {
  if (!StraceUsable()) GTEST_SKIP() << "strace cannot hold the tool here";
  if (Sanitized()) GTEST_SKIP() << "a sanitizer build reaches the held call too late to be sure";
  const std::string old = fixture::File({kWarden, kBroken});
  for (const char* held_at : {"linkat", "renameat2"}) {
    SCOPED_TRACE(held_at);
    ScratchDir dir;
    ScratchDir capture;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "secret").c_str(), 0700), 0);
    WriteFile(dir / "work/a.dat", old);
    WriteFile(dir / "secret/a.dat", "secret");
    const pid_t child = StartHeld(dir, {"-b", "work/a.dat"}, held_at, kHeld, capture / "err");
    std::this_thread::sleep_for(kReachesTheHold);
    ASSERT_EQ(rename((dir / "work").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink("secret", (dir / "work").c_str()), 0);
    const int status = testing::WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(ReadFile(capture / "err"), "");
    EXPECT_EQ(testing::ListFolder(dir / "secret"), std::vector<std::string>{"a.dat"});
    EXPECT_EQ(ReadFile(dir / "secret/a.dat"), "secret");
    EXPECT_EQ(ReadFile(dir / "moved/a.dat"), fixture::File({kWarden}));
    EXPECT_EQ(ReadFile(dir / "moved/a.dat~"), old);
  }
  // A new file: the folder is swapped after the plan walked to it and
  // before the output opens it (held as the sources are measured). The
  // folder opened is not the one walked to, and nothing is made in it.
  {
    SCOPED_TRACE("a merge into a new file");
    ScratchDir dir;
    ScratchDir capture;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "secret").c_str(), 0700), 0);
    WriteFile(dir / "a.dat", old);
    const pid_t child = StartHeld(dir, {"a.dat", "a.dat", "work/new.dat"}, "lseek", kHeld,
                                  capture / "err");
    std::this_thread::sleep_for(kReachesTheHold);
    ASSERT_EQ(rename((dir / "work").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink("secret", (dir / "work").c_str()), 0);
    const int status = testing::WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(ReadFile(capture / "err"),
              "work/new.dat: Changed by another process during the run; not replaced\n");
    EXPECT_EQ(testing::ListFolder(dir / "secret"), std::vector<std::string>{});
    EXPECT_EQ(testing::ListFolder(dir / "moved"), std::vector<std::string>{});
  }
}

// Another process that lowers the file-size limit during the run (prlimit
// --pid) makes the write fail, not the run die: SIGXFSZ is not left to end
// it with its temporary behind. The run names the failure and leaves the
// file as it was.
TEST(KernelRules, AFileSizeLimitLoweredDuringTheRunFailsItCleanly) {
  if (!StraceUsable()) GTEST_SKIP() << "strace cannot hold the tool here";
  if (Sanitized()) GTEST_SKIP() << "a sanitizer build reaches the held call too late to be sure";
  if (system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit here";
  std::vector<fixture::Quelm> quelms(10, kWarden);
  quelms[0] = kBroken;
  const std::string old = fixture::File(quelms);
  ScratchDir dir;
  ScratchDir capture;
  WriteFile(dir / "a.dat", old);
  const pid_t child = StartHeld(dir, {"a.dat"}, "fchmod", kHeld, capture / "err");
  std::this_thread::sleep_for(kReachesTheHold);
  // The tool is strace's child.
  const std::string children = ReadFile("/proc/" + std::to_string(child) + "/task/" +
                                        std::to_string(child) + "/children")
                                   .value_or("");
  const std::string tool = children.substr(0, children.find(' '));
  ASSERT_FALSE(tool.empty()) << "the tool was not found";
  ASSERT_EQ(system(("prlimit --pid " + tool + " --fsize=1000: >/dev/null").c_str()), 0);
  const int status = testing::WaitForChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(ReadFile(capture / "err"), "a.dat: File too large\n");
  EXPECT_EQ(ReadFile(dir / "a.dat"), old);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
}

// A record another run adds to the file a clean-up replaces, or leaves as
// it is, before the run's one look fails the run instead of being lost or
// called clean: the look sees the file's new size.
TEST(KernelRules, ARecordAddedBeforeTheLookFailsTheRun) {
  if (!StraceUsable()) GTEST_SKIP() << "strace cannot hold the tool here";
  if (Sanitized()) GTEST_SKIP() << "a sanitizer build reaches the held call too late to be sure";
  const std::string old = fixture::File({kWarden, kBroken, kLancer});
  const std::string all_valid = fixture::File({kWarden, kLancer});
  const std::string broken = fixture::Record(kBroken);
  const struct {
    const char* what;
    std::string bytes;
    const char* held_at;
  } cases[] = {
      {"a record added to a file being cleaned", old, "fsync"},
      {"a record added to a file with nothing to erase", all_valid, "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir capture;
    const std::string path = dir / "a.dat";
    WriteFile(path, c.bytes);
    const pid_t child = StartHeld(dir, {"a.dat"}, c.held_at, kHeld, capture / "err");
    std::this_thread::sleep_for(kReachesTheHold);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, broken.data(), broken.size()), static_cast<ssize_t>(broken.size()));
    close(fd);
    const int status = testing::WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(ReadFile(capture / "err"),
              "a.dat: Changed by another process during the run; not replaced\n");
    EXPECT_EQ(testing::Difference(ReadFile(path), c.bytes + broken), "");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
  }
}

// A FIFO destination is opened once, for writing: never for reading first
// (to take the lock only a regular file takes), which a writer waiting on
// the FIFO would take for its reader.
TEST(KernelRules, AFifoDestinationIsOpenedOnceForWriting) {
  if (!StraceUsable()) GTEST_SKIP() << "strace cannot count the tool's calls here";
  ScratchDir dir;
  ScratchDir capture;
  WriteFile(dir / "a.dat", kFirst);
  WriteFile(dir / "b.dat", kSecond);
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
  const int reader = open((dir / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto result = RunTool({.args = {"-f", "-qq", "-o", capture / "trace", "-e", "trace=openat",
                                        testing::ToolPath(), "a.dat", "b.dat", "p"},
                               .program = "/usr/bin/strace", .directory = dir.path(),
                               .in_child = NoLeakCheckUnderTrace});
  close(reader);
  EXPECT_EQ(result.status, 0) << result.err;
  int opens = 0;
  std::istringstream lines(ReadFile(capture / "trace").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"p\"") == std::string::npos) continue;
    ++opens;
    EXPECT_NE(line.find("O_WRONLY"), std::string::npos) << line;
  }
  EXPECT_EQ(opens, 1);
}

// The target's folder is opened once, before the temporary is made in it,
// and synced through that descriptor after the rename: a folder that cannot
// be opened fails the run before anything is written.
TEST(KernelRules, AFolderThatCannotBeOpenedFailsTheRunBeforeAnythingIsWritten) {
  if (!StraceUsable()) GTEST_SKIP() << "strace cannot inject errors here";
  const struct {
    const char* name;
    int number;
  } errors[] = {{"EIO", EIO}, {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE}};
  for (const auto& [error, number] : errors) {
    SCOPED_TRACE(error);
    ScratchDir dir;
    ScratchDir capture;
    WriteFile(dir / "a.dat", kFirst);
    // Which opening is the folder's: counted in a run without a fault.
    const auto count = RunTool({.args = {"-f", "-qq", "-o", capture / "trace", "-e",
                                         "trace=openat", testing::ToolPath(), "a.dat"},
                                .program = "/usr/bin/strace", .directory = dir.path(),
                                .in_child = NoLeakCheckUnderTrace});
    ASSERT_EQ(count.status, 0) << count.err;
    const auto trace = ReadFile(capture / "trace");
    ASSERT_TRUE(trace);
    int nth = 0;
    int folder = 0;
    for (std::size_t at = 0; at < trace->size();) {
      const std::size_t end = trace->find('\n', at);
      const std::string line = trace->substr(at, end - at);
      at = end == std::string::npos ? trace->size() : end + 1;
      // A call split by another thread's shows "openat(" once, on its
      // first line.
      if (line.find("openat(") == std::string::npos) continue;
      ++nth;
      if (line.find("O_DIRECTORY") != std::string::npos) folder = nth;
    }
    ASSERT_GT(folder, 0) << *trace;
    WriteFile(dir / "a.dat", kFirst);
    const auto result =
        RunTool({.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=openat", "-e",
                          std::string("inject=openat:error=") + error +
                              ":when=" + std::to_string(folder),
                          testing::ToolPath(), "a.dat"},
                 .program = "/usr/bin/strace", .directory = dir.path(),
                 .in_child = NoLeakCheckUnderTrace});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("a.dat: ") + std::strerror(number) + "\n");
    EXPECT_EQ(ReadFile(dir / "a.dat"), kFirst);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.dat"});
  }
}

// A check makes nothing in the target's folder, not even for a moment:
// where the run would first leave its target as it is and then find it must
// replace it after all (a merge into its own first source that adds a
// record), the check only asks whether the folder would take a temporary.
TEST(KernelRules, ACheckCreatesNothingInTheTargetsFolder) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"a merge into its own first source that adds", {"--check", "v.dat", "b.dat", "v.dat"}, 0},
      {"a merge into a new file", {"--check", "v.dat", "b.dat", "d.dat"}, 0},
      {"a clean-up that erases", {"--check", "a.dat"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "v.dat", fixture::File({kWarden, kLancer}));
    WriteFile(dir / "b.dat", fixture::File({kKestrel}));
    WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken}));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
              0);
    const auto result = RunTool({.args = c.args, .directory = dir.path()});
    EXPECT_EQ(result.status, c.status) << result.err;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        ADD_FAILURE() << "event " << std::hex << event->mask << " on "
                      << (event->len ? event->name : "the folder");
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "v.dat"}));
  }
}

// Only a name that is taken already is worth another name for the
// temporary: any other refusal (here, no descriptor left under the user's
// limit while the source is still open) fails the run at its first try,
// with that refusal. strace counts the tries.
TEST(KernelRules, ATemporaryRefusedForAnotherReasonThanItsNameIsTriedOnce) {
  if (!StraceUsable()) GTEST_SKIP() << "strace cannot count the tool's calls here";
  if (Sanitized()) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  ScratchDir dir;
  ScratchDir capture;
  // More records than one read takes: the source stays open to the end.
  std::vector<fixture::Quelm> quelms(400, kWarden);
  quelms[7] = kBroken;
  const std::string old_bytes = fixture::File(quelms);
  WriteFile(dir / "big.dat", old_bytes);
  const std::string trace = capture / "trace";
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    NoLeakCheckUnderTrace();
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // Whatever the test runner left open would count against the limit.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Standard input, output and error, the lock on the file the run
    // replaces, the source, the target's folder and the target opened in
    // it: nothing more.
    const std::string run = "ulimit -n 7 && exec '" + testing::ToolPath() + "' big.dat";
    execlp("strace", "strace", "-f", "-qq", "-o", trace.c_str(), "-e", "trace=openat", "sh",
           "-c", run.c_str(), static_cast<char*>(nullptr));
    _exit(123);
  }
  const int status = testing::WaitForChild(child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_NE(WEXITSTATUS(status), 123) << "strace could not be started";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  int tries = 0;
  std::string refusal;
  std::istringstream lines(ReadFile(trace).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(".big.dat.quelmix-") == std::string::npos) continue;
    ++tries;
    refusal = line.substr(line.rfind('=') + 1);
  }
  EXPECT_EQ(tries, 1);
  EXPECT_NE(refusal.find("EMFILE"), std::string::npos) << refusal;
  EXPECT_EQ(ReadFile(dir / "big.dat"), old_bytes);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"big.dat"});
}

}  // namespace
}  // namespace quelmix
