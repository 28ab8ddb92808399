// SPDX-License-Identifier: MIT
// The run's promise over random command lines: whatever a hurried user or a
// glob puts on the command line, no record of a named file is lost unless a
// line said it was dropped, and a check that says 0 foretells a run that
// loses none. Bounded in count; the fuzzer explores further (its inputs that
// start with 0xC1).

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_check.h"

namespace quelmix {
namespace {

TEST(CommandLines, NoRecordOfANamedFileIsLostUnsaid) {
  std::mt19937 random(20261215);
  std::vector<std::uint8_t> input(48);
  for (int round = 0; round < 5000; ++round) {
    for (std::uint8_t& byte : input) byte = static_cast<std::uint8_t>(random());
    const std::string broken = fuzz::CheckCommandLine(input.data(), input.size());
    ASSERT_EQ(broken, "") << "round " << round;
  }
}

}  // namespace
}  // namespace quelmix
