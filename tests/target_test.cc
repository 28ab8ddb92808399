// SPDX-License-Identifier: MIT
// Targets of every kind: what the output replaces, and what it keeps of the
// file it replaces. (A destination that names a source, and one file given
// as both sources, are in the end-to-end table and the fault sweep.)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

unsigned ModeOf(const std::string& path) {
  struct stat info = {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs a merge of a.dat and b.dat into `destination` under `mask`.
testing::ToolResult MergeInto(const ScratchDir& dir, const std::string& destination,
                             mode_t mask) {
  WriteFile(dir / "a.dat", fixture::File({kWarden}));
  WriteFile(dir / "b.dat", fixture::File({kKestrel}));
  const mode_t previous = umask(mask);
  auto result = RunTool({.args = {"a.dat", "b.dat", destination}, .directory = dir.path()});
  umask(previous);
  return result;
}

TEST(Targets, ANewFileGetsItsModeFromTheUmask) {
  const struct {
    mode_t mask;
    unsigned mode;
  } cases[] = {{0, 0666}, {002, 0664}, {022, 0644}, {027, 0640}, {077, 0600}, {0277, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.mask));
    // A umask that takes the owner's own write away leaves a user but root
    // unable to set up the case.
    if (geteuid() != 0 && (c.mask & 0200) != 0) {
      std::printf("[ skipped  ] umask %o: only root writes past it\n", c.mask);
      continue;
    }
    ScratchDir dir;
    ASSERT_EQ(MergeInto(dir, "new.dat", c.mask).status, 0);
    EXPECT_EQ(ModeOf(dir / "new.dat"), c.mode);
    EXPECT_EQ(ReadFile(dir / "new.dat"), fixture::File({kWarden, kKestrel}));
  }
}

TEST(Targets, ANameAsLongAsTheFileSystemAllowsIsWritten) {
  // The temporary's name is longer than the target's; it must still fit.
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing" : "new");
    ScratchDir dir;
    const std::string name = std::string(251, 'q') + ".dat";
    if (exists) WriteFile(dir / name, "old");
    const auto result = MergeInto(dir, name, 022);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadFile(dir / name), fixture::File({kWarden, kKestrel}));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", name}));
  }
}

TEST(Targets, AnExistingFileKeepsItsModeWhateverTheUmask) {
  for (unsigned mode : {0600u, 0604u, 0640u, 0444u, 0755u, 04755u, 02750u}) {
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", umask " + std::to_string(mask));
      // A file its owner may not write is refused to all but root: a
      // write-protected record file stays protected. A set-id bit the
      // kernel clears for a user is kept by root alone.
      if (geteuid() != 0 && ((mode & 0200) == 0 || (mode & 06000) != 0)) {
        std::printf("[ skipped  ] mode %o: only root keeps it so\n", mode);
        continue;
      }
      ScratchDir dir;
      WriteFile(dir / "kept.dat", "old");
      ASSERT_EQ(chmod((dir / "kept.dat").c_str(), mode), 0);
      ASSERT_EQ(MergeInto(dir, "kept.dat", mask).status, 0);
      EXPECT_EQ(ModeOf(dir / "kept.dat"), mode);
      EXPECT_EQ(ReadFile(dir / "kept.dat"), fixture::File({kWarden, kKestrel}));
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "kept.dat"}));
    }
  }
}

