// SPDX-License-Identifier: MIT
// What the kernel allows, the tool allows; what it refuses, the tool
// refuses, its check as its run: sticky folders and the file-size limit,
// as the kernel applies them to the user running the tool. A rule the tool
// checks before writing, tested only on refusals, could drift into
// refusing legitimate work. Each row is set up twice: once for the kernel
// itself, asked by the very calls a replacement makes (the target opened,
// a new file written in the folder and renamed over the target) by a
// process that is the user of the row, and once for the built tool, run as
// that user. The kernel's guards of shared folders stay as the machine has
// them: no row needs them, and none is changed.

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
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

using testing::AsNobody;
using testing::kCannotPrepare;
using testing::kNobody;
using testing::kNoGroup;

constexpr uid_t kRoot = 0;
constexpr uid_t kDaemon = 1;  // another unprivileged user

// Who runs: root with every capability, root without one, or nobody.
struct Who {
  uid_t uid = kRoot;
  int without = -1;  // a capability root lacks, or -1
};

// Makes the calling child process `who`, for a call of its own as for the
// program it starts; ends the child with kCannotPrepare where that is not
// permitted here.
void Become(const Who& who) {
  if (who.uid == kNobody) testing::BecomeNobody();
  if (who.without < 0) return;
  // Out of the bounding set, root's programs never get it back; out of the
  // sets of this process, its own calls go without it now.
  if (prctl(PR_CAPBSET_DROP, who.without, 0, 0, 0) != 0) _exit(kCannotPrepare);
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) _exit(kCannotPrepare);
  const unsigned bit = 1u << (who.without % 32);
  data[who.without / 32].effective &= ~bit;
  data[who.without / 32].permitted &= ~bit;
  data[who.without / 32].inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) _exit(kCannotPrepare);
}

// A file-size limit whose hard limit is none: only the soft one applies.
void LimitFileSize(std::optional<std::uint64_t> soft) {
  if (!soft) return;
  const rlimit limit = {*soft, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kCannotPrepare);
}

enum class Target { kNone, kFile };

struct Row {
  const char* what;
  Who who;
  unsigned folder_mode = 0755;  // of "shared", where the target is
  uid_t folder_owner = kRoot;
  Target target = Target::kNone;
  uid_t target_owner = kRoot;
  std::optional<std::uint64_t> soft_limit;  // on the file size
  bool cleanup = false;  // the target is a record file cleaned; else a merge's destination
  bool allowed = false;  // what the kernel does on this machine
  // The kernel refuses only at the rename (its sticky rule): the check
  // cannot ask without renaming, so that refusal is the run's alone.
  bool at_rename = false;
};

const std::string kFirst = fixture::File({kWarden, kBroken});
const std::string kSecond = fixture::File({kLancer});
const std::string kMerged = fixture::File({kWarden, kLancer});
// Cleaned, it keeps two records: as many bytes as the merge writes.
const std::string kToClean = fixture::File({kWarden, kBroken, kLancer});

// The files of a row in `dir`: the sources, the folder "shared" and the
// target "shared/out.dat" in it, and the file a link there leads to.
void MakeRow(const ScratchDir& dir, const Row& row) {
  // Open to everyone: nobody reads the sources and may make files here.
  ASSERT_EQ(chmod(dir.path().c_str(), row.who.uid == kNobody ? 0777 : 0755), 0);
  WriteFile(dir / "a.dat", kFirst);
  WriteFile(dir / "b.dat", kSecond);
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared.c_str(), row.folder_owner, row.folder_owner == kRoot ? 0 : kNoGroup), 0);
  ASSERT_EQ(chmod(shared.c_str(), row.folder_mode), 0);
  const std::string out = shared + "/out.dat";
  switch (row.target) {
    case Target::kNone:
      return;
    case Target::kFile:
      WriteFile(out, row.cleanup ? kToClean : "planted");
      ASSERT_EQ(chmod(out.c_str(), 0666), 0);
      break;
  }
  ASSERT_EQ(lchown(out.c_str(), row.target_owner, row.target_owner), 0);
}

