// SPDX-License-Identifier: MIT
// The built tool, end to end: standard output, standard error, exit status
// and the bytes of every file afterwards. Expected lines are formatted with
// printf and the tool's documented formats, independently of the tool.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "fixture.h"
#include "source.h"
#include "quelmix/records.h"
#include "quelms.h"
#include "test_support.h"
#include "tool_test.h"

namespace quelmix {
namespace {

using testing::Printf;

using testing::Count;
using testing::Line;
using testing::Summary;

// The name field is both padded and cut to ten characters: "two.dat" is followed by three spaces,
// and a longer name loses its tail. The 90 is written out here rather than taken from the tool's
// sources, so a change of the tool's limit makes these tests fail instead of moving the
// expectation along with it.
std::string Limit(const char* file) { return Printf("%d quelms is maximum for %-10.10s\n", 90, file); }

// The system-error line, with the platform's own text for `error`.
std::string SystemError(const char* path, int error) {
  // The path goes in whole, unlike the ten characters of Limit(). An empty path is legal and gives
  // a line that starts with the colon, which is what the merge into an empty destination name in
  // LoadingFailures expects.
  return Printf("%s: %s\n", path, std::strerror(error));
}

// The record is taken by value, so the shared roster constants stay as they are and one constant
// can be the base of several variants. The change is a plain function pointer: a lambda passed
// here can't capture anything, so its new values must be literals or globals.
Quelm With(Quelm quelm, void (*change)(Quelm&)) {
  change(quelm);
  return quelm;
}

// One record takes 820 bytes in a file, which the cases below lean on: a single record plus "x" is
// reported as 821 bytes, and one without its first byte as 819.
std::string Records(const std::vector<Quelm>& quelms) { return fixture::File(quelms); }

// One run of the built tool and everything it must do. A field left out is
// empty: no file, no argument, no output, no file changed.
struct Case {
  // Goes into the trace of each failure in Check(), and is the only thing that tells the cases of
  // one table apart there, so keep it distinct within its table.
  const char* what;
  // Names are relative to the scratch folder of the case. A file listed here and not in `changed`
  // must come out of the run with the same bytes, so listing a bystander also tests that it's left
  // alone.
  std::map<std::string, std::string> files;  // created before the run
  // Handed over word for word, without a shell, and without the program's name. Relative file
  // names work because Check() starts the tool inside the scratch folder.
  std::vector<std::string> args;
  // The complete text, compared for equality and not searched, with plain "\n" line ends; Check()
  // converts it with ConsoleText() before comparing. An empty value therefore demands silence and
  // isn't a field left unchecked.
  std::string out;
  // Held to the same exact comparison as `out`, but separately: the order of lines between the two
  // streams isn't tested, only the order within each.
  std::string err;
  // Left out of an initializer it would be 0, the status of success, so a case that expects a
  // failure has to name it.
  int status;
  // Holds the final bytes of files the run rewrites and also of those it creates, such as a
  // merge's destination or a backup. A created file must be listed here, or the folder listing at
  // the end of Check() fails the case.
  std::map<std::string, std::string> changed;  // files whose bytes change, and how
};

// Each case gets a scratch folder of its own, one run of the tool in it, and then four kinds of
// check: both streams, the status, the bytes of each file, and the names left in the folder. These
// are EXPECTs, so one run shows every difference at once and the remaining cases of a table still
// run.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  ScratchDir dir;
  // Present in each case, whether it uses it or not, so that a case can name a directory as its
  // source or destination. It must then be counted among the expected names below.
  std::filesystem::create_directory(dir / "folder");
  for (const auto& [name, bytes] : c.files) WriteFile(dir / name, bytes);
  const auto result = RunTool({.args = c.args, .directory = dir.path()});
  // The expectations are written with "\n"; ConsoleText() puts them in the form the tool's console
  // output has on this platform, so the tables need no variants by system.
  EXPECT_EQ(result.out, testing::ConsoleText(c.out));
  EXPECT_EQ(result.err, testing::ConsoleText(c.err));
  EXPECT_EQ(result.status, c.status);
  // Starts with the directory made above, then collects names from both maps. A file that exists
  // before and is rewritten is in both, so the list can hold a name twice until it's sorted and
  // thinned out below.
  std::vector<std::string> expected_names = {"folder"};
  for (const auto& [name, bytes] : c.files) expected_names.push_back(name);
  // The expected bytes come from `changed` here even when the file was also in `files`; the next
  // loop skips such a name, so the old and the new content are never both demanded.
  for (const auto& [name, bytes] : c.changed) {
    expected_names.push_back(name);
    EXPECT_EQ(testing::Difference(ReadFile(dir / name), bytes), "") << name;
  }
  // Runs whatever the status was: a refused command line, a check and a failed load must each
  // leave their input as it was, and a case says so simply by not listing the file in `changed`.
  for (const auto& [name, bytes] : c.files)
    if (!c.changed.count(name)) {
      EXPECT_EQ(testing::Difference(ReadFile(dir / name), bytes), "") << name;
    }
  // Sorting has to come before std::unique(), which drops only neighbouring repeats. With a.dat in
  // both maps and a.dat.bak new, the list goes from folder, a.dat, a.dat, a.dat.bak to a.dat,
  // a.dat.bak, folder. The comparison with the listing is by position, so the order matters for
  // that too.
  std::sort(expected_names.begin(), expected_names.end());
  expected_names.erase(std::unique(expected_names.begin(), expected_names.end()),
                       expected_names.end());
  // Catches a leftover temporary, and also a destination or a backup that was made when it
  // shouldn't have been: a failed merge into out.dat must not leave an out.dat behind.
  EXPECT_EQ(dir.List(), expected_names) << "no stray file may be left";
}

// The version is a macro joined to the literals around it at compile time, so a new version number
// needs no edit here. The second line is spelled out and must follow the tool's wording.
const char kVersion[] =
    "quelmix " QUELMIX_VERSION "\n"
    "License MIT <https://opensource.org/license/mit>: there is NO WARRANTY.\n";

// The line after the usage text that says what was wrong, and the pointer
// to the help.
std::string Misused(const std::string& problem) {
  // Goes to standard error, while the usage text goes to standard output, so a misuse case fills
  // both fields: kUsage in `out` and this in `err`. The problem is given without a final full stop
  // or line end.
  return "quelmix: " + problem + "\nTry 'quelmix --help' for more information.\n";
}

// Continues a sentence that starts with the number of file names, hence the leading semicolon. The
// callers wrap their own part in std::string first, because two character arrays can't be joined
// with +.
const char kRunTakes[] = "; a run takes 1 (clean-up) or 3 (merge)";

// A plain run accepts one or three names, so none, two and four are the counts just around them.
// The file named in the last two cases exists and is valid: only the count can be the cause of the
// refusal, and Check() sees that the file wasn't touched.
TEST(EndToEnd, Usage) {
  const Case cases[] = {
      {.what = "no argument",
       .out = kUsage,
       .err = Misused(std::string("no file name") + kRunTakes),
       .status = 1},
      {.what = "two arguments",
       .files = {{"a", Records({kWarden})}},
       .args = {"a", "a"},
       .out = kUsage,
       .err = Misused(std::string("2 file names") + kRunTakes),
       .status = 1},
      {.what = "four arguments",
       .files = {{"a", Records({kWarden})}},
       .args = {"a", "a", "a", "a"},
       .out = kUsage,
       .err = Misused(std::string("4 file names") + kRunTakes),
       .status = 1},
  };
  // Any number of cases may fail in one run of the test; the trace of Check() names each by its
  // `what`.
  for (const Case& c : cases) Check(c);
}

// Options stand anywhere before "--", and are only the exact option words;
// every word after "--", and every other word, is a file name. The grammar
// itself is tested in options_test.cc; here, what the built tool does.
TEST(EndToEnd, Options) {
  // A clean-up of this single valid record gives back the same bytes. That is why cases which
  // really clean such a file list nothing in `changed`.
  const std::string one = Records({kWarden});
  // Cleaning this one does change the file: the result is `one`, and a backup, where a case asks
  // for it, must hold these two records.
  const std::string dirty = Records({kWarden, kBroken});
  // The lines of a full clean-up of `dirty`, shared by the backup cases. Those that keep a backup
  // append its line after this text, so the tool must announce the backup last.
  const std::string dirty_lines = Count("a.dat", 2) + Line("a.dat", "Warden", "quelm written") +
                                  Line("a.dat", "Broken", "invalid slot !") +
                                  "a.dat cleaned, 1 invalid slot(s) erased\n";
  // A file name that looks like an option is printed like any other, without "./" or quotes. It's
  // shorter than ten characters, so nothing is cut from it.
  const std::string cleaned_help = Count("--help", 1) + Line("--help", "Warden", "quelm written") +
                                   "--help cleaned, 0 invalid slot(s) erased\n";
  // A usage error exits with 2 as soon as a check is asked for anywhere among the options, even
  // after the offending word, and with 1 otherwise. A suffix option swallows the next word
  // whatever it looks like: in --backup=simple -S -- a.dat the suffix is "--", so the backup is
  // a.dat-- and a.dat is still a file name. In the JSON case file_hex is the name byte by byte: 61
  // 2e 64 61 74 for a.dat.
  const Case cases[] = {
      {.what = "--version", .args = {"--version"}, .out = kVersion, .status = 0},
      {.what = "-V", .args = {"-V"}, .out = kVersion, .status = 0},
      {.what = "-- ends the options: a file named --help is cleaned",
       .files = {{"--help", one}},
       .args = {"--", "--help"},
       .out = cleaned_help,
       .status = 0},
      {.what = "a merge after --",
       .files = {{"a.dat", one}, {"b.dat", one}},
       .args = {"--", "a.dat", "b.dat", "d.dat"},
       .out = Count("a.dat", 1) + Count("b.dat", 1) + Line("a.dat", "Warden", "quelm written") +
              Line("b.dat", "Warden", "duplicate quelm") +
              Summary("a.dat", 1, "b.dat", 1, "d.dat", 1),
       .status = 0,
       .changed = {{"d.dat", one}}},
      {.what = "an unknown option gets the usage text and its name",
       .files = {{"a.dat", one}},
       .args = {"--frobnicate", "a.dat"},
       .out = kUsage,
       .err = Misused("unknown option '--frobnicate'"),
       .status = 1},
      {.what = "a word that starts with --check is no --check",
       .files = {{"a.dat", one}},
       .args = {"--checked", "a.dat"},
       .out = kUsage,
       .err = Misused("unknown option '--checked'"),
       .status = 1},
      {.what = "an option after a file name is an option",
       .files = {{"a.dat", one}},
       .args = {"a.dat", "--version"},
       .out = kVersion,
       .status = 0},
      {.what = "-- alone leaves no file",
       .args = {"--"},
       .out = kUsage,
       .err = Misused(std::string("no file name") + kRunTakes),
       .status = 1},
      {.what = "a check and a listing at once: a check's usage error is 2",
       .files = {{"a.dat", one}},
       .args = {"--check", "--list", "a.dat"},
       .out = kUsage,
       .err = Misused("--list goes with neither --check nor --clean"),
       .status = 2},
      {.what = "a listing of no file",
       .args = {"--list"},
       .out = kUsage,
       .err = Misused("--list takes one or more file names"),
       .status = 1},
      {.what = "a clean-up of no file",
       .args = {"-q", "--clean"},
       .out = kUsage,
       .err = Misused("--clean takes one or more file names"),
       .status = 1},
      {.what = "--json with a clean-up: an object a record, and the summary",
       .files = {{"a.dat", one}},
       .args = {"--json", "a.dat"},
       .out = "{\"type\":\"record\",\"file\":\"a.dat\",\"file_hex\":\"612e646174\",\"index\":0,"
              "\"name\":\"Warden\",\"name_hex\":\"57617264656e\",\"verdict\":\"written\"}\n"
              "{\"type\":\"summary\",\"read\":1,\"written\":1,\"erased\":0,\"added\":0,"
              "\"refused\":0,\"cut\":0,\"file\":\"a.dat\",\"file_hex\":\"612e646174\","
              "\"backup\":null,\"backup_hex\":null}\n",
       .status = 0},
      {.what = "a check of two files",
       .files = {{"a.dat", one}},
       .args = {"--check", "a.dat", "a.dat"},
       .out = kUsage,
       .err = Misused(std::string("2 file names") + kRunTakes),
       .status = 2},
      {.what = "an unknown option after --check",
       .files = {{"a.dat", one}},
       .args = {"--check", "--dry-runs", "a.dat"},
       .out = kUsage,
       .err = Misused("unknown option '--dry-runs'"),
       .status = 2},
      {.what = "an unknown option before -n",
       .files = {{"a.dat", one}},
       .args = {"--dry-runs", "a.dat", "-n"},
       .out = kUsage,
       .err = Misused("unknown option '--dry-runs'"),
       .status = 2},
      {.what = "a check of a file named --list",
       .files = {{"--list", one}},
       .args = {"--check", "--", "--list"},
       .out = Count("--list", 1) + Line("--list", "Warden", "quelm written") +
              "--list cleaned, 0 invalid slot(s) erased\n",
       .status = 0},
      {.what = "a listing of a file named --check",
       .files = {{"--check", one}},
       .args = {"--list", "--", "--check"},
       .out = "file\tindex\tname\tchassis\tclass\tweight\tcost\tvalidity\n"
              "--check\t0\tWarden\t6\tlight\t42.5\t3100\tvalid\n",
       .status = 0},
      {.what = "--check after two file names is a check, and writes no file named --check",
       .files = {{"a.dat", one}, {"b.dat", one}},
       .args = {"a.dat", "b.dat", "--check"},
       .out = kUsage,
       .err = Misused(std::string("2 file names") + kRunTakes),
       .status = 2},
      {.what = "--dry-run after the three file names of a merge",
       .files = {{"a.dat", dirty}, {"b.dat", one}},
       .args = {"a.dat", "b.dat", "d.dat", "--dry-run"},
       .out = Count("a.dat", 2) + Count("b.dat", 1) + Line("a.dat", "Warden", "quelm written") +
              Line("a.dat", "Broken", "invalid slot !") +
              Line("b.dat", "Warden", "duplicate quelm") +
              Summary("a.dat", 2, "b.dat", 1, "d.dat", 1),
       .status = 1},
      {.what = "an unknown short option",
       .files = {{"-x", one}},
       .args = {"-x"},
       .out = kUsage,
       .err = Misused("invalid option -- 'x'"),
       .status = 1},
      {.what = "a file named like a short option, as ./-x",
       .files = {{"-x", one}},
       .args = {"./-x"},
       .out = Count("./-x", 1) + Line("./-x", "Warden", "quelm written") +
              "./-x cleaned, 0 invalid slot(s) erased\n",
       .status = 0},
      {.what = "a switch given a value",
       .files = {{"a.dat", one}},
       .args = {"a.dat", "--quiet=yes"},
       .out = kUsage,
       .err = Misused("option '--quiet' doesn't allow an argument"),
       .status = 1},
      {.what = "a bundle with an attached suffix",
       .files = {{"a.dat", dirty}},
       .args = {"-qS.bak", "a.dat"},
       .out = "a.dat cleaned, 1 invalid slot(s) erased\na.dat: old file kept as a.dat.bak\n",
       .status = 0,
       .changed = {{"a.dat", one}, {"a.dat.bak", dirty}}},
      {.what = "--backup=simple with -S: the suffix is the next word, whatever it is",
       .files = {{"a.dat", dirty}},
       .args = {"--backup=simple", "-S", "--", "a.dat"},
       .out = dirty_lines + "a.dat: old file kept as a.dat--\n",
       .status = 0,
       .changed = {{"a.dat", one}, {"a.dat--", dirty}}},
      {.what = "--suffix= and --backup=never",
       .files = {{"a.dat", dirty}},
       .args = {"--suffix=.old", "--backup=never", "a.dat"},
       .out = dirty_lines + "a.dat: old file kept as a.dat.old\n",
       .status = 0,
       .changed = {{"a.dat", one}, {"a.dat.old", dirty}}},
      {.what = "--backup=off keeps none",
       .files = {{"a.dat", dirty}},
       .args = {"--backup=off", "a.dat"},
       .out = dirty_lines,
       .status = 0,
       .changed = {{"a.dat", one}}},
      {.what = "an invalid CONTROL",
       .files = {{"a.dat", dirty}},
       .args = {"--backup=sometimes", "a.dat"},
       .out = kUsage,
       .err = Misused("invalid argument 'sometimes' for '--backup'"),
       .status = 1},
      {.what = "an ambiguous CONTROL, in a check",
       .files = {{"a.dat", dirty}},
       .args = {"--check", "--backup=n", "a.dat"},
       .out = kUsage,
       .err = Misused("ambiguous argument 'n' for '--backup'"),
       .status = 2},
      {.what = "-S as the last word",
       .args = {"-S"},
       .out = kUsage,
       .err = Misused("-S takes a suffix: -S SUFFIX or --suffix=SUFFIX"),
       .status = 1},
      {.what = "--suffix without '=' takes the next word",
       .files = {{"a.dat", dirty}},
       .args = {"--suffix", ".old", "a.dat"},
       .out = dirty_lines + "a.dat: old file kept as a.dat.old\n",
       .status = 0,
       .changed = {{"a.dat", one}, {"a.dat.old", dirty}}},
      {.what = "--suffix as the last word",
       .files = {{"a.dat", dirty}},
       .args = {"a.dat", "--suffix"},
       .out = kUsage,
       .err = Misused("--suffix takes a suffix: -S SUFFIX or --suffix=SUFFIX"),
       .status = 1},
      {.what = "-S in a check: its word is no file name, --check after it still counts",
       .files = {{"a.dat", dirty}},
       .args = {"-S", ".old", "--check", "--frobnicate", "a.dat"},
       .out = kUsage,
       .err = Misused("unknown option '--frobnicate'"),
       .status = 2},
      {.what = "a salvage of no file",
       .args = {"--salvage"},
       .out = kUsage,
       .err = Misused("--salvage takes one or more file names"),
       .status = 1},
      {.what = "a salvage and a listing at once",
       .files = {{"a.dat", one}},
       .args = {"--list", "--salvage", "a.dat"},
       .out = kUsage,
       .err = Misused("--salvage does not go with --list"),
       .status = 1},
  };
  // The check of a merge in this table expects the full report with its summary, yet no d.dat:
  // since `changed` is empty there, the folder listing would betray a destination written by
  // --dry-run. Its status is 1 because the invalid record would be dropped.
  for (const Case& c : cases) Check(c);

  // The help names every option, every form and the manual page; its prose
  // is not restated here.
  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                           std::vector<std::string>{"--help", "a", "b"},
                           std::vector<std::string>{"a", "b", "-qh"},
                           std::vector<std::string>{"--version", "--help"}}) {
    // The names a and b belong to no file this test has made. Help must be given without looking
    // at them, and without objecting that two names are the wrong number for a run.
    const auto result = RunTool({.args = args});
    // Of --version and --help the one that stands first decides. The list with both starts with
    // --version, so it has to print the version alone and is compared here as a whole.
    if (args[0] == "--version") {
      EXPECT_EQ(result.out, testing::ConsoleText(kVersion));
      // The checks below are for the help text, which this command line must not print.
      continue;
    }
    // Asking for help is a success even beside two file names, which without it are a usage error
    // with status 1; nothing may go to standard error either.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::string usage = testing::ConsoleText(kUsage);
    // Tests a prefix: the help has to open with the very text that a misuse prints. What follows
    // it is free to change, apart from the words searched for below.
    EXPECT_EQ(result.out.compare(0, usage.size(), usage), 0);
    // The entry "--  " has two spaces on purpose: a bare "--" would be found in any long option,
    // while the spaces find it only where it stands as an option of its own. The long entries pin
    // whole usage forms, so a reordered flag in the help fails here.
    for (const char* option :
         {"-n, --check, --dry-run", "--clean", "-q, --quiet", "--list", "--json", "-h, --help",
          "-V, --version", "--  ", "-b, --backup[=CONTROL]", "-S, --suffix=SUFFIX", "--salvage",
          "quelmix --salvage [-nqb] [-S SUFFIX] [OPTION]... [--] file...",
          "quelmix --clean [-nqb] [-S SUFFIX] [OPTION]... [--] file...",
          "quelmix --list [--json] [--summary] [--] {file|-}...", "See quelmix(1)."})
      EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
}

