// SPDX-License-Identifier: MIT
// The fuzzer's seed corpus, replayed through the same checks the fuzzer
// makes: every seed must keep every property, under the default compiler
// too, so that the corpus and the checks never rot between fuzzing runs.

#include <filesystem>

#include <gtest/gtest.h>

#include "command_line_check.h"
#include "test_support.h"

namespace quelmix {
namespace {

TEST(FuzzCorpus, EverySeedKeepsEveryProperty) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUELMIX_FUZZ_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    const auto bytes = testing::ReadFile(entry.path().string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(fuzz::CheckInput(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                  bytes->size()),
              "");
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace quelmix