TEST(Targets, AnExistingFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const struct {
    uid_t uid;
    gid_t gid;
    unsigned mode;
  } cases[] = {{12345, 23456, 0640}, {12345, 23456, 06755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Printf("%u:%u, mode %o", c.uid, c.gid, c.mode));
    ScratchDir dir;
    WriteFile(dir / "kept.dat", "old");
    ASSERT_EQ(chown((dir / "kept.dat").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod((dir / "kept.dat").c_str(), c.mode), 0);
    ASSERT_EQ(MergeInto(dir, "kept.dat", 022).status, 0);
    struct stat info = {};
    ASSERT_EQ(stat((dir / "kept.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.uid);
    EXPECT_EQ(info.st_gid, c.gid);
    // A change of owner clears the set-id bits: they must still be there.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadFile(dir / "kept.dat"), fixture::File({kWarden, kKestrel}));
  }
}

TEST(Targets, ALinkStaysALinkAndTheFileItNamesIsReplaced) {
  const std::string merged = fixture::File({kWarden, kKestrel});
  const struct {
    const char* what;
    // Links to make, in order: path -> target text ("@" stands for the
    // scratch folder, for absolute links).
    std::vector<std::pair<std::string, std::string>> links;
    std::string destination;   // as typed
    std::string replaced;      // the file that gets the new bytes
    bool existed;              // the replaced file existed before
  } cases[] = {
      {"relative", {{"link.dat", "real.dat"}}, "link.dat", "real.dat", true},
      {"absolute", {{"link.dat", "@/real.dat"}}, "link.dat", "real.dat", true},
      {"chain of three", {{"l1.dat", "l2.dat"}, {"l2.dat", "l3.dat"}, {"l3.dat", "real.dat"}},
       "l1.dat", "real.dat", true},
      {"into another folder", {{"link.dat", "sub/real.dat"}}, "link.dat", "sub/real.dat", true},
      {"from another folder, relative to it", {{"sub/link.dat", "../real.dat"}},
       "sub/link.dat", "real.dat", true},
      {"dangling: the named file is created", {{"link.dat", "sub/new.dat"}}, "link.dat",
       "sub/new.dat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "real.dat", "old");
    WriteFile(dir / "sub/real.dat", "old");
    ASSERT_EQ(chmod((dir / c.replaced).c_str(), 0640) == 0, c.existed);
    for (auto [path, target] : c.links) {
      if (target[0] == '@') target = dir.path() + target.substr(1);
      ASSERT_EQ(symlink(target.c_str(), (dir / path).c_str()), 0);
    }
    ASSERT_EQ(MergeInto(dir, c.destination, 022).status, 0);
    EXPECT_EQ(ReadFile(dir / c.replaced), merged);
    EXPECT_EQ(ModeOf(dir / c.replaced), c.existed ? 0640u : 0644u);
    for (auto [path, target] : c.links) {
      if (target[0] == '@') target = dir.path() + target.substr(1);
      char text[4096] = {};
      EXPECT_EQ(readlink((dir / path).c_str(), text, sizeof text - 1),
                static_cast<ssize_t>(target.size()))
          << path << " is no longer the same link";
      EXPECT_EQ(text, target);
    }
    // Whichever file was not replaced keeps its bytes; no temporary is left
    // in either folder.
    for (const char* other : {"real.dat", "sub/real.dat"}) {
      if (c.replaced != other) {
        EXPECT_EQ(ReadFile(dir / other), "old") << other;
      }
    }
    std::vector<std::string> top = {"a.dat", "b.dat", "real.dat", "sub"};
    std::vector<std::string> sub = {"real.dat"};
    for (const auto& [path, target] : c.links)
      (path.rfind("sub/", 0) == 0 ? sub : top).push_back(path.substr(path.rfind('/') + 1));
    if (!c.existed) sub.push_back("new.dat");
    std::sort(top.begin(), top.end());
    std::sort(sub.begin(), sub.end());
    EXPECT_EQ(dir.List(), top);
    EXPECT_EQ(testing::ListFolder(dir / "sub"), sub);
  }
}

TEST(Targets, ALoopOfLinksIsRefusedAndNothingIsWritten) {
  ScratchDir dir;
  ASSERT_EQ(symlink("l2.dat", (dir / "l1.dat").c_str()), 0);
  ASSERT_EQ(symlink("l1.dat", (dir / "l2.dat").c_str()), 0);
  const auto result = MergeInto(dir, "l1.dat", 022);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "l1.dat: Too many levels of symbolic links\n");
  EXPECT_EQ(result.out.find("Merged"), std::string::npos);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "l1.dat", "l2.dat"}));
}

TEST(Targets, AChainOfFortyLinksIsFollowedAndOneOfFortyOneRefused) {
  // As many links as the kernel follows in one path, and one more.
  const struct {
    int links;
    bool followed;
  } cases[] = {{40, true}, {41, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.links).append(" links"));
    ScratchDir dir;
    WriteFile(dir / "real.dat", "old");
    // l1.dat -> l2.dat -> ... -> real.dat. Built with append: g++ 12 at -O3
    // warns falsely about a literal plus a temporary string.
    const auto link = [](int k) { return std::string("l").append(std::to_string(k)) + ".dat"; };
    for (int k = 1; k <= c.links; ++k) {
      const std::string target = k == c.links ? "real.dat" : link(k + 1);
      ASSERT_EQ(symlink(target.c_str(), (dir / link(k)).c_str()), 0);
    }
    const auto result = MergeInto(dir, "l1.dat", 022);
    if (c.followed) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(ReadFile(dir / "real.dat"), fixture::File({kWarden, kKestrel}));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "l1.dat: Too many levels of symbolic links\n");
      EXPECT_EQ(ReadFile(dir / "real.dat"), "old");
    }
    // The links, the sources and the file they name; no temporary.
    EXPECT_EQ(dir.List().size(), static_cast<std::size_t>(c.links) + 3);
  }
}

