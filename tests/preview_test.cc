// SPDX-License-Identifier: MIT
// Looking before writing: --check prints what the real run prints and
// changes nothing; --list shows what files hold, each name told apart from
// every other.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "display.h"
#include "fixture.h"
#include "messages.h"
#include "quelms.h"
#include "run.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

// Every file in `dir`, with its bytes; a folder as "<folder>".
std::map<std::string, std::string> Snapshot(const ScratchDir& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : dir.List())
    files[name] = ReadFile(dir / name).value_or("<folder>");
  return files;
}

// The check first, then the real run on the same files: the check leaves
// every file as it was, prints what the real run then prints, and says by
// its status whether every record is kept (0), some are not (1), or the run
// fails (2), which the real run reports with 1.
TEST(Check, PrintsWhatTheRunWouldAndChangesNothing) {
  const std::vector<Quelm> eighty_nine = Roster("R", 89);
  const std::string clean = fixture::File({kWarden, kLancer});
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"clean-up with nothing to erase", {{"a.dat", clean}}, {"a.dat"}, 0},
      {"clean-up erasing", {{"a.dat", fixture::File({kWarden, kBroken})}}, {"a.dat"}, 1},
      {"merge keeping every record",
       {{"a.dat", fixture::File({kWarden})}, {"b.dat", fixture::File({kKestrel, kLancer})}},
       {"a.dat", "b.dat", "d.dat"},
       0},
      {"merge over an existing file",
       {{"a.dat", clean}, {"b.dat", fixture::File({kKestrel})}, {"d.dat", "old"}},
       {"a.dat", "b.dat", "d.dat"},
       0},
      {"merge refusing by name, class and validity",
       {{"a.dat", fixture::File({kWarden, kBroken})},
        {"b.dat", fixture::File({kWarden, kTitan, kFeather, kKestrel})}},
       {"a.dat", "b.dat", "d.dat"},
       1},
      {"merge at the limit",
       {{"a.dat", fixture::File(eighty_nine)}, {"b.dat", fixture::File({kKestrel, kLancer})}},
       {"a.dat", "b.dat", "d.dat"},
       1},
      {"merge over an all-valid first source adding nothing",
       {{"a.dat", clean}, {"b.dat", fixture::File({kWarden})}},
       {"a.dat", "b.dat", "a.dat"},
       1},
      {"missing source", {}, {"a.dat"}, 2},
      {"not a record file", {{"a.dat", "abc"}}, {"a.dat"}, 2},
      {"second source missing", {{"a.dat", clean}}, {"a.dat", "b.dat", "d.dat"}, 2},
      {"destination is a folder", {{"a.dat", clean}}, {"a.dat", "a.dat", "folder"}, 2},
      {"destination in a missing folder",
       {{"a.dat", clean}},
       {"a.dat", "a.dat", "missing/d.dat"},
       2},
      {"destination below a file", {{"a.dat", clean}}, {"a.dat", "a.dat", "a.dat/d.dat"}, 2},
      {"empty destination", {{"a.dat", clean}}, {"a.dat", "a.dat", ""}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::filesystem::create_directory(dir / "folder");
    for (const auto& [name, bytes] : c.files) WriteFile(dir / name, bytes);
    const auto before = Snapshot(dir);
    std::vector<std::string> check_args = {"--check"};
    check_args.insert(check_args.end(), c.args.begin(), c.args.end());
    const auto check = RunTool({.args = check_args, .directory = dir.path()});
    EXPECT_EQ(check.status, c.status) << check.err;
    EXPECT_EQ(Snapshot(dir), before) << "a check changes nothing";
    const auto run = RunTool({.args = c.args, .directory = dir.path()});
    EXPECT_EQ(check.out, run.out);
    EXPECT_EQ(check.err, run.err);
    EXPECT_EQ(run.status, c.status == 2 ? 1 : 0);
  }
}

// A console that takes every line until the last line of a clean-up.
class FailingAtTheEnd final : public ConsoleSink {
 public:
  int Write(std::string_view text) override {
    return text.find(" cleaned, ") == std::string_view::npos ? 0 : ENOSPC;
  }
};

