// SPDX-License-Identifier: MIT
// The run's promise against power loss, over random command lines: the
// power cut after any change the run makes leaves every named file old or
// new, the old bytes in it or in its backup, and a run that has ended
// leaves its new state for good. Bounded in count and in time, as the
// command-line property is; the fuzzer explores further (its inputs that
// start with 0xC2).

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_check.h"

namespace quelmix {
namespace {

TEST(PowerCuts, EveryNamedFileIsOldOrNewAndTheEndIsDurable) {
  constexpr int kRounds = 5000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::mt19937 random(20270104);
  std::vector<std::uint8_t> input(48);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < until; ++round) {
    for (std::uint8_t& byte : input) byte = static_cast<std::uint8_t>(random());
    const std::string broken = fuzz::CheckPowerCut(input.data(), input.size());
    ASSERT_EQ(broken, "") << "round " << round;
  }
}

}  // namespace
}  // namespace quelmix
