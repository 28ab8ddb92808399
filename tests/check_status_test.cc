// SPDX-License-Identifier: MIT
// What a check answers by its status, run through the built tool: --check
// makes a check wherever it stands among the options, and a check over many
// files exits with the worst of their answers, bytes that would be cut
// counting as records that would be dropped.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

const std::string kDirty = fixture::File({kWarden, kBroken});
const std::string kClean = fixture::File({kLancer});
// Whole valid records, then the start of one more.
const std::string kCut = fixture::File({kKestrel, kTitan}) + std::string(100, 'x');

// Every option that may come before --check leaves it a check: the file
// that a run would clean keeps its bytes, no backup or temporary appears,
// and the status is the check's (1: a record would be dropped).
TEST(CheckStatus, ACheckAfterAnyOtherOptionIsStillACheck) {
  const std::vector<std::vector<std::string>> before = {
      {"-q"},        {"--quiet"},           {"-b"},      {"--backup=numbered"},
      {"-S", ".old"}, {"--suffix=.old"},    {"--salvage"}, {"--clean"},
      {"-q", "-b"},
  };
  for (const auto& options : before) {
    std::string what;
    for (const auto& word : options) what += word + " ";
    SCOPED_TRACE(what + "--check d.dat");
    ScratchDir dir;
    WriteFile(dir / "d.dat", kDirty);
    std::vector<std::string> args = options;
    args.push_back("--check");
    args.push_back("d.dat");
    const auto result = RunTool({.args = args, .directory = dir.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadFile(dir / "d.dat"), kDirty);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"d.dat"});
  }
}

// A check of many files exits with the worst answer of any of them, in
// whatever order they come: 2 (a run would fail) over 1 (records would be
// dropped, or bytes cut) over 0.
TEST(CheckStatus, ACheckOfManyFilesExitsWithTheWorstAnswer) {
  const struct {
    const char* what;
    const char* mode;
    std::vector<std::pair<std::string, std::string>> files;  // in the order named
    int status;
  } cases[] = {
      {"fails, then drops", "--clean", {{"f.dat", "short"}, {"d.dat", kDirty}}, 2},
      {"drops, then fails", "--clean", {{"d.dat", kDirty}, {"f.dat", "short"}}, 2},
      {"fails, then keeps all", "--clean", {{"f.dat", "short"}, {"c.dat", kClean}}, 2},
      {"keeps all, then drops", "--clean", {{"c.dat", kClean}, {"d.dat", kDirty}}, 1},
      {"keeps all", "--clean", {{"c.dat", kClean}, {"e.dat", kClean}}, 0},
      {"a cut tail, cleaned", "--clean", {{"t.dat", kCut}}, 2},
      {"only bytes would be cut", "--salvage", {{"t.dat", kCut}}, 1},
      {"bytes cut, then keeps all", "--salvage", {{"t.dat", kCut}, {"c.dat", kClean}}, 1},
      {"keeps all, salvaged", "--salvage", {{"c.dat", kClean}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::vector<std::string> args = {"--check", c.mode};
    std::vector<std::string> names;
    for (const auto& [name, bytes] : c.files) {
      WriteFile(dir / name, bytes);
      args.push_back(name);
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const auto result = RunTool({.args = args, .directory = dir.path()});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(ReadFile(dir / name), bytes) << name;
    EXPECT_EQ(dir.List(), names);
  }
}

}  // namespace
}  // namespace quelmix