// A console that fails on the last lines of a check, after the passes,
// fails the check: its finding was never seen.
TEST(Check, AConsoleFailingOnItsLastLinesFailsIt) {
  ScratchDir dir;
  WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken}));
  const testing::WorkingDirectory in(dir.path());
  FailingAtTheEnd sink;
  Report report(sink);
  Failure failure;
  EXPECT_EQ(quelmix::Run(RealFileSystem(), report, {"--check", "a.dat"}, &failure),
            (RunResult{.ending = Ending::kFailed, .check = true}));
  EXPECT_EQ(failure.step, Step::kWriteConsole);
  EXPECT_EQ(failure.error, ENOSPC);
}

// Names as a listing shows them: one field, on one line, and no two names
// that differ alike.
TEST(Listing, TextOfEveryByteClass) {
  const struct {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"printable ASCII", "Warden 7-B", "Warden 7-B"},
      {"backslash", "a\\x41", "a\\\\x41"},
      {"tab, line feed, escape, delete", "\t\n\x1b\x7f", "\\x09\\x0a\\x1b\\x7f"},
      {"two-byte UTF-8", "K\xC3\xA4" "fer", "K\xC3\xA4" "fer"},
      {"three-byte UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"C1 control in UTF-8", "\xC2\x9B" "2J", "\\xc2\\x9b" "2J"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut short", "a\xE2\x82", "a\\xe2\\x82"},
      {"lone continuation and 0xFF", "\x80\xFF", "\\x80\\xff"},
      // Four-byte UTF-8 is text only when each of its bytes is right: a lead
      // F0 with a second byte below 90 spells a code point that three bytes
      // hold, and a third or fourth byte that is no continuation byte ends
      // the sequence there.
      {"overlong: U+FFFF in four bytes", "a\xF0\x8F\xBF\xBF", "a\\xf0\\x8f\\xbf\\xbf"},
      {"overlong: U+0041 in four bytes", "b\xF0\x80\x81\x81", "b\\xf0\\x80\\x81\\x81"},
      {"the lowest four-byte code point", "c\xF0\x90\x80\x80", "c\xF0\x90\x80\x80"},
      {"a third byte that continues nothing", "d\xF0\x9F\x41\x80", "d\\xf0\\x9fA\\x80"},
      {"a fourth byte that continues nothing", "e\xF0\x9F\x98\x41", "e\\xf0\\x9f\\x98A"},
      {"a third byte of a three-byte one", "f\xE2\x82\x41", "f\\xe2\\x82A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Listed(c.bytes), c.shown) << c.what;
}

// A record's line: weights as the shortest text that reads back as the same
// float, the class only for a chassis that has one.
TEST(Listing, FieldsOfARecord) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    Quelm quelm;
    std::string line;
  } cases[] = {
      {kWarden, "f\t0\tWarden\t6\tlight\t42.5\t3100\tvalid\n"},
      {kBroken, "f\t0\tBroken\t0\t-\t30\t10\tinvalid\n"},
      {{.name = "A", .chassis = 1, .weight = 0.1f, .cost = 4294967295u},
       "f\t0\tA\t1\trecon\t0.1\t4294967295\tinvalid\n"},
      {{.name = "A", .chassis = 20, .weight = 3.4028235e38f},
       "f\t0\tA\t20\tassault\t3.4028235e+38\t0\tvalid\n"},
      {{.name = "A", .chassis = 21, .weight = 1e-45f}, "f\t0\tA\t21\t-\t1e-45\t0\tinvalid\n"},
      {{.name = "A", .chassis = 255, .weight = -0.0f}, "f\t0\tA\t255\t-\t-0\t0\tinvalid\n"},
      {{.name = "A", .chassis = 5, .weight = nan}, "f\t0\tA\t5\tlight\tnan\t0\tvalid\n"},
      {{.name = "A", .chassis = 5, .weight = -nan}, "f\t0\tA\t5\tlight\tnan\t0\tvalid\n"},
      {{.name = "A", .chassis = 5, .weight = inf}, "f\t0\tA\t5\tlight\tinf\t0\tvalid\n"},
      {{.name = "A", .chassis = 5, .weight = -inf}, "f\t0\tA\t5\tlight\t-inf\t0\tinvalid\n"},
      {{.name = std::string(21, 'N'), .chassis = 5, .weight = 10.0f},
       "f\t0\t" + std::string(21, 'N') + "\t5\tlight\t10\t0\tvalid\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    messages::ListLine(line, "f", 0, reinterpret_cast<const unsigned char*>(
                                         fixture::File({c.quelm}).data()));
    EXPECT_EQ(line, c.line);
  }
  // Every printed weight reads back as the float it came from.
  for (const float weight : {10.0f, 0.3f, 1.0f / 3.0f, 16777217.0f, 1.17549435e-38f, 7e-45f}) {
    std::string line;
    messages::ListLine(line, "f", 0, reinterpret_cast<const unsigned char*>(
                                         fixture::File({{.name = "A", .weight = weight}}).data()));
    const std::size_t start = line.find("\trecon\t") + 7;
    EXPECT_EQ(std::strtof(line.c_str() + start, nullptr), weight) << line;
  }
}

