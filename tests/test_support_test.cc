// SPDX-License-Identifier: MIT
// The helpers that keep the suite itself from hanging.

#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace quelmix {
namespace {

// A run that hangs is ended at its limit, and its test fails saying so,
// instead of holding up every test after it. The tool hangs for real here:
// listing a FIFO that nobody opens for writing waits for a writer.
TEST(TestSupport, ARunThatOutlivesItsLimitIsKilledAndFailsTheTest) {
  testing::ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "nobody-writes").c_str(), 0600), 0);
  testing::ToolResult result;
  EXPECT_NONFATAL_FAILURE(result = testing::RunTool({.args = {"--list", "nobody-writes"},
                                                     .directory = dir.path(),
                                                     .time_limit_seconds = 1}),
                          "did not end within 1 s");
  EXPECT_EQ(result.signal, SIGKILL);
}

}  // namespace
}  // namespace quelmix