// The line of totals that ends a clean-up of many files.
std::string Totals(unsigned cleaned, unsigned erased, unsigned cut, unsigned failed) {
  // The arguments follow the order of the sentence, which is easy to mix up as all four have one
  // type: Totals(1, 1, 0, 2) is one file cleaned, one slot erased, no byte cut and two files
  // failed. They are unsigned to match %u.
  return Printf("Total: %u file(s) cleaned, %u invalid slot(s) erased, %u byte(s) cut, "
                "%u file(s) failed\n",
                cleaned, erased, cut, failed);
}

// Many files in one call: each gets exactly the lines of cleaning it alone,
// a failure its lines in its place, and the others are still cleaned; a line
// of totals ends them. A check of them answers by the worst; quiet, only
// outcomes (a run) or only failures (a check) are printed, and a file with
// nothing to erase says nothing: a quiet run with nothing to do is silent.
TEST(EndToEnd, CleanEachQuietly) {
  // Two valid records, so a clean-up erases nothing and, in a quiet run, has nothing to say about
  // this file.
  const std::string clean = Records({kWarden, kLancer});
  // One record to keep and one to erase: the smallest file for which a run changes something and a
  // check answers 1.
  const std::string dirty = Records({kWarden, kBroken});
  // The first record whole (820 bytes) and 180 bytes of the second. As 1000 is no multiple of 820
  // the file is refused entirely: it counts as failed in the totals, its first record isn't
  // rescued, and the count of cut bytes stays 0.
  const std::string cut = clean.substr(0, 1000);
  // Exactly what cleaning c.dat alone would print. The cases join such blocks in the order of the
  // command line, which ties the output to that order too.
  const std::string clean_lines = Count("c.dat", 2) + Line("c.dat", "Warden", "quelm written") +
                                  Line("c.dat", "Lancer", "quelm written") +
                                  "c.dat cleaned, 0 invalid slot(s) erased\n";
  const std::string dirty_lines = Count("d.dat", 2) + Line("d.dat", "Warden", "quelm written") +
                                  Line("d.dat", "Broken", "invalid slot !") +
                                  "d.dat cleaned, 1 invalid slot(s) erased\n";
  // Shared by the cases of this test, including those that name only one of the three files; the
  // others are then bystanders whose bytes must not change. Each case writes its own copies, so a
  // clean-up in one isn't seen by the next.
  const std::map<std::string, std::string> files = {
      {"c.dat", clean}, {"d.dat", dirty}, {"x.dat", cut}};
  // A repeated file is recognised by what it is and not by its spelling: ./d.dat after d.dat is
  // reported under the second spelling and counted once in the totals. A check answers with the
  // worst of its files: 0 when nothing would be lost, 1 when a record would be, 2 when a file
  // would fail. A run has just 0 and 1. Quiet totals still count silent files, so c.dat and d.dat
  // give two cleaned though only d.dat has a line.
  const Case cases[] = {
      {.what = "--clean of clean and dirty files",
       .files = files,
       .args = {"--clean", "c.dat", "d.dat"},
       .out = clean_lines + dirty_lines + Totals(2, 1, 0, 0),
       .status = 0,
       .changed = {{"d.dat", Records({kWarden})}}},
      {.what = "--clean goes on past a missing and a cut file",
       .files = files,
       .args = {"--clean", "missing.dat", "x.dat", "d.dat"},
       .out = "x.dat is not a quelm datafile 1000 !\n" + dirty_lines + Totals(1, 1, 0, 2),
       .err = SystemError("missing.dat", ENOENT),
       .status = 1,
       .changed = {{"d.dat", Records({kWarden})}}},
      // A file named twice is taken once, in a check as in the run.
      {.what = "--check --clean, all clean, one named twice", .files = files,
       .args = {"--check", "--clean", "c.dat", "c.dat"},
       .out = clean_lines + Totals(1, 0, 0, 0),
       .err = "c.dat: Named more than once; taken once\n", .status = 0},
      {.what = "--check --clean, a file named again as ./", .files = files,
       .args = {"--check", "--clean", "d.dat", "./d.dat"},
       .out = dirty_lines + Totals(1, 1, 0, 0),
       .err = "./d.dat: Named more than once; taken once\n", .status = 1},
      {.what = "--clean, a file named again", .files = files,
       .args = {"--clean", "d.dat", "./d.dat"}, .out = dirty_lines + Totals(1, 1, 0, 0),
       .err = "./d.dat: Named more than once; taken once\n", .status = 0,
       .changed = {{"d.dat", Records({kWarden})}}},
      {.what = "--check --clean, one would lose a record", .files = files,
       .args = {"--clean", "--check", "c.dat", "d.dat"},
       .out = clean_lines + dirty_lines + Totals(2, 1, 0, 0),
       .status = 1},
      {.what = "--check --clean, one would fail", .files = files,
       .args = {"--check", "--clean", "d.dat", "x.dat"},
       .out = dirty_lines + "x.dat is not a quelm datafile 1000 !\n" + Totals(1, 1, 0, 1),
       .status = 2},
      {.what = "-q: the outcome alone", .files = files, .args = {"-q", "d.dat"},
       .out = "d.dat cleaned, 1 invalid slot(s) erased\n", .status = 0,
       .changed = {{"d.dat", Records({kWarden})}}},
      {.what = "-q: nothing to erase, nothing said", .files = files, .args = {"-q", "c.dat"},
       .status = 0},
      {.what = "-q --clean: nothing to erase in any file, nothing said", .files = files,
       .args = {"-q", "--clean", "c.dat", "c.dat"},
       .err = "c.dat: Named more than once; taken once\n", .status = 0},
      {.what = "-q --clean: the file with something erased, and the totals", .files = files,
       .args = {"--clean", "c.dat", "d.dat", "-q"},
       .out = "d.dat cleaned, 1 invalid slot(s) erased\n" + Totals(2, 1, 0, 0), .status = 0,
       .changed = {{"d.dat", Records({kWarden})}}},
      {.what = "--quiet merge: the summary alone", .files = files,
       .args = {"--quiet", "d.dat", "c.dat", "m.dat"},
       .out = Summary("d.dat", 2, "c.dat", 2, "m.dat", 2), .status = 0,
       .changed = {{"m.dat", Records({kWarden, kLancer})}}},
      {.what = "--quiet --clean: each outcome and each failure", .files = files,
       .args = {"--quiet", "--clean", "x.dat", "c.dat"},
       .out = "x.dat is not a quelm datafile 1000 !\n" + Totals(1, 0, 0, 1),
       .status = 1},
      {.what = "--check -q: nothing but the status", .files = files,
       .args = {"--check", "-q", "d.dat"}, .status = 1},
      {.what = "--check -q --clean: no totals either", .files = files,
       .args = {"--check", "-q", "--clean", "d.dat", "d.dat"},
       .err = "d.dat: Named more than once; taken once\n", .status = 1},
      {.what = "--check -q: a failure is still said", .files = files,
       .args = {"--check", "-q", "missing.dat"}, .err = SystemError("missing.dat", ENOENT),
       .status = 2},
  };
  // Quiet runs and quiet checks differ in this table: a run still prints what it erased, a check
  // leaves that to its status and prints only failures and the note on a repeated name.
  for (const Case& c : cases) Check(c);
}