// A clean-up with nothing to erase would write the file's own bytes back:
// it leaves the file as it is, inode and modification time included, and
// prints what it always printed. A file with something to erase is replaced.
// A run whose output is its target's own bytes leaves the target as it is:
// same inode, same modification time. A merge knows so only when its first
// source is the destination and wholly valid, and nothing is added to it;
// a second source longer than one read may add its record late.
TEST(Targets, AFileThatWouldGetItsOwnBytesIsLeftAsItIs) {
  // Past the limit of the merge, and longer than one read.
  const std::vector<Quelm> full = Roster("R", 400);
  // More records than one read takes, all of them refused but the last.
  std::vector<Quelm> long_second(400, kWarden);
  std::vector<Quelm> long_second_adding = long_second;
  long_second_adding.back() = kKestrel;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<Quelm> first;
    std::vector<Quelm> second;
    std::vector<Quelm> after;
    bool untouched;
  } cases[] = {
      {"clean-up, all valid", {"a.dat"}, {kWarden, kLancer}, {}, {kWarden, kLancer}, true},
      {"clean-up, one invalid", {"a.dat"}, {kWarden, kBroken}, {}, {kWarden}, false},
      {"merge adding nothing", {"a.dat", "b.dat", "a.dat"}, {kWarden, kLancer},
       {kWarden, kBroken, kTitan}, {kWarden, kLancer}, true},
      {"merge adding a record", {"a.dat", "b.dat", "a.dat"}, {kWarden, kLancer},
       {kWarden, kKestrel}, {kWarden, kLancer, kKestrel}, false},
      {"merge over a first source with an invalid record", {"a.dat", "b.dat", "a.dat"},
       {kWarden, kBroken}, {kWarden}, {kWarden}, false},
      {"merge of a full first source", {"a.dat", "b.dat", "a.dat"}, full, {kKestrel}, full, true},
      {"merge adding nothing from a long second source", {"a.dat", "b.dat", "a.dat"},
       {kWarden, kLancer}, long_second, {kWarden, kLancer}, true},
      {"merge adding from the end of a long second source", {"a.dat", "b.dat", "a.dat"},
       {kWarden, kLancer}, long_second_adding, {kWarden, kLancer, kKestrel}, false},
      {"merge into the second source", {"a.dat", "b.dat", "b.dat"}, {kWarden},
       {kWarden}, {kWarden}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string target = dir / c.args.back();
    WriteFile(dir / "a.dat", fixture::File(c.first));
    if (!c.second.empty()) WriteFile(dir / "b.dat", fixture::File(c.second));
    // An old time, which a rewrite could not keep by chance.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    struct stat before = {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    const auto result = RunTool({.args = c.args, .directory = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadFile(target), fixture::File(c.after));
    struct stat after = {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.untouched);
    EXPECT_EQ(after.st_mtim.tv_sec == before.st_mtim.tv_sec, c.untouched);
    EXPECT_EQ(dir.List().size(), c.second.empty() ? 1u : 2u) << "no temporary may be left";
  }
}

TEST(Targets, ACharacterDeviceIsWrittenNeverReplaced) {
  ScratchDir dir;
  // A null device of our own, in the scratch folder: the real one is never
  // touched.
  if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "mknod is not permitted here (" << std::strerror(errno) << ")";
  const auto result = MergeInto(dir, "null", 022);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  struct stat info = {};
  ASSERT_EQ(lstat((dir / "null").c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(info.st_rdev, makedev(1, 3));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "null"}));
}

TEST(Targets, AHardLinkedTargetIsReplacedAndItsOtherNameKeepsTheOldBytes) {
  ScratchDir dir;
  WriteFile(dir / "d.dat", "old");
  ASSERT_EQ(link((dir / "d.dat").c_str(), (dir / "other.dat").c_str()), 0);
  ASSERT_EQ(MergeInto(dir, "d.dat", 022).status, 0);
  EXPECT_EQ(ReadFile(dir / "d.dat"), fixture::File({kWarden, kKestrel}));
  EXPECT_EQ(ReadFile(dir / "other.dat"), "old");
}

}  // namespace
}  // namespace quelmix
