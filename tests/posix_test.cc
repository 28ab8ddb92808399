// SPDX-License-Identifier: MIT
// What only a POSIX host can show: real kernel limits (a full device, a
// file-size limit, a file system too small for the temporary, a closed or
// full standard output).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_system.h"
#include "fixture.h"
#include "quelmix/records.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

// The output goes out in pieces, several per call: a non-blocking pipe whose
// reader takes a little at a time makes calls end inside a piece, and more
// pieces than one call can carry make the writer start a new call between
// two of them.
TEST(KernelLimits, PiecesWrittenToASlowReaderArriveWholeAndInOrder) {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, size
  for (std::size_t k = 0; k < 3000; ++k) {
    const std::size_t size = k % 7 == 0 ? 0 : (k * 131) % 900 + 1;
    spans.push_back({bytes.size(), size});
    for (std::size_t b = 0; b < size; ++b) bytes.push_back(static_cast<char>(k + b));
  }
  std::vector<Piece> pieces;
  for (const auto& [offset, size] : spans)
    pieces.push_back({reinterpret_cast<const unsigned char*>(bytes.data()) + offset, size});
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
      usleep(20);
    }
  });
  const FileHandle file = ends[1];
  EXPECT_EQ(RealFileSystem().Write(file, pieces.data(), pieces.size()), 0);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes) << "the bytes arrived changed or out of order";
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

// Runs the tool as `options` say in `dir`, which holds a.dat with `old` and
// d.dat with "old".
testing::ToolResult RunOnOldFiles(const ScratchDir& dir, const std::string& old,
                                 testing::RunOptions options) {
  WriteFile(dir / "a.dat", old);
  WriteFile(dir / "d.dat", "old");
  options.directory = dir.path();
  return RunTool(options);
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
    const auto result = RunOnOldFiles(dir, old, {.args = c.args, .file_size_limit = kRecordSize});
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
    EXPECT_EQ(testing::ListFolder(small), c.listed) << "no temporary may be left";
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
    int status = 1;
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
      // A check that cannot print what it found has failed, not found.
      {"check, full device", {"--check", "a.dat"}, "/dev/full", false,
       "standard output: No space left on device\n", 2},
      {"check, closed", {"--check", "a.dat", "a.dat", "d.dat"}, "", true,
       "standard output: Bad file descriptor\n", 2},
      {"listing, full device", {"--list", "a.dat"}, "/dev/full", false,
       "standard output: No space left on device\n"},
      // Help and version check nothing, whatever comes before them.
      {"help after --check, full device", {"--check", "--help"}, "/dev/full", false,
       "standard output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto result = RunOnOldFiles(
        dir, old,
        {.args = c.args, .stdout_path = c.stdout_path, .close_stdout = c.close_stdout});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(ReadFile(dir / "a.dat"), old);
    EXPECT_EQ(ReadFile(dir / "d.dat"), "old");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "d.dat"}));
  }
}

TEST(KernelLimits, UsageOnAFullConsoleIsStillAFailure) {
  const auto result = RunTool({.args = {}, .stdout_path = "/dev/full"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "quelmix: no file name; a run takes 1 (clean-up) or 3 (merge)\n"
            "Try 'quelmix --help' for more information.\n"
            "standard output: No space left on device\n");
}

}  // namespace
}  // namespace quelmix
