// SPDX-License-Identifier: MIT
// The JSON listing byte for byte, where a reader that decodes it would take
// two spellings for one: controls a terminal would act on are escaped,
// DEL and the C1 controls as the C0 ones, and a name that is not UTF-8 is
// the JSON null, not a string that reads "null".

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

TEST(JsonListing, ControlsAreEscapedAndANameThatIsNotUtf8IsNull) {
  const struct {
    const char* what;
    std::string name;
    std::string json;  // the name's field as listed, up to its hex field
  } cases[] = {
      {"DEL", "a\x7f" "b", "\"name\":\"a\\u007fb\",\"name_hex\":\"617f62\""},
      {"C1 controls: CSI, NEL, APC", "\xc2\x9b" "c\xc2\x85\xc2\x9f",
       "\"name\":\"\\u009bc\\u0085\\u009f\",\"name_hex\":\"c29b63c285c29f\""},
      {"C0 controls", "\x1b[2J\t", "\"name\":\"\\u001b[2J\\u0009\",\"name_hex\":\"1b5b324a09\""},
      {"the last code points kept as they are", "~\xc2\xa0",
       "\"name\":\"~\xc2\xa0\",\"name_hex\":\"7ec2a0\""},
      {"not UTF-8", "bad\xc3(", "\"name\":null,\"name_hex\":\"626164c328\""},
      {"the word null, a string", "null", "\"name\":\"null\",\"name_hex\":\"6e756c6c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "a.dat", fixture::File({{.name = c.name, .chassis = 6, .weight = 42.5f}}));
    const auto listed = RunTool({.args = {"--list", "--json", "a.dat"}, .directory = dir.path()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("{\"file\":\"a.dat\",\"file_hex\":\"612e646174\",\"index\":0," +
                                   c.json + ",\"chassis\":6,",
                               0),
              0u)
        << listed.out;
  }
}

// Under --json, -q keeps the summary objects a script reads, check or not,
// and leaves out the record objects.
TEST(JsonRun, QuietKeepsTheSummaryObjectsOfARunAndOfACheck) {
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "a check" : "a run");
    ScratchDir dir;
    WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken}));
    std::vector<std::string> args = {"-q", "--json", "a.dat"};
    if (check) args.insert(args.begin(), "--check");
    const auto result = RunTool({.args = args, .directory = dir.path()});
    EXPECT_EQ(result.status, 1 - (check ? 0 : 1)) << result.err;
    EXPECT_EQ(result.out.find("\"verdict\""), std::string::npos) << result.out;
    ASSERT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_NE(result.out.find("\"erased\":1"), std::string::npos) << result.out;
  }
}

#ifndef _WIN32  // file names are bytes on POSIX only
TEST(JsonListing, AFileNameThatIsNotUtf8IsNull) {
  ScratchDir dir;
  WriteFile(dir / "r\xff.dat", fixture::File({kWarden}));
  const auto listed = RunTool({.args = {"--list", "--json", "r\xff.dat"}, .directory = dir.path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("{\"file\":null,\"file_hex\":\"72ff2e646174\",\"index\":0,", 0), 0u)
      << listed.out;
}
#endif

}  // namespace
}  // namespace quelmix
