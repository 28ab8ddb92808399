// SPDX-License-Identifier: MIT
// The run's promise over random command lines: whatever a hurried user or a
// glob puts on the command line, no record of a named file is lost unless a
// line said it was dropped, and a check that says 0 foretells a run that
// loses none. Bounded in count and in time: a slow build (the sanitizers,
// an emulator) runs the same rounds, fewer of them. The fuzzer explores
// further (its inputs that start with 0xC1).

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_check.h"

namespace quelmix {
namespace {

TEST(CommandLines, NoRecordOfANamedFileIsLostUnsaid) {
  // A check that would miss the records of a merge's destination shows in
  // about one round of 8000.
  constexpr int kRounds = 40000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::mt19937 random(20261215);
  std::vector<std::uint8_t> input(48);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < until; ++round) {
    for (std::uint8_t& byte : input) byte = static_cast<std::uint8_t>(random());
    const std::string broken = fuzz::CheckCommandLine(input.data(), input.size());
    ASSERT_EQ(broken, "") << "round " << round;
  }
}

}  // namespace
}  // namespace quelmix
