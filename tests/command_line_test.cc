// SPDX-License-Identifier: MIT
// The run's promises over random command lines: whatever a hurried user or a
// glob puts on the command line, no record of a named file is lost unless a
// line said it was dropped, and a check that says 0 foretells a run that
// loses none; and a power cut after any change the run makes leaves every
// named file old or new, the old bytes in it or in its backup, and a run
// that has ended leaves its new state for good. Bounded in count and in
// time: a slow build (the sanitizers, an emulator) runs the same rounds,
// fewer of them. The fuzzer explores further (its inputs that start with
// 0xC1 and 0xC2).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line_check.h"

namespace quelmix {
namespace {

// Runs `check` on random inputs drawn from `seed`, at most `rounds` of them
// and for at most `seconds`; fails the test at the first that breaks.
void CheckRandomRounds(std::string (*check)(const std::uint8_t*, std::size_t), int rounds,
                       int seconds, unsigned seed) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::mt19937 random(seed);
  std::vector<std::uint8_t> input(48);
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < until; ++round) {
    for (std::uint8_t& byte : input) byte = static_cast<std::uint8_t>(random());
    const std::string broken = check(input.data(), input.size());
    ASSERT_EQ(broken, "") << "round " << round;
  }
}

TEST(CommandLines, NoRecordOfANamedFileIsLostUnsaid) {
  // A check that would miss the records of a merge's destination shows in
  // about one round of 8000.
  CheckRandomRounds(fuzz::CheckCommandLine, 40000, 20, 20261215);
}

TEST(PowerCuts, EveryNamedFileIsOldOrNewAndTheEndIsDurable) {
  CheckRandomRounds(fuzz::CheckPowerCut, 5000, 10, 20270104);
}

}  // namespace
}  // namespace quelmix