// Every file is listed, read once in whatever chunks; one that cannot be
// gets its loading failure on standard error, in its place, and the status
// says so. No file is changed.
TEST(Listing, FilesThatCannotBeListedAreReportedInTheirPlace) {
  ScratchDir dir;
  const std::string a = fixture::File({kWarden, kBroken});
  WriteFile(dir / "a.dat", a);
  WriteFile(dir / "bad.dat", "abc");
#ifdef _WIN32
  const std::string b = "b~c.dat";  // Windows takes no control byte in a name
  const std::string b_listed = b;
#else
  const std::string b = "b\tc.dat";
  const std::string b_listed = "b\\x09c.dat";
#endif
  WriteFile(dir / b, fixture::File({kKestrel}));
  const std::string header = "file\tindex\tname\tchassis\tclass\tweight\tcost\tvalidity\n";
  const std::string a_lines = "a.dat\t0\tWarden\t6\tlight\t42.5\t3100\tvalid\n"
                              "a.dat\t1\tBroken\t0\t-\t30\t10\tinvalid\n";
  const std::string b_lines = b_listed + "\t0\tKestrel\t5\tlight\t31\t2600\tvalid\n";
  const auto result =
      RunTool({.args = {"--list", "a.dat", "missing.dat", "bad.dat", b},
               .directory = dir.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, testing::ConsoleText(header + a_lines + b_lines));
  EXPECT_EQ(result.err,
            testing::ConsoleText(std::string("missing.dat: ") + std::strerror(ENOENT) + "\n" +
                                 "bad.dat is not a quelm datafile 3 !\n"));
  EXPECT_EQ(ReadFile(dir / "a.dat"), a);
  EXPECT_EQ(dir.List().size(), 3u);

  const auto all = RunTool({.args = {"--list", "a.dat", "a.dat"}, .directory = dir.path()});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, testing::ConsoleText(header + a_lines + a_lines));

  // In-process, in chunks of one and two records: the same lines, and the
  // failure lines between them in a combined log.
  const testing::WorkingDirectory in(dir.path());
  for (const std::size_t chunk : {kRecordSize, 2 * kRecordSize}) {
    testing::StringSink sink;
    Report report(sink, &sink);
    Failure failure;
    EXPECT_EQ(quelmix::Run(RealFileSystem(), report, {"--list", "a.dat", "bad.dat", "a.dat"},
                           &failure, chunk),
              RunResult{.ending = Ending::kSomeFailed});
    report.Flush();
    EXPECT_EQ(sink.text(),
              header + a_lines + "bad.dat is not a quelm datafile 3 !\n" + a_lines);
  }
}

