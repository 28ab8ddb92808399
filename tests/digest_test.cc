// SPDX-License-Identifier: MIT
// The digest that compares a source's second read with its first: the
// function it is (SipHash-2-4, pinned by the published test vectors), a key
// drawn afresh by every run, and the bytes of a record it covers, changed
// by another process while the built tool is held between the two reads.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.h"
#include "fixture.h"
#include "quelmix/records.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

// The reference implementation's vectors: key bytes 00..0f, message bytes
// 00 01 02 ... of the given length, the digest read as a little-endian
// word. The tool digests whole words, so the lengths are multiples of 8.
TEST(Digest, IsSipHash24ByItsPublishedVectors) {
  const struct {
    int length;
    std::uint64_t digest;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull},  {8, 0x93f5f5799a932462ull},  {16, 0x3f2acc7f57c29bdbull},
      {24, 0xb8ad50c6f649af94ull}, {32, 0x7127512f72f27cceull}, {56, 0xb78dbfaf3a8d83bdull},
  };
  const DigestKey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Digest digest(key);
    for (int word = 0; word < c.length / 8; ++word) {
      std::uint64_t value = 0;
      for (int k = 7; k >= 0; --k) value = (value << 8) | static_cast<std::uint64_t>(word * 8 + k);
      digest.Add(value);
    }
    EXPECT_EQ(digest.Value(), c.digest);
  }
}

#ifndef _WIN32
// The key of a run is drawn when the run first needs it: two processes that
// each draw one get different keys, and neither is all zero (a key every
// run shares would let a file be made to keep its digest while it changes).
TEST(Digest, EachRunDrawsItsOwnKey) {
  std::vector<DigestKey> keys;
  for (int run = 0; run < 2; ++run) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const DigestKey& key = RunKey();
      const bool written = write(ends[1], &key, sizeof key) == sizeof key;
      _exit(written ? 0 : 1);
    }
    close(ends[1]);
    DigestKey key;
    EXPECT_EQ(read(ends[0], &key, sizeof key), static_cast<ssize_t>(sizeof key));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    keys.push_back(key);
  }
  for (const DigestKey& key : keys) EXPECT_FALSE(key.first == 0 && key.second == 0);
  EXPECT_FALSE(keys[0].first == keys[1].first && keys[0].second == keys[1].second);
}

// Another process changes one record of the first source in place after
// the loading read it and before the copy pass reads it again. The tool is
// held in the pass by a standard output nobody reads yet, and cannot watch
// the file for writers (it is open for writing from the start), so the
// digest alone can tell: the run stops at that read, says the source could
// not be read, and writes no destination. A slip that leaves the changed
// bytes out of the digest lets the pass write the changed record.
TEST(Digest, AChangeBetweenTheTwoReadsToAnyByteAVerdictReadsFailsTheRun) {
  const int kCount = 8000;  // the report of the first records fills the pipe
  std::vector<Quelm> quelms = Roster("q", kCount - 1);
  quelms.push_back({.name = "Commander-Sixteen-XY", .chassis = 5, .weight = 30.0f,
                    .cost = 700, .fill = 9});
  const std::string old_bytes = fixture::File(quelms);
  const std::size_t last = static_cast<std::size_t>(kCount - 1) * kRecordSize;
  const struct {
    const char* what;
    std::size_t byte;  // of the last record
    char value;
  } cases[] = {
      {"the name's ninth byte", 8, 'x'},
      {"the name's fourteenth byte", 13, 'x'},
      {"the cost", kCostOffset, 0x55},
      {"the cost's last byte", kCostOffset + 3, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(old_bytes[last + c.byte], c.value);
    ScratchDir dir;
    WriteFile(dir / "a.dat", old_bytes);
    WriteFile(dir / "b.dat", fixture::File({kKestrel}));
    // Open for writing before the tool starts: the system grants it no
    // watch, and the change below opens nothing.
    const int writer = open((dir / "a.dat").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = testing::StartTool({"a.dat", "b.dat", "d.dat"}, dir.path(), report[1],
                                           testing::StandardErrorTo(dir / "err"));
    close(report[1]);
    // The temporary exists once the loading is done and the pass begins.
    ASSERT_TRUE(testing::TemporaryAppears(dir.path(), "d.dat", 30));
    ASSERT_EQ(pwrite(writer, &c.value, 1, static_cast<off_t>(last + c.byte)), 1);
    close(writer);
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    const int status = testing::WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_NE(out.find("Could not read 8000 quelms from a.dat !\n"), std::string::npos);
    EXPECT_EQ(out.find("Commander-Sixteen"), std::string::npos) << "the changed record was reported";
    EXPECT_EQ(ReadFile(dir / "err"),
              "a.dat: Changed by another process during the run; not replaced\n");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "err"}));
  }
}
#endif

}  // namespace
}  // namespace quelmix