// A clean-up looks at each record by itself. Two identical Warden records are both kept, since
// comparing names belongs to the merge; only an invalid slot is dropped.
TEST(EndToEnd, Cleanup) {
  // Shared by the run and the check of the same file, which must print the same lines. The empty
  // slot has no name to show, so its line is built with an empty one.
  const std::string kAllInvalidLines = Line("bad.dat", "Broken", "invalid slot !") +
                                       Line("bad.dat", "", "invalid slot !") +
                                       Line("bad.dat", "Feather", "invalid slot !");
  // A file without a valid record fails with 1 in a run and 2 in a check, and gets no "cleaned"
  // line. In the last case 21 letters are cut to 15 while a name of exactly 15 stays whole, and
  // the file name is cut to ten characters except in the final line; its text is written out by
  // hand so that the cutting isn't left to the helpers.
  const Case cases[] = {
      {.what = "invalid slots are erased, the rest keeps its order and bytes",
       .files = {{"roster.dat", Records({kWarden, kBroken, kLancer, kFeather, kTitan})}},
       .args = {"roster.dat"},
       .out = Count("roster.dat", 5) + Line("roster.dat", "Warden", "quelm written") +
              Line("roster.dat", "Broken", "invalid slot !") +
              Line("roster.dat", "Lancer", "quelm written") +
              Line("roster.dat", "Feather", "invalid slot !") +
              Line("roster.dat", "Titan", "quelm written") +
              "roster.dat cleaned, 2 invalid slot(s) erased\n",
       .status = 0,
       .changed = {{"roster.dat", Records({kWarden, kLancer, kTitan})}}},
      {.what = "all valid: same bytes",
       .files = {{"ok.dat", Records({kWarden, kWarden})}},
       .args = {"ok.dat"},
       .out = Count("ok.dat", 2) + Line("ok.dat", "Warden", "quelm written") +
              Line("ok.dat", "Warden", "quelm written") +
              "ok.dat cleaned, 0 invalid slot(s) erased\n",
       .status = 0},
      // A record file is never empty: one with no valid record is left as
      // it was, and the run fails saying why, after the line of its last
      // record, as its check does.
      {.what = "all invalid: the file is left as it was",
       .files = {{"bad.dat", Records({kBroken, kEmptySlot, kFeather})}},
       .args = {"bad.dat"},
       .out = Count("bad.dat", 3) + kAllInvalidLines,
       .err = "bad.dat: No quelm to write; left as it was\n",
       .status = 1},
      {.what = "all invalid, checked",
       .files = {{"bad.dat", Records({kBroken, kEmptySlot, kFeather})}},
       .args = {"--check", "bad.dat"},
       .out = Count("bad.dat", 3) + kAllInvalidLines,
       .err = "bad.dat: No quelm to write; left as it was\n",
       .status = 2},
      {.what = "long file and quelm names are cut in the record lines only",
       .files = {{"a-rather-long-name.dat",
                  Records({{.name = "ABCDEFGHIJKLMNOPQRSTU", .chassis = 9, .weight = 10.0f},
                           {.name = "Fifteen chars!!", .chassis = 9, .weight = 10.0f}})}},
       .args = {"a-rather-long-name.dat"},
       .out = "a-rather-l consists of 2 quelms\n"
              "a-rather-l : ABCDEFGHIJKLMNO -> quelm written\n"
              "a-rather-l : Fifteen chars!! -> quelm written\n"
              "a-rather-long-name.dat cleaned, 0 invalid slot(s) erased\n",
       .status = 0},
  };
  // The case of two valid records lists no change, so Check() demands identical bytes after a real
  // clean-up and not merely an equal number of records.
  for (const Case& c : cases) Check(c);
}