// The kernel's own answer, asked in a child that is the row's user: 0 when
// every call the replacement needs is allowed, else the first refusal's
// error; kCannotPrepare (as an error) when the row cannot be had here.
int KernelAnswer(const ScratchDir& dir, const Row& row) {
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    const std::string shared = dir / "shared";
    Become(row.who);
    LimitFileSize(row.soft_limit);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const std::string path = shared + "/out.dat";
    if (row.target != Target::kNone) {
      // The target opened to create, as a shell's '>' opens it, and as the
      // guard for shared folders judges.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0666);
      if (fd < 0) _exit(errno);
      close(fd);
    }
    // A new file beside it, as large as the output, renamed over it.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const std::string fresh = folder + ".probe";
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) _exit(errno);
    const std::string bytes(kMerged.size(), 'x');
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(errno);
    close(fd);
    if (rename(fresh.c_str(), path.c_str()) != 0) _exit(errno);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KernelAllows, TheToolAllowsWhatTheKernelAllowsAndRefusesWhatItRefuses) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give folders and files to other users";
  const AsNobody nobody;
  const Who root;
  const Who as_nobody = {.uid = kNobody};
  const Row rows[] = {
      // In a sticky folder, the folder's owner may replace anyone's file;
      // others only their own, unless they may act as any file's owner.
      {.what = "nobody replaces another user's file in its own sticky folder",
       .who = as_nobody,
       .folder_mode = 01755,
       .folder_owner = kNobody,
       .target = Target::kFile,
       .target_owner = kDaemon,
       .allowed = true},
      {.what = "nobody does not in root's sticky folder",
       .who = as_nobody,
       .folder_mode = 01777,
       .folder_owner = kRoot,
       .target = Target::kFile,
       .target_owner = kDaemon,
       .allowed = false},
      {.what = "root replaces another user's file in a third's sticky folder",
       .who = root,
       .folder_mode = 01755,
       .folder_owner = kNobody,
       .target = Target::kFile,
       .target_owner = kDaemon,
       .allowed = true},
      {.what = "root without CAP_FOWNER does not",
       .who = {.uid = kRoot, .without = CAP_FOWNER},
       .folder_mode = 01755,
       .folder_owner = kNobody,
       .target = Target::kFile,
       .target_owner = kDaemon,
       .allowed = false,
       .at_rename = true},
      {.what = "root without CAP_CHOWN still does",
       .who = {.uid = kRoot, .without = CAP_CHOWN},
       .folder_mode = 01755,
       .folder_owner = kNobody,
       .target = Target::kFile,
       .target_owner = kDaemon,
       .allowed = true},
      // The soft file-size limit applies, and an output exactly as large
      // as it is written; a clean-up writes only the records it keeps.
      {.what = "an output exactly as large as the soft limit",
       .who = root,
       .soft_limit = kMerged.size(),
       .allowed = true},
      {.what = "an output one byte larger than the soft limit",
       .who = root,
       .soft_limit = kMerged.size() - 1,
       .allowed = false},
      {.what = "a clean-up whose kept records fit the limit, not its source",
       .who = root,
       .target = Target::kFile,
       .soft_limit = kMerged.size(),
       .cleanup = true,
       .allowed = true},
      {.what = "a clean-up whose kept records do not fit",
       .who = root,
       .target = Target::kFile,
       .soft_limit = kMerged.size() - 1,
       .cleanup = true,
       .allowed = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.who.uid == kNobody && !nobody.possible()) continue;
    ScratchDir kernel_dir;
    MakeRow(kernel_dir, row);
    const int kernel = KernelAnswer(kernel_dir, row);
    if (kernel == kCannotPrepare) continue;  // not to be had here
    EXPECT_EQ(kernel == 0, row.allowed) << "the kernel here: " << std::strerror(kernel);

    ScratchDir dir;
    MakeRow(dir, row);
    const auto in_child = [&] {
      Become(row.who);
      LimitFileSize(row.soft_limit);
    };
    const std::vector<std::string> args =
        row.cleanup ? std::vector<std::string>{"shared/out.dat"}
                    : std::vector<std::string>{"a.dat", "b.dat", "shared/out.dat"};
    std::vector<std::string> check_args = {"--check"};
    check_args.insert(check_args.end(), args.begin(), args.end());
    const auto check = RunTool(
        {.args = check_args, .program = nobody.tool(), .directory = dir.path(), .in_child = in_child});
    const auto run = RunTool(
        {.args = args, .program = nobody.tool(), .directory = dir.path(), .in_child = in_child});
    if (check.status == kCannotPrepare || run.status == kCannotPrepare) continue;
    const std::string written = dir / "shared/out.dat";
    if (kernel == 0) {
      EXPECT_EQ(check.status, 1) << check.err;  // a record is dropped
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ReadFile(written), kMerged);
    } else {
      EXPECT_EQ(check.status, row.at_rename ? 1 : 2) << check.out;
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_NE(run.err, "");
      if (!row.at_rename) {
        EXPECT_EQ(check.err, run.err);
      }
      if (row.target == Target::kFile) {
        EXPECT_EQ(ReadFile(written), row.cleanup ? kToClean : "planted");
      }
    }
  }
}

}  // namespace
}  // namespace quelmix