// A console that fails in the middle of a listing ends it: no file after
// it is read, and the failure is the console's, not the file's.
#ifndef _WIN32
// An `in_child` step that gives the tool a pipe holding `bytes` as
// descriptor `number`, written by a process of its own.
std::function<void()> PipeAs(int number, std::string bytes) {
  return [number, bytes] {
    int ends[2];
    if (pipe(ends) != 0) _exit(testing::kCannotPrepare);
    if (fork() == 0) {
      close(ends[0]);
      const char* at = bytes.data();
      for (std::size_t left = bytes.size(); left > 0;) {
        const ssize_t n = write(ends[1], at, left);
        if (n <= 0) _exit(1);
        at += n;
        left -= static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    close(ends[1]);
    if (dup2(ends[0], number) != number) _exit(testing::kCannotPrepare);
  };
}

// Standard input ("-"), a pipe behind a descriptor and a FIFO are listed as
// their records come, each read once; a cut record at their end, or no
// byte at all, is said as a file of that size would have it said.
TEST(Listing, PipesAndStandardInputAreListedAsTheyCome) {
  const std::string two = fixture::File({kWarden, kLancer});
  const std::string lines = "\t0\tWarden\t6\tlight\t42.5\t3100\tvalid\n";
  const std::string second = "\t1\tLancer\t7\tlight\t55\t4200\tvalid\n";
  const std::string header = "file\tindex\tname\tchassis\tclass\tweight\tcost\tvalidity\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> in_child;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"standard input", {"--list", "-"}, PipeAs(0, two), header + "-" + lines + "-" + second,
       "", 0},
      {"a pipe behind a descriptor", {"--list", "/dev/fd/3"}, PipeAs(3, two),
       header + "/dev/fd/3" + lines + "/dev/fd/3" + second, "", 0},
      {"standard input cut short", {"--list", "-"}, PipeAs(0, two.substr(0, 1000)),
       header + "-" + lines, "- is not a quelm datafile 1000 !\n", 1},
      {"empty standard input", {"--list", "-"}, PipeAs(0, ""), header,
       "- is not a quelm datafile 0 !\n", 1},
      {"standard input in JSON", {"--list", "--json", "-"}, PipeAs(0, two.substr(0, 820)),
       "{\"file\":\"-\",\"file_hex\":\"2d\",\"index\":0,\"name\":\"Warden\",\"name_hex\":"
       "\"57617264656e\",\"chassis\":6,\"class\":\"light\",\"weight\":42.5,\"cost\":3100,"
       "\"valid\":true}\n",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = RunTool({.args = c.args, .in_child = c.in_child});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // A FIFO, its writer another process.
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open((dir / "p").c_str(), O_WRONLY);
    _exit(fd >= 0 && write(fd, two.data(), two.size()) == static_cast<ssize_t>(two.size()) ? 0 : 1);
  }
  const auto fifo = RunTool({.args = {"--list", "p"}, .directory = dir.path()});
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(fifo.out, header + "p" + lines + "p" + second);
}
#endif

#ifndef _WIN32
// A JSON listing is one object a line that jq reads; every name and file
// name comes back byte for byte from its hex field, and as a string where
// its bytes are valid UTF-8; weights are numbers, or null with their text
// ("nan", "inf", "-inf") in weight_text, so that jq can add them up.
TEST(Listing, JsonLinesGiveBackEveryByte) {
  if (std::system("jq --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  ScratchDir dir;
  const std::string file = "r\"\\\xff.dat";  // a quote, a backslash, no UTF-8
  const std::vector<Quelm> quelms = {
      {.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100},
      {.name = "a\"b\\c\td\x1b", .chassis = 0, .weight = -0.0f},
      {.name = "\xc3\xa9\xc2\x9b\xf0\x9f\x98\x80", .chassis = 21,
       .weight = std::numeric_limits<float>::quiet_NaN()},
      {.name = "bad\xc3(", .chassis = 20, .weight = std::numeric_limits<float>::infinity()},
      {.name = "neg", .chassis = 1, .weight = -std::numeric_limits<float>::infinity()},
      {.name = "tiny", .chassis = 1, .weight = std::numeric_limits<float>::denorm_min()},
  };
  WriteFile(dir / file, fixture::File(quelms));
  const auto listed = RunTool({.args = {"--list", "--json", file}, .directory = dir.path()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  WriteFile(dir / "listing.json", listed.out);
  // Each field of each line, as jq reads it, one line each.
  const std::string fields = dir / "fields";
  const std::string command =
      "jq -r '[.file_hex, (.file|tostring), .index, .name_hex, (.name|tostring), .chassis, "
      "(.class|tostring), (.weight|tostring), (.weight|type), (.weight_text|tostring), .cost, "
      ".valid] | @tsv' '" +
      (dir / "listing.json") + "' > '" + fields + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << listed.out;
  const auto hex = [](const std::string& bytes) {
    std::string text;
    for (const unsigned char byte : bytes) text += testing::Printf("%02x", byte);
    return text;
  };
  // index, name as jq gives it, chassis, class, weight, its JSON type,
  // weight_text, cost, valid
  const char* expected[] = {
      "Warden\t6\tlight\t42.5\tnumber\tnull\t3100\ttrue",
      "a\"b\\\\c\\td\x1b\t0\tnull\t-0\tnumber\tnull\t0\tfalse",
      "\xc3\xa9\xc2\x9b\xf0\x9f\x98\x80\t21\tnull\tnull\tnull\tnan\t0\tfalse",
      "null\t20\tassault\tnull\tnull\tinf\t0\ttrue",
      "neg\t1\trecon\tnull\tnull\t-inf\t0\tfalse",
      "tiny\t1\trecon\t1e-45\tnumber\tnull\t0\tfalse",
  };
  std::string want;
  for (std::size_t k = 0; k < quelms.size(); ++k)
    want += hex(file) + "\tnull\t" + std::to_string(k) + "\t" + hex(quelms[k].name) + "\t" +
            expected[k] + "\n";
  EXPECT_EQ(ReadFile(fields), want);
}
#endif

// A summary is a line a file: its records, valid and invalid ones, the valid
// ones of each weight class, and the records whose name an earlier one
// bears; a file that cannot be listed gets its failure in its place. The
// counts do not depend on the chunks the file is read in.
TEST(Listing, SummaryCountsEachFile) {
  ScratchDir dir;
  // Warden and the empty name twice; Broken and Feather (too light) invalid.
  WriteFile(dir / "a.dat", fixture::File({kWarden, kBroken, kTitan, kWarden, kFeather, kKestrel,
                                          kEmptySlot, kEmptySlot}));
  WriteFile(dir / "bad.dat", "abc");
  const std::string header =
      "file\trecords\tvalid\tinvalid\trecon\tlight\tmedium\theavy\tassault\tduplicate_names\n";
  const std::string a_line = "a.dat\t8\t4\t4\t0\t3\t0\t0\t1\t2\n";
  const auto result =
      RunTool({.args = {"--list", "--summary", "a.dat", "bad.dat", "a.dat"}, .directory = dir.path()});
  EXPECT_EQ(result.out, testing::ConsoleText(header + a_line + a_line));
  EXPECT_EQ(result.err, testing::ConsoleText("bad.dat is not a quelm datafile 3 !\n"));
  EXPECT_EQ(result.status, 1);

  const auto json =
      RunTool({.args = {"a.dat", "--summary", "--json", "--list"}, .directory = dir.path()});
  EXPECT_EQ(json.out, testing::ConsoleText(
                          "{\"file\":\"a.dat\",\"file_hex\":\"612e646174\",\"records\":8,"
                          "\"valid\":4,\"invalid\":4,\"recon\":0,\"light\":3,\"medium\":0,"
                          "\"heavy\":0,\"assault\":1,\"duplicate_names\":2}\n"));
  EXPECT_EQ(json.status, 0);

  const testing::WorkingDirectory in(dir.path());
  testing::StringSink sink;
  Report report(sink, &sink);
  Failure failure;
  EXPECT_EQ(quelmix::Run(RealFileSystem(), report, {"--list", "--summary", "a.dat"}, &failure,
                         kRecordSize),
            RunResult{.ending = Ending::kDone});
  report.Flush();
  EXPECT_EQ(sink.text(), header + a_line);

  // The samples: what is in them, without jq.
  const std::string examples = QUELMIX_EXAMPLES_DIR;
  const auto samples = RunTool(
      {.args = {"--list", "--summary", "first.dat", "second.dat"}, .directory = examples});
  EXPECT_EQ(samples.out, testing::ConsoleText(header +
                                              "first.dat\t6\t3\t3\t0\t3\t0\t0\t0\t0\n"
                                              "second.dat\t7\t6\t1\t0\t5\t0\t0\t1\t0\n"));
  EXPECT_EQ(samples.status, 0);
}

// A summary's duplicate names are those that a merge refuses as one name:
// the bytes of the field up to its first zero byte, all 21 where it holds
// none.
TEST(Listing, SummaryCountsNamesAsTheMergeComparesThem) {
  const struct {
    const char* what;
    fixture::Quelm first, second;
    bool one_name;
  } cases[] = {
      {"bytes after the zero byte do not count",
       {.name = "Warden", .name_tail = "abc"},
       {.name = "Warden", .name_tail = "xyz"},
       true},
      {"an empty name, with bytes after its zero byte",
       {.name = ""},
       {.name = "", .name_tail = "junk"},
       true},
      {"the 21st byte counts",
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       {.name = "ABCDEFGHIJKLMNOPQRSTV"},
       false},
      {"20 bytes and a zero, or 21 bytes",
       {.name = "ABCDEFGHIJKLMNOPQRST"},
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       false},
      {"the same 21 bytes",
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       true},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two valid light quelms of different costs: a same name is a duplicate
    // name to the merge, never a duplicate quelm.
    fixture::Quelm first = c.first, second = c.second;
    for (fixture::Quelm* quelm : {&first, &second}) {
      quelm->chassis = 5;
      quelm->weight = 30.0f;
    }
    first.cost = 1;
    second.cost = 2;
    WriteFile(dir / "both.dat", fixture::File({first, second}));
    WriteFile(dir / "first.dat", fixture::File({first}));
    WriteFile(dir / "second.dat", fixture::File({second}));

    const auto summary = RunTool(
        {.args = {"--list", "--summary", "both.dat"}, .directory = dir.path()});
    EXPECT_EQ(summary.out,
              testing::ConsoleText("file\trecords\tvalid\tinvalid\trecon\tlight\tmedium\theavy\t"
                                   "assault\tduplicate_names\n"
                                   "both.dat\t2\t2\t0\t0\t2\t0\t0\t0\t" +
                                   std::string(c.one_name ? "1" : "0") + "\n"));
    const auto merge = RunTool({.args = {"--check", "--json", "first.dat", "second.dat", "out.dat"},
                                .directory = dir.path()});
    EXPECT_NE(
        merge.out.find(c.one_name ? "\"verdict\":\"duplicate_name\"" : "\"verdict\":\"added\""),
        std::string::npos)
        << merge.out;
  }
}

#ifndef _WIN32
// What jq makes of `json`: `filter` applied to each object, compactly, one
// line each; "<jq failed>" when jq does not take it.
std::string Jq(const ScratchDir& dir, const std::string& json, const std::string& filter) {
  WriteFile(dir / "run.json", json);
  const std::string read = dir / "jq.out";
  const std::string command =
      "jq -c '" + filter + "' '" + (dir / "run.json") + "' > '" + read + "'";
  if (std::system(command.c_str()) != 0) return "<jq failed>";
  return ReadFile(read).value_or("");
}

// --json with a run or a check: JSON Lines on standard output, an object a
// record decision and one a run, which jq reads; failures on standard error.
// A check gives the same objects and writes nothing.
TEST(Json, RunsAndChecksReadBackThroughJq) {
  if (std::system("jq --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  ScratchDir dir;
  const std::string a = fixture::File({kWarden, kBroken});
  const std::string b = fixture::File({kWarden, kTitan, kKestrel});
  WriteFile(dir / "a.dat", a);
  WriteFile(dir / "b.dat", b);
  WriteFile(dir / "d.dat", "old bytes");
  const std::string records = "select(.type == \"record\") | [.file, .index, .name, .verdict, .reason]";
  const std::string summary = "select(.type == \"summary\") | del(.type)";
  const std::string decisions =
      "[\"a.dat\",0,\"Warden\",\"written\",null]\n"
      "[\"a.dat\",1,\"Broken\",\"invalid\",\"invalid slot\"]\n"
      "[\"b.dat\",0,\"Warden\",\"duplicate_quelm\",\"duplicate quelm\"]\n"
      "[\"b.dat\",1,\"Titan\",\"other_class\",\"is assault, should be light\"]\n"
      "[\"b.dat\",2,\"Kestrel\",\"added\",null]\n";
  const std::string counts =
      "{\"read\":5,\"written\":2,\"erased\":1,\"added\":1,\"refused\":2,\"cut\":0,"
      "\"file\":\"d.dat\",\"file_hex\":\"642e646174\",";

  const auto check = RunTool({.args = {"--json", "-n", "-b", "a.dat", "b.dat", "d.dat"},
                              .directory = dir.path()});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.dat", "b.dat", "d.dat"}));
  EXPECT_EQ(Jq(dir, check.out, records), decisions);
  // A check names the backup its run would make, as the run does.
  EXPECT_EQ(Jq(dir, check.out, summary),
            counts + "\"backup\":\"d.dat~\",\"backup_hex\":\"642e6461747e\"}\n");
  EXPECT_EQ(ReadFile(dir / "d.dat"), "old bytes");

  const auto run = RunTool({.args = {"a.dat", "b.dat", "d.dat", "--json", "-b"},
                            .directory = dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Jq(dir, run.out, records), decisions);
  EXPECT_EQ(Jq(dir, run.out, summary),
            counts + "\"backup\":\"d.dat~\",\"backup_hex\":\"642e6461747e\"}\n");
  EXPECT_EQ(ReadFile(dir / "d.dat"), fixture::File({kWarden, kKestrel}));
  EXPECT_EQ(ReadFile(dir / "d.dat~"), "old bytes");

  // The other two verdicts: a name the first source holds with another
  // cost, and the limit, which comes before every other test.
  Quelm other_warden = kWarden;
  other_warden.cost = 1;
  std::vector<Quelm> full(88, kLancer);
  full.push_back(kWarden);
  WriteFile(dir / "full.dat", fixture::File(full));
  WriteFile(dir / "late.dat", fixture::File({other_warden, kKestrel, kTitan}));
  const auto limit = RunTool(
      {.args = {"--json", "full.dat", "late.dat", "m.dat"}, .directory = dir.path()});
  EXPECT_EQ(limit.status, 0);
  EXPECT_EQ(limit.err, "");
  EXPECT_EQ(
      Jq(dir, limit.out, "select(.file == \"late.dat\") | [.index, .name, .verdict, .reason]"),
      "[0,\"Warden\",\"duplicate_name\",\"duplicate name\"]\n"
      "[1,\"Kestrel\",\"added\",null]\n"
      "[2,\"Titan\",\"over_limit\",\"90 quelms is maximum\"]\n");
  EXPECT_EQ(
      Jq(dir, limit.out, "select(.type == \"summary\") | [.read, .written, .added, .refused]"),
      "[92,90,1,2]\n");

  // Many clean-ups: a summary each, no totals line; a file that fails has
  // every line of its failure on standard error, standard output stays JSON.
  WriteFile(dir / "x.dat", a.substr(0, 1000));
  const auto clean = RunTool({.args = {"--clean", "--json", "-q", "a.dat", "x.dat", "a.dat"},
                              .directory = dir.path()});
  EXPECT_EQ(clean.status, 1);
  EXPECT_EQ(clean.err,
            "x.dat is not a quelm datafile 1000 !\na.dat: Named more than once; taken once\n");
  EXPECT_EQ(Jq(dir, clean.out, "[.type, .file, .read, .written, .erased]"),
            "[\"summary\",\"a.dat\",2,1,1]\n");
}
#endif

TEST(Listing, AFailingConsoleEndsIt) {
  class Full final : public ConsoleSink {
   public:
    int Write(std::string_view) override { return ENOSPC; }
  };
  ScratchDir dir;
  // Lines enough to fill the report's buffer more than once.
  WriteFile(dir / "a.dat", fixture::File(std::vector<Quelm>(2000, kWarden)));
  const testing::WorkingDirectory in(dir.path());
  Full console;
  testing::StringSink errors;
  Report report(console, &errors);
  Failure failure;
  EXPECT_EQ(quelmix::Run(RealFileSystem(), report, {"--list", "a.dat", "missing.dat"}, &failure),
            RunResult{.ending = Ending::kFailed});
  EXPECT_EQ(failure.step, Step::kWriteConsole);
  EXPECT_EQ(failure.error, ENOSPC);
  EXPECT_EQ(errors.text(), "") << "the file after it was not listed";
}

}  // namespace
}  // namespace quelmix