// The failures here come before any verdict, so no record line is expected in any case. A system
// error is told on standard error, whereas a file of the wrong size is told on standard output,
// with its size in bytes.
TEST(EndToEnd, LoadingFailures) {
  // 820 bytes, the base of the odd sizes below: 821 with a byte added, 819 with one removed, and 2
  // * 820 + 2 = 1642 for two records and a stray pair.
  const std::string one = Records({kWarden});
  // The expected output shows the order of the steps. Both sources are examined before the first
  // count is printed, so a bad second source leaves no count of a.dat. The destination is looked
  // at after the counts and before the first record line. In the 819-byte merge the names x and y
  // exist nowhere, yet only the first source is complained about: loading stops at the first
  // failure.
  const Case cases[] = {
      {.what = "missing source",
       .args = {"missing.dat"},
       .err = SystemError("missing.dat", ENOENT),
       .status = 1},
      {.what = "source is a directory",
       .args = {"folder"},
       .err = SystemError("folder", EISDIR),
       .status = 1},
      {.what = "empty source",
       .files = {{"empty.dat", ""}},
       .args = {"empty.dat"},
       .out = "empty.dat is not a quelm datafile 0 !\n",
       .status = 1},
      {.what = "821 bytes",
       .files = {{"odd.dat", one + "x"}},
       .args = {"odd.dat"},
       .out = "odd.dat is not a quelm datafile 821 !\n",
       .status = 1},
      {.what = "819 bytes, merge, long name printed whole",
       .files = {{"first-long-name.dat", one.substr(1)}},
       .args = {"first-long-name.dat", "x", "y"},
       .out = "first-long-name.dat is not a quelm datafile 819 !\n",
       .status = 1},
      {.what = "missing second source",
       .files = {{"a.dat", one}},
       .args = {"a.dat", "missing.dat", "out.dat"},
       .err = SystemError("missing.dat", ENOENT),
       .status = 1},
      {.what = "second source not a record file",
       .files = {{"a.dat", one}, {"b.dat", one + one + "zz"}},
       .args = {"a.dat", "b.dat", "out.dat"},
       .out = "b.dat is not a quelm datafile 1642 !\n",
       .status = 1},
      {.what = "destination in a missing folder",
       .files = {{"a.dat", one}, {"b.dat", one}},
       .args = {"a.dat", "b.dat", "nowhere/out.dat"},
       .out = Count("a.dat", 1) + Count("b.dat", 1),
       .err = SystemError("nowhere/out.dat", ENOENT),
       .status = 1},
      {.what = "destination is a directory",
       .files = {{"a.dat", one}, {"b.dat", one}},
       .args = {"a.dat", "b.dat", "folder"},
       .out = Count("a.dat", 1) + Count("b.dat", 1),
       .err = SystemError("folder", EISDIR),
       .status = 1},
      {.what = "an empty destination name names no file: refused before any record line",
       .files = {{"a.dat", one}, {"b.dat", one}},
       .args = {"a.dat", "b.dat", ""},
       .out = Count("a.dat", 1) + Count("b.dat", 1),
       .err = SystemError("", ENOENT),
       .status = 1},
  };
  // No case here lists a changed file, so each also proves that the failing run created no
  // destination and left the sources alone.
  for (const Case& c : cases) Check(c);
}

