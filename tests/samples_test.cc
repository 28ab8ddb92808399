// SPDX-License-Identifier: MIT
// The shipped sample files: made by the generator from their descriptions,
// and merged with exactly the session the README shows.

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_support.h"

namespace quelmix {
namespace {

using testing::ReadFile;
using testing::ScratchDir;

// Runs the sample generator and the merge tool as separate processes and checks what they leave
// behind. The generator writes into a scratch folder, where each file named by the fixture is
// compared byte for byte with its shipped copy. The merge works on copies of the shipped files,
// and its console text, exit status and output file are all checked. Each test has its own folder,
// so neither depends on the other having run.
TEST(Samples, GeneratorReproducesTheShippedFiles) {
  ScratchDir dir;
  ASSERT_EQ(testing::RunTool({.args = {dir.path()}, .program = QUELMIX_MAKE_SAMPLES_PATH}).status, 0);
  for (const auto& sample : fixture::Samples()) {
    SCOPED_TRACE(sample.file_name);
    const auto made = ReadFile(dir / sample.file_name);
    // ReadFile gives nullopt for a missing file and two nullopts compare equal, so without this
    // check a sample absent on both sides would pass.
    ASSERT_TRUE(made);
    EXPECT_EQ(made, ReadFile(std::string(QUELMIX_EXAMPLES_DIR) + "/" + sample.file_name));
  }
}

TEST(Samples, MergeShowsEveryVerdict) {
  ScratchDir dir;
  const std::string examples = QUELMIX_EXAMPLES_DIR;
  testing::WriteFile(dir / "first.dat", *ReadFile(examples + "/first.dat"));
  testing::WriteFile(dir / "second.dat", *ReadFile(examples + "/second.dat"));
  const auto result =
      testing::RunTool({.args = {"first.dat", "second.dat", "merged.dat"}, .directory = dir.path()});
  // Scrap in second.dat is a duplicate name although first.dat's own Scrap was refused: the name
  // of a refused slot still counts.
  EXPECT_EQ(result.out, testing::ConsoleText(
            "first.dat  consists of 6 quelms\n"
            "second.dat consists of 7 quelms\n"
            "first.dat  : Warden          -> quelm written\n"
            "first.dat  : Scrap           -> invalid slot !\n"
            "first.dat  : Lancer          -> quelm written\n"
            "first.dat  : Ghost           -> invalid slot !\n"
            "first.dat  : Bulwark Sentine -> quelm written\n"
            "first.dat  : Wisp            -> invalid slot !\n"
            "second.dat : Warden          -> duplicate quelm\n"
            "second.dat : Lancer          -> duplicate name\n"
            "second.dat : Scrap           -> duplicate name\n"
            "second.dat : Titan           -> is assault, should be light !\n"
            "second.dat : Nomad           -> invalid slot !\n"
            "second.dat : Kestrel         -> quelm added\n"
            "second.dat : Pathfinder      -> quelm added\n"
            "Merged first.dat [6 slots] with second.dat [7 slots]\n"
            "=> merged.dat [5 quelms]\n"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const auto& first = fixture::Samples()[0].quelms;
  const auto& second = fixture::Samples()[1].quelms;
  // Slots 0, 2 and 4 of first.dat, then 5 and 6 of second.dat, make the 5 quelms of the summary,
  // in source order.
  EXPECT_EQ(ReadFile(dir / "merged.dat"),
            fixture::File({first[0], first[2], first[4], second[5], second[6]}));
}

}  // namespace
}  // namespace quelmix
