// SPDX-License-Identifier: MIT
// How names and file names are shown: on a terminal without the bytes of
// their controls, and in a listing with every invisible character spelled
// out, by the character data of the Unicode standard.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "display.h"
#include "messages.h"
#include "test_support.h"

namespace quelmix {
namespace {

// Each byte of a C0 or C1 control or of DEL becomes '?', one for one; every
// other byte stays, those of valid UTF-8 sequences included.
TEST(Terminal, EachByteOfAControlIsShownAsAQuestionMark) {
  const struct {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"printable ASCII", "Warden 7-B ~", "Warden 7-B ~"},
      {"C0: zero byte, tab, line feed, escape, unit separator",
       std::string("a\0\t\n\x1b\x1f" "b", 7), "a?????b"},
      {"DEL", "a\x7f", "a?"},
      {"an escape sequence", "\x1b]0;title\x07\x1b[2J", "?]0;title??[2J"},
      {"C1 as UTF-8: the first, CSI, OSC, ST, the last", "\xc2\x80\xc2\x9b\xc2\x9d\xc2\x9c\xc2\x9f",
       "??????????"},
      {"no-break space, the first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"lone bytes 0x80, 0x9B, 0x9F", "a\x80\x9b\x9f" "b", "a???b"},
      {"lone bytes 0xA0 to 0xFF, and leads without their sequence", "\xa0\xc3\xe2\xff",
       "\xa0\xc3\xe2\xff"},
      {"valid sequences whose later bytes are 0x80 to 0x9F",
       "\xe2\x80\x8b\xe2\x82\xac\xf0\x9f\x98\x80\xd9\x9b",
       "\xe2\x80\x8b\xe2\x82\xac\xf0\x9f\x98\x80\xd9\x9b"},
      {"a sequence cut short leaves its later bytes lone", "\xe2\x9b", "\xe2?"},
      {"a C1 lead cut short", "a\xc2", "a\xc2"},
      {"overlong forms are no valid sequence", "\xc0\x9b\xe0\x80\x9b", "\xc0?\xe0??"},
      {"a surrogate is no valid sequence", "\xed\xa0\x80", "\xed\xa0?"},
  };
  for (const auto& c : cases) {
    std::string shown = c.bytes;
    MaskControls(shown);
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

// A failure's lines name a file as the stream each line goes to shows it:
// standard output and standard error are each judged for themselves.
TEST(Terminal, AFailureNamesItsFileAsEachStreamShowsIt) {
  const std::string raw = "x\x1b]0;T\x07\xc2\x9b.dat";
  const std::string masked = "x?]0;T???.dat";
  const auto failure = [&](Step step, int error, std::uint64_t number = 0,
                           std::string left_behind = "") {
    Failure value;
    value.step = step;
    value.path = raw;
    value.error = error;
    value.number = number;
    value.left_behind = std::move(left_behind);
    return value;
  };
  const std::string missing = std::string(": ") + std::strerror(ENOENT) + "\n";
  const std::string is_error = ": Is also the standard error; nothing written\n";
  const std::string left = ": Temporary file left behind; remove it by hand\n";
  const struct {
    const char* what;
    Failure failure;
    messages::Terminals terminals;
    std::string standard_error;
    std::string standard_output;
  } cases[] = {
      {"into files", failure(Step::kOpenSource, ENOENT), {}, raw + missing, ""},
      {"standard error on a terminal", failure(Step::kOpenSource, ENOENT),
       {.standard_error = true}, masked + missing, ""},
      {"standard output on a terminal", failure(Step::kOpenSource, ENOENT),
       {.standard_output = true}, raw + missing, ""},
      {"a line for each stream, standard error on a terminal",
       failure(Step::kReadSource, kErrorShortRead, 2), {.standard_error = true},
       masked + ": Unexpected end of file\n", "Could not read 2 quelms from " + raw + " !\n"},
      {"a line for each stream, standard output on a terminal",
       failure(Step::kReadSource, kErrorShortRead, 2), {.standard_output = true},
       raw + ": Unexpected end of file\n", "Could not read 2 quelms from " + masked + " !\n"},
      {"a line told on standard output, which is a terminal",
       failure(Step::kPrepareOutput, kErrorIsStandardError), {.standard_output = true}, "",
       masked + is_error},
      {"a line told on standard output, standard error on a terminal",
       failure(Step::kPrepareOutput, kErrorIsStandardError), {.standard_error = true}, "",
       raw + is_error},
      {"a temporary left behind, on a terminal",
       failure(Step::kWriteOutput, EIO, 0, "." + raw + ".quelmix-1"), {.standard_error = true},
       masked + ": " + std::strerror(EIO) + "\n." + masked + ".quelmix-1" + left, ""},
      {"a temporary left behind, into a file",
       failure(Step::kWriteOutput, EIO, 0, "." + raw + ".quelmix-1"), {.standard_output = true},
       raw + ": " + std::strerror(EIO) + "\n." + raw + ".quelmix-1" + left, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const messages::FailureLines lines = messages::Describe(c.failure, c.terminals);
    EXPECT_EQ(lines.standard_error, c.standard_error);
    EXPECT_EQ(lines.standard_output, c.standard_output);
  }
}

// Characters that show nothing, or end a line in many viewers, would make
// one name look like another: a listing spells each out as its code point.
// Letters of every script, marks and symbols are shown as they are.
TEST(Listing, InvisibleCharactersAreShownAsTheirCodePoints) {
  const struct {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"zero width space", "War\u200bden", "War\\u{200b}den"},
      {"zero width non-joiner and joiner", "a\u200c\u200d", "a\\u{200c}\\u{200d}"},
      {"soft hyphen", "War\u00adden", "War\\u{00ad}den"},
      {"byte order mark", "\ufeffWarden", "\\u{feff}Warden"},
      {"word joiner to invisible plus", "\u2060\u2061\u2062\u2063\u2064",
       "\\u{2060}\\u{2061}\\u{2062}\\u{2063}\\u{2064}"},
      {"bidi embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"bidi isolates", "\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"left-to-right and right-to-left marks, Arabic letter mark", "\u200e\u200f\u061c",
       "\\u{200e}\\u{200f}\\u{061c}"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\u{2028}b\\u{2029}"},
      {"Mongolian vowel separator", "\u180e", "\\u{180e}"},
      {"default-ignorable letters and marks: Hangul filler, grapheme joiner",
       "\u3164\u034f", "\\u{3164}\\u{034f}"},
      {"variation selector", "\u2764\ufe0f", "\u2764\\u{fe0f}"},
      {"unassigned default-ignorable", "\xe2\x81\xa5", "\\u{2065}"},
      {"beyond the first plane: musical format, tag", "\U0001d173\U000e0001\U000e0041",
       "\\u{1d173}\\u{e0001}\\u{e0041}"},
      {"a backslash before them stays apart", "\\u{200b}\u200b", "\\\\u{200b}\\u{200b}"},
      {"neighbours that are visible: hair space, hyphenation point, per mille",
       "\u200a\u2027\u2030\u205f\u2070\u00ac\u00ae", "\u200a\u2027\u2030\u205f\u2070\u00ac\u00ae"},
      {"Cyrillic and Greek letters that look like Latin ones", "W\u0430rden \u039f",
       "W\u0430rden \u039f"},
      {"Arabic, Hebrew, Devanagari with its marks, Han, Hangul, Thai",
       "\u0642\u0644\u0645 \u05e9\u05dc\u05d5\u05dd \u0926\u0947\u0935 \u6f22\u5b57 \ud55c \u0e01",
       "\u0642\u0644\u0645 \u05e9\u05dc\u05d5\u05dd \u0926\u0947\u0935 \u6f22\u5b57 \ud55c \u0e01"},
      {"combining accent, emoji", "e\u0301\U0001f600", "e\u0301\U0001f600"},
  };
  for (const auto& c : cases) EXPECT_EQ(Listed(c.bytes), c.shown) << c.what;
}

// The table of invisible code points is made from the Unicode Character
// Database by a script, never by hand: where the database is installed, the
// committed table is what the script makes of it.
TEST(Listing, TheTableOfInvisibleCodePointsIsTheDatabasesOwn) {
#ifdef _WIN32
  GTEST_SKIP() << "the table is made on a Debian host";
#else
  if (testing::ToolIsEmulated()) GTEST_SKIP() << "the build host checks it";
  if (!std::filesystem::exists("/usr/share/unicode/DerivedCoreProperties.txt") ||
      !std::filesystem::exists("/usr/share/unicode/UnicodeData.txt"))
    GTEST_SKIP() << "no Unicode Character Database here (Debian: unicode-data)";
  const std::string source = QUELMIX_SOURCE_DIR;
  testing::ScratchDir dir;
  const std::string made = dir / "made.cc";
  const std::string command =
      "bash '" + source + "/scripts/gen_invisible_code_points.sh' > '" + made + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto committed = testing::ReadFile(source + "/src/invisible_code_points.cc");
  ASSERT_TRUE(committed);
  EXPECT_EQ(testing::ReadFile(made), *committed)
      << "src/invisible_code_points.cc is not what the script makes of the installed data";
#endif
}

}  // namespace
}  // namespace quelmix