// Each second-source record gets exactly one verdict, and the cases fix which one wins when
// several would fit: invalid comes before a class conflict, and a class conflict before a name
// already taken. They also fix that the first source's records are copied without being compared
// with each other.
TEST(EndToEnd, MergeVerdicts) {
  // Only the weight differs from Warden's 42.5, which is enough to turn "duplicate quelm" into
  // "duplicate name".
  const Quelm warden_heavier = With(kWarden, [](Quelm& q) { q.weight = 43.0f; });
  // The smallest possible difference in cost, 3101 against 3100, to show that cost is compared
  // exactly and matters as much as weight.
  const Quelm warden_dearer = With(kWarden, [](Quelm& q) { q.cost = 3101; });
  // Differs in neither weight nor cost, so it must still be called a duplicate quelm: the other
  // bytes of a record don't take part in the comparison.
  const Quelm warden_refitted = With(kWarden, [](Quelm& q) { q.fill = 77; });
  // NaN compares unequal to any number, so this record can share Warden's name but never count as
  // the same quelm. It isn't invalid for that: its verdict is about the name.
  const Quelm warden_nan = With(kWarden, [](Quelm& q) { q.weight = fixture::NaN(); });
  // Only `name_tail` differs, and the expected verdict is still "duplicate quelm": these bytes
  // make neither the name nor the record a different one.
  const Quelm warden_tail = With(kWarden, [](Quelm& q) { q.name_tail = "zz"; });
  // Names are compared with regard to case, so this is a new name and the one record of its case
  // to be added.
  const Quelm warden_lower = With(kWarden, [](Quelm& q) { q.name = "warden"; });
  // A usable chassis and weight without a name. The merge must not take it for an empty slot: it's
  // refused because the first source's empty slot already holds the empty name, not as invalid.
  const Quelm empty_named = {.name = "", .chassis = 5, .weight = 20.0f};
  // Names count even when their first-source record is invalid: Broken, given a usable chassis, is
  // refused as a duplicate of the Broken that was itself dropped. Second-source records aren't
  // measured against each other: Titan and Kestrel are both added in the third case, though in the
  // fourth a Titan in the first source makes Kestrel a class conflict. A merge that keeps nothing
  // ends without a summary, with status 1, and an existing destination keeps its bytes.
  const Case cases[] = {
      {.what = "every verdict once",
       .files = {{"one.dat", Records({kWarden, kBroken, kLancer})},
                 {"two.dat",
                  Records({kWarden, warden_heavier, kBroken, kTitan, kFeather, kKestrel})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 3) + Count("two.dat", 6) +
              Line("one.dat", "Warden", "quelm written") +
              Line("one.dat", "Broken", "invalid slot !") +
              Line("one.dat", "Lancer", "quelm written") +
              Line("two.dat", "Warden", "duplicate quelm") +
              Line("two.dat", "Warden", "duplicate name") +
              Line("two.dat", "Broken", "invalid slot !") +
              Line("two.dat", "Titan", "is assault, should be light !") +
              Line("two.dat", "Feather", "invalid slot !") +
              Line("two.dat", "Kestrel", "quelm added") +
              Summary("one.dat", 3, "two.dat", 6, "out.dat", 3),
       .status = 0,
       .changed = {{"out.dat", Records({kWarden, kLancer, kKestrel})}}},
      {.what = "duplicates look at weight and cost only; NaN equals nothing",
       .files = {{"one.dat", Records({kWarden})},
                 {"two.dat", Records({warden_refitted, warden_dearer, warden_nan, warden_tail,
                                      warden_lower})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 1) + Count("two.dat", 5) +
              Line("one.dat", "Warden", "quelm written") +
              Line("two.dat", "Warden", "duplicate quelm") +
              Line("two.dat", "Warden", "duplicate name") +
              Line("two.dat", "Warden", "duplicate name") +
              Line("two.dat", "Warden", "duplicate quelm") +
              Line("two.dat", "warden", "quelm added") +
              Summary("one.dat", 1, "two.dat", 5, "out.dat", 2),
       .status = 0,
       .changed = {{"out.dat", Records({kWarden, warden_lower})}}},
      {.what = "an invalid first-source record refuses by name; an empty slot refuses empty names",
       .files = {{"one.dat", Records({kBroken, kEmptySlot})},
                 {"two.dat", Records({With(kBroken, [](Quelm& q) { q.chassis = 5; }),
                                      empty_named, kTitan, kKestrel})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 2) + Count("two.dat", 4) +
              Line("one.dat", "Broken", "invalid slot !") +
              Line("one.dat", "", "invalid slot !") +
              Line("two.dat", "Broken", "duplicate quelm") +
              Line("two.dat", "", "duplicate name") + Line("two.dat", "Titan", "quelm added") +
              Line("two.dat", "Kestrel", "quelm added") +
              Summary("one.dat", 2, "two.dat", 4, "out.dat", 2),
       .status = 0,
       .changed = {{"out.dat", Records({kTitan, kKestrel})}}},
      {.what = "a class conflict before a same name wins; same-named second records are both added",
       .files = {{"one.dat", Records({kTitan, kKestrel})},
                 {"two.dat", Records({kKestrel, With(kTitan, [](Quelm& q) { q.name = "Goliath"; }),
                                      With(kTitan, [](Quelm& q) { q.name = "Goliath"; })})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 2) + Count("two.dat", 3) +
              Line("one.dat", "Titan", "quelm written") +
              Line("one.dat", "Kestrel", "quelm written") +
              Line("two.dat", "Kestrel", "is light, should be assault !") +
              Line("two.dat", "Goliath", "is assault, should be light !") +
              Line("two.dat", "Goliath", "is assault, should be light !") +
              Summary("one.dat", 2, "two.dat", 3, "out.dat", 2),
       .status = 0,
       .changed = {{"out.dat", Records({kTitan, kKestrel})}}},
      {.what = "nothing written at all creates no destination",
       .files = {{"one.dat", Records({kBroken})}, {"two.dat", Records({kFeather})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 1) + Count("two.dat", 1) +
              Line("one.dat", "Broken", "invalid slot !") +
              Line("two.dat", "Feather", "invalid slot !"),
       .err = "out.dat: No quelm to write; left as it was\n",
       .status = 1},
      {.what = "nothing written at all replaces no destination",
       .files = {{"one.dat", Records({kBroken})}, {"two.dat", Records({kFeather})},
                 {"out.dat", Records({kTitan})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 1) + Count("two.dat", 1) +
              Line("one.dat", "Broken", "invalid slot !") +
              Line("two.dat", "Feather", "invalid slot !"),
       .err = "out.dat: No quelm to write; left as it was\n",
       .status = 1},
  };
  for (const Case& c : cases) Check(c);
}

// The destination may be one of the inputs, so the tool can't start overwriting it while it still
// has records to read from it. The expected contents would show records lost that way.
TEST(EndToEnd, DestinationMayNameASource) {
  // The result always starts with the first source's records. Merging into the second source
  // therefore reorders it: two.dat goes from Kestrel, Warden to Warden, Kestrel. When one file is
  // both sources it's counted twice, and the second pass finds each of its records a duplicate, so
  // the result equals the file.
  const Case cases[] = {
      {.what = "destination is the first source",
       .files = {{"one.dat", Records({kWarden, kBroken})}, {"two.dat", Records({kKestrel})}},
       .args = {"one.dat", "two.dat", "one.dat"},
       .out = Count("one.dat", 2) + Count("two.dat", 1) +
              Line("one.dat", "Warden", "quelm written") +
              Line("one.dat", "Broken", "invalid slot !") +
              Line("two.dat", "Kestrel", "quelm added") +
              Summary("one.dat", 2, "two.dat", 1, "one.dat", 2),
       .status = 0,
       .changed = {{"one.dat", Records({kWarden, kKestrel})}}},
      {.what = "destination is the second source",
       .files = {{"one.dat", Records({kWarden})}, {"two.dat", Records({kKestrel, kWarden})}},
       .args = {"one.dat", "two.dat", "two.dat"},
       .out = Count("one.dat", 1) + Count("two.dat", 2) +
              Line("one.dat", "Warden", "quelm written") +
              Line("two.dat", "Kestrel", "quelm added") +
              Line("two.dat", "Warden", "duplicate quelm") +
              Summary("one.dat", 1, "two.dat", 2, "two.dat", 2),
       .status = 0,
       .changed = {{"two.dat", Records({kWarden, kKestrel})}}},
      {.what = "the same file as both sources",
       .files = {{"one.dat", Records({kWarden, kKestrel})}},
       .args = {"one.dat", "one.dat", "out.dat"},
       .out = Count("one.dat", 2) + Count("one.dat", 2) +
              Line("one.dat", "Warden", "quelm written") +
              Line("one.dat", "Kestrel", "quelm written") +
              Line("one.dat", "Warden", "duplicate quelm") +
              Line("one.dat", "Kestrel", "duplicate quelm") +
              Summary("one.dat", 2, "one.dat", 2, "out.dat", 2),
       .status = 0,
       .changed = {{"out.dat", Records({kWarden, kKestrel})}}},
  };
  // In the first two cases the destination is in both maps of the case, so Check() compares it
  // with the merged bytes only, and expects its name once.
  for (const Case& c : cases) Check(c);
}

// Expected output of a merge whose first source is all valid and copied.
std::string Copied(const char* file, const std::vector<Quelm>& quelms) {
  std::string out;
  // Fits only a source without invalid records, since it promises "quelm written" for each one.
  // The order is that of the vector, which must be the order in the file.
  for (const Quelm& quelm : quelms) out += Line(file, quelm.name.c_str(), "quelm written");
  return out;
}

// The limit stops additions from the second source and nothing else. The three cases approach it
// from below, meet it exactly and start above it.
TEST(EndToEnd, LimitOfNinetyRecords) {
  // Leaves room for two more records, so five candidates split into two additions and three
  // refusals.
  const auto r88 = Roster("R", 88);
  // Leaves room for one, to test the moment when the count becomes 90.
  const auto r89 = Roster("R", 89);
  // One over the limit before the second source is even looked at. The copy isn't shortened for
  // that.
  const auto r91 = Roster("R", 91);
  // The names start with another letter than those of the first sources, so none of these five can
  // be refused for its name; what stops them can only be the limit.
  const auto s5 = Roster("S", 5);
  // The first list is taken by value and extended, which leaves the rosters unchanged for the next
  // case.
  auto plus = [](std::vector<Quelm> a, const std::vector<Quelm>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Once 90 records are written, the limit line replaces any other verdict: with 91 copied even
  // the invalid Feather gets it. Below the limit refused records take no room: 89 copied, Feather
  // and R0 refused, and S0 still fits as number 90. Reaching 90 says nothing by itself; a line
  // appears only for a record that comes after.
  const Case cases[] = {
      {.what = "88 copied, five acceptable: two added, three limit lines",
       .files = {{"one.dat", Records(r88)}, {"two.dat", Records(s5)}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 88) + Count("two.dat", 5) + Copied("one.dat", r88) +
              Line("two.dat", "S0", "quelm added") + Line("two.dat", "S1", "quelm added") +
              Limit("two.dat") + Limit("two.dat") + Limit("two.dat") +
              Summary("one.dat", 88, "two.dat", 5, "out.dat", 90),
       .status = 0,
       .changed = {{"out.dat", Records(plus(r88, {s5[0], s5[1]}))}}},
      {.what = "the last record reaches 90 exactly: no limit line; refusals do not count",
       .files = {{"one.dat", Records(r89)}, {"two.dat", Records({kFeather, r89[0], s5[0]})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 89) + Count("two.dat", 3) + Copied("one.dat", r89) +
              Line("two.dat", "Feather", "invalid slot !") +
              Line("two.dat", "R0", "duplicate quelm") + Line("two.dat", "S0", "quelm added") +
              Summary("one.dat", 89, "two.dat", 3, "out.dat", 90),
       .status = 0,
       .changed = {{"out.dat", Records(plus(r89, {s5[0]}))}}},
      {.what = "more than 90 copied: all kept, even an invalid record gets the limit line",
       .files = {{"one.dat", Records(r91)}, {"two.dat", Records({kFeather, s5[0]})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 91) + Count("two.dat", 2) + Copied("one.dat", r91) +
              Limit("two.dat") + Limit("two.dat") +
              Summary("one.dat", 91, "two.dat", 2, "out.dat", 91),
       .status = 0,
       .changed = {{"out.dat", Records(r91)}}},
  };
  for (const Case& c : cases) Check(c);
}

// Sources of 1000 records are read in several chunks, each pass reading its
// source again: invalid records on both sides of each chunk boundary split
// the runs of kept records there, and the merge's verdicts on the second
// source come from names gathered on its first read.
TEST(EndToEnd, SourcesLargerThanOneRead) {
  // Together with the assertion below this needs a chunk of 251 to 332 records: four chunks must
  // exceed 1000 records and three must end before the last one.
  constexpr int kCount = 1000;
  // The records on either side of the first three boundaries, as the tool
  // reads them; 1000 records span three chunks and part of a fourth.
  constexpr int kPerRead = static_cast<int>(kReadChunk / kRecordSize);
  // kReadChunk belongs to the tool and may be changed there. Then this stops the build, instead of
  // letting the test pass with its invalid records no longer at the boundaries. The strict bound
  // also keeps 3 * kPerRead apart from kCount - 1, so the set below has eight different members.
  static_assert(3 * kPerRead < kCount - 1 && 4 * kPerRead > kCount);
  // The first and the last record, and the pair on either side of three boundaries: eight in all,
  // so 992 records are kept. A run of kept records that is carried wrongly from one chunk to the
  // next would lose or repeat a record exactly here.
  const std::set<int> invalid = {0, kPerRead - 1, kPerRead, 2 * kPerRead - 1, 2 * kPerRead,
                                 3 * kPerRead - 1, 3 * kPerRead, kCount - 1};
  // Not const, since the loop below spoils the chosen records in place; the file is made from the
  // vector after that.
  std::vector<Quelm> big = Roster("B", kCount);
  std::string cleanup_out = Count("big.dat", kCount);
  std::vector<Quelm> kept;
  for (int k = 0; k < kCount; ++k) {
    // A chassis of 0 makes the slot invalid while its name remains, so the report can still name
    // it. This has to happen before the record's line and its copy into `kept` are made.
    if (invalid.count(k)) big[k].chassis = 0;
    cleanup_out += Line("big.dat", big[k].name.c_str(),
                        invalid.count(k) ? "invalid slot !" : "quelm written");
    // Copies the survivors in file order; the cleaned file must equal this list byte for byte.
    if (!invalid.count(k)) kept.push_back(big[k]);
  }
  // The number is taken from the set and not written as 8, so it follows the positions above. The
  // cast is needed because %d expects an int and size() gives a wider unsigned type.
  cleanup_out += Printf("big.dat cleaned, %d invalid slot(s) erased\n",
                        static_cast<int>(invalid.size()));

  // The second source: every fifth record invalid, every fifth one a name of
  // the first source with another weight, the rest new, until the limit.
  const std::vector<Quelm> first = Roster("F", 30);
  // Also changed in the loop below, record by record, before the file is made from it.
  std::vector<Quelm> second = Roster("S", kCount);
  // Both counts come first, then the whole first source, and only then the verdicts on the second;
  // the loop appends those in order.
  std::string merge_out = Count("first.dat", 30) + Count("second.dat", kCount) +
                          Copied("first.dat", first);
  // Plays the part of the destination: its size decides when the limit is reached, and at the end
  // it's the expected content of out.dat.
  std::vector<Quelm> merged = first;
  // Works out the merge a second time in miniature. Each group of five holds one invalid record,
  // one taken name and three new ones, so the 60 free places are filled after 20 groups, at k =
  // 99. The remaining 900 records get the limit line.
  for (int k = 0; k < kCount; ++k) {
    // A reference, because the edits below must reach the vector that becomes second.dat, not a
    // copy of the record.
    Quelm& quelm = second[k];
    if (k % 5 == 0) quelm.chassis = 0;
    // Replaces the whole record, so its name is one of the first source's from here on. For k = 31
    // that is the name at index 1; only the weight of 77 makes it a different quelm under the same
    // name.
    if (k % 5 == 1) quelm = {.name = first[k % 30].name, .chassis = 5, .weight = 77.0f};
    // Stands before the other tests because the tool asks about the limit first: from k = 100 on,
    // invalid and repeated records are reported as over the limit too. The edits above still apply
    // to them, so the file holds such records beyond that point.
    if (merged.size() >= 90) {
      merge_out += Limit("second.dat");
    } else if (k % 5 == 0) {
      merge_out += Line("second.dat", quelm.name.c_str(), "invalid slot !");
    } else if (k % 5 == 1) {
      // By now `quelm` carries the name taken from the first source, which is the one the tool
      // reads from the file and prints.
      merge_out += Line("second.dat", quelm.name.c_str(), "duplicate name");
    } else {
      merge_out += Line("second.dat", quelm.name.c_str(), "quelm added");
      // Only an accepted record moves the count towards 90; the two refusing branches leave it
      // alone.
      merged.push_back(quelm);
    }
  }
  // The 90 is the 30 copied records plus the 60 added.
  merge_out += Summary("first.dat", 30, "second.dat", kCount, "out.dat", 90);

  // The clean-up tests the joints between chunks in a file rewritten in place. The merge reads a
  // second source that goes on long after the limit is reached, and must still report each of its
  // records.
  const Case cases[] = {
      {.what = "clean-up",
       .files = {{"big.dat", Records(big)}},
       .args = {"big.dat"},
       .out = cleanup_out,
       .status = 0,
       .changed = {{"big.dat", Records(kept)}}},
      {.what = "merge",
       .files = {{"first.dat", Records(first)}, {"second.dat", Records(second)}},
       .args = {"first.dat", "second.dat", "out.dat"},
       .out = merge_out,
       .status = 0,
       .changed = {{"out.dat", Records(merged)}}},
  };
  for (const Case& c : cases) Check(c);
}

// A NaN weight equals no weight, its own bits included: a second-source
// record that repeats a first-source record with a NaN weight byte for
// byte is a duplicate name, not a duplicate quelm.
TEST(EndToEnd, NaNWeightsOnBothSidesAreDuplicateNames) {
  // Used in both sources below, so the two files are identical to the last bit, and a comparison
  // of raw bytes instead of weights would call the records the same.
  const Quelm warden_nan = With(kWarden, [](Quelm& q) { q.weight = fixture::NaN(); });
  // The first source's record is valid in spite of its NaN weight and is copied. The second one is
  // refused for its name, so the destination holds one record, with its NaN bits unchanged.
  const Case cases[] = {
      {.what = "the same NaN record in both sources",
       .files = {{"one.dat", Records({warden_nan})}, {"two.dat", Records({warden_nan})}},
       .args = {"one.dat", "two.dat", "out.dat"},
       .out = Count("one.dat", 1) + Count("two.dat", 1) +
              Line("one.dat", "Warden", "quelm written") +
              Line("two.dat", "Warden", "duplicate name") +
              Summary("one.dat", 1, "two.dat", 1, "out.dat", 1),
       .status = 0,
       .changed = {{"out.dat", Records({warden_nan})}}},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace quelmix
