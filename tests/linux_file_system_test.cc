// SPDX-License-Identifier: MIT
// The host's file-system adapter against the real kernel: which errors a run
// may pass over and which it must report; and the order of the calls that
// makes a completed replacement survive a crash.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure.h"
#include "faulty_file_system.h"
#include "fixture.h"
#include "quelms.h"
#include "report.h"
#include "run.h"
#include "test_support.h"

namespace quelmix {
namespace {

using testing::FaultyFileSystem;
using testing::ScratchDir;
using testing::WriteFile;

// What `call` returns in a child process without privilege: root becomes
// the user nobody there. nullopt where that is not permitted.
std::optional<int> Unprivileged(const std::function<int()>& call) {
  int results[2];
  if (pipe(results) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    if (geteuid() == 0) testing::BecomeNobody();
    const int result = call();
    _exit(write(results[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(results[1]);
  int result = 0;
  const bool got = read(results[0], &result, sizeof result) == sizeof result;
  close(results[0]);
  testing::WaitForChild(child);
  if (!got) return std::nullopt;
  return result;
}

TEST(LinuxFileSystem, PassesOverWhatCannotBeKeptAndReportsWhatFailed) {
  FileSystem& file_system = RealFileSystem();
  ScratchDir dir;
  WriteFile(dir / "a.dat", "old");
  const int file = open((dir / "a.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  FileHandle proc = -1;
  ASSERT_EQ(file_system.OpenFolder("/proc/", &proc), 0);
  const OpenFile proc_folder(file_system, proc);
  FileHandle folder = -1;
  ASSERT_EQ(file_system.OpenFolder(dir.path() + "/", &folder), 0);
  const OpenFile scratch_folder(file_system, folder);
  const struct {
    const char* what;
    bool unprivileged;  // made by a user other than root
    std::function<int()> call;
    int error;
  } cases[] = {
      // The replacement keeps what it may of the owner; the run goes on.
      // What could not be kept cuts the mode: the group's bits to those of
      // all others, and both set-id bits.
      {"an owner that may not be given away", true,
       [&] {
         char name[] = "/tmp/quelmix-owner-XXXXXX";
         const int own = mkstemp(name);
         if (own < 0) return -2;
         unlink(name);
         FileInfo of;
         of.uid = 1;
         of.gid = 1;
         of.mode = 06774;
         const int error = file_system.KeepOwnerAndMode(own, of, own);
         struct stat st = {};
         const bool cut = fstat(own, &st) == 0 && (st.st_mode & 07777) == 0744;
         close(own);
         return error == 0 && cut ? 0 : -1;
       },
       0},
      // The rename stands whether or not its folder can be synced.
      {"a folder of /proc, which cannot be synced", false, [&] { return file_system.Sync(proc); },
       0},
      {"a sync of a pipe", false, [&] { return file_system.Sync(pipe_fds[1]); }, EINVAL},
      {"a rename of a missing file", false,
       [&] { return file_system.Rename(folder, "missing.dat", "a.dat", RenameHow::kReplace); },
       ENOENT},
      {"a close of no open descriptor", false, [&] { return file_system.Close(-1); }, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<int> error = c.unprivileged ? Unprivileged(c.call) : c.call();
    if (!error) {
      std::printf("[ skipped  ] %s: no user to become here\n", c.what);
      continue;
    }
    EXPECT_EQ(*error, c.error) << std::strerror(*error);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(file);
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__s390x__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_S390X;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Makes every copy_file_range of this process return -`error` without
// running (0 for `error` 0: a copy that stops before it starts), as a
// kernel or a file system without the copy answers. 0, or why it cannot.
int AnswerCopiesWith(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : errno;
}

// A range of one file copied after the bytes already written to another:
// by the kernel, and through the process where the kernel answers that it
// cannot copy between them, or copies nothing. The filter that gives those
// answers holds in a child process only.
TEST(LinuxFileSystem, CopiesARangeInTheKernelOrThroughTheProcess) {
  if (kAuditArch == 0 || testing::ToolIsEmulated())
    GTEST_SKIP() << "no system-call filter for this processor here";
  ScratchDir dir;
  // Over a megabyte, no multiple of any chunk, each byte told by where it lies.
  std::string source;
  for (std::size_t k = 0; k < (std::size_t{1} << 20) + 4321; ++k)
    source.push_back(static_cast<char>(k * 131 + k / 251));
  WriteFile(dir / "from.dat", source);
  const std::uint64_t offset = 7;
  const struct {
    const char* what;
    bool filtered;
    int answer;  // what the filtered copy_file_range answers
    std::uint64_t size;
    int error;  // what CopyRange returns
  } cases[] = {
      {"the kernel copies", false, 0, source.size() - offset, 0},
      {"another file system", true, EXDEV, source.size() - offset, 0},
      {"a file system that does not copy", true, EINVAL, source.size() - offset, 0},
      {"a copy not supported", true, EOPNOTSUPP, source.size() - offset, 0},
      {"a kernel without the call", true, ENOSYS, source.size() - offset, 0},
      {"a copy that stops at once", true, 0, source.size() - offset, 0},
      {"an I/O error is no cue to read instead", true, EIO, source.size() - offset, EIO},
      {"the kernel: a source that ends before", false, 0, source.size(), kErrorShortRead},
      {"read instead: a source that ends before", true, EXDEV, source.size(), kErrorShortRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string to = dir / "to.dat";
    WriteFile(to, "head");
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(results[0]);
      int result = c.filtered ? AnswerCopiesWith(c.answer) : 0;
      if (result != 0) {
        result = -1000 - result;  // the filter itself failed
      } else {
        const int from = open((dir / "from.dat").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
        if (from < 0 || out < 0 || lseek(out, 0, SEEK_END) != 4) _exit(2);
        result = RealFileSystem().CopyRange(from, offset, c.size, out);
      }
      _exit(write(results[1], &result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(results[1]);
    int result = 0;
    const bool got = read(results[0], &result, sizeof result) == sizeof result;
    close(results[0]);
    ASSERT_EQ(testing::WaitForChild(child), 0);
    ASSERT_TRUE(got);
    if (result <= -1000)
      GTEST_SKIP() << "no system-call filter here: " << std::strerror(-1000 - result);
    EXPECT_EQ(result, c.error) << std::strerror(result);
    if (c.error == 0) {
      EXPECT_EQ(testing::Difference(testing::ReadFile(to), "head" + source.substr(offset)), "");
    }
  }
}

TEST(Durability, AReplacementIsSyncedBeforeItsRenameAndItsFolderAfter) {
  const struct {
    const char* what;
    std::vector<std::string> args;  // in the scratch folder
  } cases[] = {
      {"clean-up", {"a.dat"}},
      {"merge into a new file", {"a.dat", "b.dat", "d.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // The clean-up copies the record before the one it erases, then writes
    // the one after it.
    WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken, kLancer}));
    WriteFile(dir / "b.dat", fixture::File({kKestrel}));
    FaultyFileSystem file_system;
    testing::StringSink sink;
    Report report(sink);
    Failure failure;
    std::vector<std::string> arguments;
    for (const std::string& argument : c.args) arguments.push_back(dir / argument);
    ASSERT_EQ(quelmix::Run(file_system, report, arguments, &failure).ending, Ending::kDone);
    // Failing each call a run makes shows nothing of a call it leaves out:
    // the order of the calls is what keeps a crash from losing the file.
    const std::vector<std::string>& log = file_system.log();
    const auto first = [&](const char* operation) {
      return std::find(log.begin(), log.end(), operation) - log.begin();
    };
    const auto last = [&](const char* operation) {
      return log.rend() - std::find(log.rbegin(), log.rend(), operation) - 1;
    };
    ASSERT_EQ(std::count(log.begin(), log.end(), "Rename"), 1);
    // Renamed before its bytes are on disk, the file could come back empty
    // after a crash; its name is on disk only once the folder is synced.
    EXPECT_LT(std::max(last("Write"), last("CopyRange")), last("Sync"));
    EXPECT_LT(last("Sync"), first("Rename"));
    EXPECT_LT(first("Rename"), last("SyncDirectory"));
  }
}

}  // namespace
}  // namespace quelmix
