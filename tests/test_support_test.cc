// SPDX-License-Identifier: MIT
// The helpers that keep the suite itself from hanging.

#include <csignal>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace quelmix {
namespace {

// A run that hangs is ended at its limit, and its test fails saying so,
// instead of holding up every test after it.
TEST(TestSupport, ARunThatOutlivesItsLimitIsKilledAndFailsTheTest) {
  testing::ToolResult result;
  EXPECT_NONFATAL_FAILURE(result = testing::RunTool({.args = {"30"},
                                                     .program = "/bin/sleep",
                                                     .time_limit_seconds = 1}),
                          "did not end within 1 s");
  EXPECT_EQ(result.signal, SIGKILL);
}

}  // namespace
}  // namespace quelmix
