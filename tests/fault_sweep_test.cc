// SPDX-License-Identifier: MIT
// Every call a run makes on its load and output paths, failed in turn: once
// (transient), from then on (persistent), and for reads also as a read that
// stops half-way without an error. The fault points are the calls of a run
// that meets no fault, so a new call on these paths is swept without a new
// test. After every run: the sources keep their bytes, the target holds its
// old or its complete new bytes, no temporary file and no descriptor is
// left, and the failure prints exactly its documented lines.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "fixture.h"
#include "messages.h"
#include "quelmix/records.h"
#include "run.h"
#include "quelms.h"
#include "test_support.h"

namespace quelmix {
namespace {

using fixture::Quelm;
using testing::FaultyFileSystem;
using testing::OpenDescriptorCount;
using testing::ReadFile;
using testing::ScratchDir;
using testing::StringSink;
using testing::WorkingDirectory;
using testing::WriteFile;

using testing::Printf;

using testing::Count;
using testing::Summary;

std::string Line(const char* file, const Quelm& quelm, const char* verdict) {
  return testing::Line(file, quelm.name.c_str(), verdict);
}

constexpr int kInjected = EIO;
const char kInjectedText[] = "Input/output error";

enum class Fault { kTransient, kPersistent, kShortRead };

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kTransient: return "transient";
    case Fault::kPersistent: return "persistent";
    case Fault::kShortRead: return "short read";
  }
  return "";
}

struct SweepCase {
  std::string what;
  std::vector<std::string> args;                  // 1 (clean-up) or 3 (merge)
  std::map<std::string, std::string> before;      // files created before the run
  std::map<std::string, std::string> links;       // symbolic links: name -> target text
  std::map<std::string, std::string> after;       // files a completed run changes or creates
  std::string out;                                // standard output of a completed run
  bool device_target = false;                     // the target is a character device
  std::size_t chunk = kReadChunk;                 // bytes a source is read in at a time
  std::vector<std::string> options;               // before the file names
  std::string backup;  // the name the target's old file gets, or "" for none
};

// What a run must do when one fault point fails. Loading is held to its
// exact lines; after it, to what a user sees: the message, the report so
// far, the target old or new. Every run, failed or not, leaves no temporary
// and no descriptor open.
struct Expected {
  bool fails = false;
  int at = 0;               // the call whose failure is reported (1-based)
  std::string err;
  bool loading = false;  // the failure comes while the sources are loaded
  std::string out;       // loading: the exact standard output
  std::string out_tail;  // later: what follows the report so far
};

// The first `n` lines of `text`.
std::string FirstLines(const std::string& text, int n) {
  std::size_t end = 0;
  for (int k = 0; k < n; ++k) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// `text` without its last `n` lines.
std::string DropLastLines(const std::string& text, int n) {
  std::size_t end = text.size();
  for (int k = 0; k < n; ++k) end = text.rfind('\n', end - 2) + 1;
  return text.substr(0, end);
}

// Decides, from the calls of a run that met no fault, what failing call
// `nth` must do. Each call is judged by what it is on, never by where it
// comes in the run: a read of a source names the source, a file of the
// backup names the backup, the listing of a folder names the folder, a
// folder's sync names the name it makes last, the look at the folder of a
// simple backup there already names that backup or the target (the call on
// their one folder does not say which of them the run was looking at),
// anything else (the target, its temporary, its folder) names the target.
// Two failures fail no run: closing a file that was only read, and the
// writeback hint; a fault there is met by the next call.
Expected Expect(const SweepCase& c, const std::vector<testing::LoggedCall>& calls, int nth,
                Fault fault) {
  const bool merge = c.args.size() == 3;
  const std::string& target = c.args.back();
  const std::vector<std::string> sources(c.args.begin(), c.args.begin() + (merge ? 2 : 1));
  const auto source_number = [&](const std::string& path) {
    const auto found = std::find(sources.begin(), sources.end(), path);
    return found == sources.end() ? -1 : static_cast<int>(found - sources.begin());
  };
  for (int i = nth - 1; i < static_cast<int>(calls.size()); ++i) {
    const testing::LoggedCall& call = calls[i];
    const bool hit = fault == Fault::kPersistent ||
                     (i + 1 == nth && (fault == Fault::kTransient || call.operation == "ReadAt"));
    if (!hit) continue;
    if (call.operation == "Close" && call.reading) continue;
    if (call.operation == "StartWriteback") continue;
    // The look for a dead run's temporaries, and the lock a run takes on its
    // own, are best effort.
    if (call.operation == "ListFolderIn" || call.operation == "TryLock") continue;
    // The lock that runs of the tool share is a courtesy among them: a run
    // that cannot have it goes on, held by every other guard.
    if (call.operation == "LockExclusive") continue;
    Expected e;
    e.fails = true;
    e.at = i + 1;
    const auto names = [&e](const std::string& name) {
      e.err = name + ": " + kInjectedText + "\n";
    };
    // Before the first source is opened the run only looks at its files:
    // a failure there prints nothing else, and names the file looked at.
    const bool planning = std::none_of(calls.begin(), calls.begin() + i, [](const auto& before) {
      return before.operation == "OpenForReading";
    });
    if (planning && call.operation != "OpenForReading") {
      e.loading = true;
      e.out = "";
    }
    if (call.operation == "Allocate") {
      // The buffer of a source: the first source's fails before any line,
      // the second's after the first's count.
      e.loading = true;
      e.out = source_number(call.path) == 0 ? "Memory allocation error !\n"
                                            : FirstLines(c.out, 1) + "Memory allocation error\n";
    } else if (call.operation == "OpenForReading" || call.operation == "MeasureSize") {
      e.loading = true;
      names(call.path);
    } else if (call.operation == "ReadAt") {
      // Each source is read once, by its pass: a failed read follows the
      // report so far.
      const auto records = c.before.at(call.path).size() / kRecordSize;
      e.err = call.path + ": " +
              (fault == Fault::kShortRead ? "Unexpected end of file" : kInjectedText) + "\n";
      e.out_tail = Printf("Could not read %d quelms from %s !\n", static_cast<int>(records),
                          call.path.c_str());
    } else if (!c.backup.empty() && (call.path == c.backup || call.to == c.backup ||
                                     call.to.rfind("." + c.backup + ".quelmix-link", 0) == 0)) {
      // The hidden link a backup replaces the one before it through is the
      // backup's.
      names(c.backup);
    } else if (call.operation == "ListFolder") {
      names(call.path.empty() ? "." : call.path);
    } else if (call.operation == "SyncDirectory") {
      // It makes the last name given in the folder last: the backup's, or
      // the target's.
      const auto named = std::find_if(calls.rbegin() + (calls.size() - i), calls.rend(),
                                      [](const auto& before) { return !before.to.empty(); });
      names(named != calls.rend() && named->to == c.backup ? c.backup : target);
    } else {
      names(planning && source_number(call.path) >= 0 ? call.path : target);
    }
    return e;
  }
  return Expected{};
}

// Counts over all cases, reported once at the end.
struct Figures {
  int fault_points = 0;
  int runs = 0;
};

class FaultSweep : public ::testing::Test {
 protected:
  // Creates the case's files in `dir`.
  static void Populate(const SweepCase& c, const ScratchDir& dir) {
    for (const auto& [name, bytes] : c.before) WriteFile(dir / name, bytes);
    for (const auto& [name, target] : c.links)
      ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
  }

  // One run of the case under `file_system`, in a fresh folder; checks
  // everything that must hold whether or not the run failed.
  static void RunOnce(const SweepCase& c, FaultyFileSystem& file_system, bool* done,
                      std::string* out, std::string* err, ScratchDir& dir) {
    Populate(c, dir);
    if (c.device_target) {
      ASSERT_EQ(mknod((dir / c.args.back()).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    WorkingDirectory in(dir.path());
    StringSink sink;
    Failure failure;
    const int descriptors = OpenDescriptorCount();
    {
      Report report(sink);
      std::vector<std::string> words = c.options;
      words.insert(words.end(), c.args.begin(), c.args.end());
      *done = quelmix::Run(file_system, report, words, &failure, c.chunk).ending == Ending::kDone;
      report.Flush();
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a descriptor was leaked";
    EXPECT_EQ(file_system.open_handles(), 0);
    *out = sink.text();
    *err = "";
    if (!*done) {
      // As the entry point reports it before ending with status 1.
      const auto lines = messages::Describe(failure);
      *out += lines.standard_output;
      *err = lines.standard_error;
    }
  }

  // The files of the folder: sources unchanged, the target old or new as
  // `target_new` says, and nothing else.
  static void CheckFiles(const SweepCase& c, const ScratchDir& dir, bool target_new) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : c.before) names.insert(name);
    for (const auto& [name, target] : c.links) names.insert(name);
    if (c.device_target) names.insert(c.args.back());
    for (const auto& [name, bytes] : c.after) {
      if (target_new) names.insert(name);
      const auto old = c.before.count(name) ? std::optional(c.before.at(name)) : std::nullopt;
      if (target_new) {
        EXPECT_EQ(testing::Difference(ReadFile(dir / name), bytes), "")
            << name << " should hold its new bytes";
      } else if (old) {
        EXPECT_EQ(testing::Difference(ReadFile(dir / name), *old), "")
            << name << " should hold its old bytes";
      } else {
        EXPECT_FALSE(ReadFile(dir / name)) << name << " was created";
      }
    }
    for (const auto& [name, bytes] : c.before) {
      if (!c.after.count(name) && name != c.backup) {
        EXPECT_EQ(ReadFile(dir / name), bytes) << name << " changed";
      }
    }
    // The backup is made just before the rename: a run that replaced its
    // target has it; one that failed before may have it, holding the old
    // bytes, or still the backup before it.
    if (!c.backup.empty()) {
      const auto backup = ReadFile(dir / c.backup);
      if (target_new) {
        EXPECT_TRUE(backup) << "no backup";
      }
      if (backup) {
        names.insert(c.backup);
        const bool older = !target_new && c.before.count(c.backup) &&
                           *backup == c.before.at(c.backup);
        if (!older) {
          EXPECT_EQ(testing::Difference(backup, c.before.at(c.args.back())), "")
              << c.backup << " should hold the old bytes";
        }
      }
    }
    const auto listed = dir.List();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names)
        << "a temporary file was left, or a file is missing";
  }

  static void Sweep(const SweepCase& c, Figures* figures) {
    SCOPED_TRACE(c.what);
    // A run without a fault gives the fault points.
    std::vector<testing::LoggedCall> calls;
    {
      ScratchDir dir;
      FaultyFileSystem file_system;
      bool done = false;
      std::string out, err;
      RunOnce(c, file_system, &done, &out, &err, dir);
      ASSERT_TRUE(done);
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(err, "");
      CheckFiles(c, dir, true);
      // Removals, which fail only when all are refused, are no fault points.
      for (const testing::LoggedCall& call : file_system.logged())
        if (call.operation != "Remove") calls.push_back(call);
    }
    figures->fault_points += static_cast<int>(calls.size());
    for (Fault fault : {Fault::kTransient, Fault::kPersistent, Fault::kShortRead}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(FaultName(fault)) + " fault at call " + std::to_string(nth) +
                     (nth <= static_cast<int>(calls.size())
                          ? " (" + calls[nth - 1].operation + " " + calls[nth - 1].path + ")"
                          : ""));
        ScratchDir dir;
        FaultyFileSystem file_system;
        if (fault == Fault::kShortRead)
          file_system.ShortRead(testing::NthCall(nth));
        else
          file_system.FailCall(nth, kInjected, fault == Fault::kPersistent);
        bool done = false;
        std::string out, err;
        RunOnce(c, file_system, &done, &out, &err, dir);
        ++figures->runs;
        const Expected expected = Expect(c, calls, nth, fault);
        if (file_system.calls() < nth) {
          // The run got through without meeting the fault: the sweep is over.
          EXPECT_TRUE(done);
          break;
        }
        EXPECT_EQ(done, !expected.fails);
        EXPECT_EQ(err, expected.err);
        if (!expected.fails) {
          EXPECT_EQ(out, c.out);
          CheckFiles(c, dir, true);
        } else if (expected.loading) {
          EXPECT_EQ(out, expected.out);
          CheckFiles(c, dir, false);
        } else {
          // The report so far, whole lines from its start but never its
          // outcome lines (and the backup's), then the failure's own line.
          const int outcome_lines = (c.args.size() == 3 ? 2 : 1) + (c.backup.empty() ? 0 : 1);
          const std::string report = DropLastLines(c.out, outcome_lines);
          ASSERT_GE(out.size(), expected.out_tail.size()) << out;
          const std::string head = out.substr(0, out.size() - expected.out_tail.size());
          EXPECT_EQ(out.substr(head.size()), expected.out_tail);
          EXPECT_EQ(report.compare(0, head.size(), head), 0) << "not the report so far: " << out;
          EXPECT_GE(head.size(), FirstLines(c.out, c.args.size() == 3 ? 2 : 1).size());
          EXPECT_EQ(head.back(), '\n');
          // Only a failure after the rename onto the target finds the new
          // bytes in place.
          const bool renamed = std::any_of(
              calls.begin(), calls.begin() + expected.at - 1, [&](const auto& call) {
                return call.operation == "Rename" && c.after.count(call.to) > 0;
              });
          CheckFiles(c, dir, renamed);
        }
      }
    }
  }
};

std::vector<SweepCase> Cases() {
  const std::string a = fixture::File({kWarden, kBroken});
  const std::string b = fixture::File({kKestrel});
  const std::string merged = fixture::File({kWarden, kKestrel});
  const std::string merge_lines = Count("a.dat", 2) + Count("b.dat", 1) +
                                  Line("a.dat", kWarden, "quelm written") +
                                  Line("a.dat", kBroken, "invalid slot !") +
                                  Line("b.dat", kKestrel, "quelm added");
  auto summary = [](const char* d) { return Summary("a.dat", 2, "b.dat", 1, d, 2); };

  std::vector<SweepCase> cases = {
      {"clean-up",
       {"a.dat"},
       {{"a.dat", fixture::File({kWarden, kBroken, kKestrel})}},
       {},
       {{"a.dat", merged}},
       Count("a.dat", 3) + Line("a.dat", kWarden, "quelm written") +
           Line("a.dat", kBroken, "invalid slot !") + Line("a.dat", kKestrel, "quelm written") +
           "a.dat cleaned, 1 invalid slot(s) erased\n"},
      {"clean-up with nothing to erase: the file is probed and left as it is",
       {"a.dat"},
       {{"a.dat", fixture::File({kWarden, kKestrel})}},
       {},
       {{"a.dat", fixture::File({kWarden, kKestrel})}},
       Count("a.dat", 2) + Line("a.dat", kWarden, "quelm written") +
           Line("a.dat", kKestrel, "quelm written") + "a.dat cleaned, 0 invalid slot(s) erased\n"},
      {"merge into a new file",
       {"a.dat", "b.dat", "d.dat"},
       {{"a.dat", a}, {"b.dat", b}},
       {},
       {{"d.dat", merged}},
       merge_lines + summary("d.dat")},
      {"merge over an existing file",
       {"a.dat", "b.dat", "d.dat"},
       {{"a.dat", a}, {"b.dat", b}, {"d.dat", "old bytes"}},
       {},
       {{"d.dat", merged}},
       merge_lines + summary("d.dat")},
      {"merge over the first source",
       {"a.dat", "b.dat", "a.dat"},
       {{"a.dat", a}, {"b.dat", b}},
       {},
       {{"a.dat", merged}},
       merge_lines + summary("a.dat")},
      {"merge over the second source",
       {"a.dat", "b.dat", "b.dat"},
       {{"a.dat", a}, {"b.dat", b}},
       {},
       {{"b.dat", merged}},
       merge_lines + summary("b.dat")},
      {"merge through a symbolic link",
       {"a.dat", "b.dat", "link.dat"},
       {{"a.dat", a}, {"b.dat", b}, {"real.dat", "old bytes"}},
       {{"link.dat", "real.dat"}},
       {{"real.dat", merged}},
       merge_lines + summary("link.dat")},
  };

  // Sources larger than a chunk, read by their pass in chunks of two
  // records: every kind of read, the first, a middle one and a short last
  // one, on either pass, and the first source's records kept before the
  // first erased one copied into the temporary.
  const std::string five = fixture::File({kWarden, kBroken, kKestrel, kBroken, kLancer});
  const Quelm hornet{.name = "Hornet", .chassis = 8, .weight = 40.0f, .cost = 5000, .fill = 7};
  const std::string three = fixture::File({kBroken, kLancer, hornet});
  std::string five_lines;
  for (const Quelm* quelm : {&kWarden, &kBroken, &kKestrel, &kBroken, &kLancer})
    five_lines += Line("a.dat", *quelm, quelm->chassis != 0 ? "quelm written" : "invalid slot !");
  const std::size_t two = 2 * kRecordSize;
  SweepCase chunked_cleanup{"clean-up read in chunks",
                            {"a.dat"},
                            {{"a.dat", five}},
                            {},
                            {{"a.dat", fixture::File({kWarden, kKestrel, kLancer})}},
                            Count("a.dat", 5) + five_lines +
                                "a.dat cleaned, 2 invalid slot(s) erased\n"};
  chunked_cleanup.chunk = two;
  cases.push_back(chunked_cleanup);
  SweepCase chunked_merge{
      "merge read in chunks",
      {"a.dat", "b.dat", "d.dat"},
      {{"a.dat", five}, {"b.dat", three}},
      {},
      {{"d.dat", fixture::File({kWarden, kKestrel, kLancer, hornet})}},
      Count("a.dat", 5) + Count("b.dat", 3) + five_lines +
          Line("b.dat", kBroken, "invalid slot !") + Line("b.dat", kLancer, "duplicate quelm") +
          Line("b.dat", hornet, "quelm added") + Summary("a.dat", 5, "b.dat", 3, "d.dat", 4)};
  chunked_merge.chunk = two;
  cases.push_back(chunked_merge);

  // A merge over an all-valid first source leaves it as it is until a record
  // is added; here that happens in the second source's last chunk, after a
  // chunk that added nothing: the temporary is created then, and gets the
  // first source's records, copied from the file, and the new one.
  const std::string both = fixture::File({kWarden, kKestrel});
  const std::string both_lines =
      Line("a.dat", kWarden, "quelm written") + Line("a.dat", kKestrel, "quelm written");
  const std::string refused = Line("b.dat", kWarden, "duplicate quelm") +
                              Line("b.dat", kBroken, "invalid slot !") +
                              Line("b.dat", kKestrel, "duplicate quelm");
  SweepCase added_late{"merge over an all-valid first source, adding in a later chunk",
                       {"a.dat", "b.dat", "a.dat"},
                       {{"a.dat", both},
                        {"b.dat", fixture::File({kWarden, kBroken, kKestrel, kLancer})}},
                       {},
                       {{"a.dat", fixture::File({kWarden, kKestrel, kLancer})}},
                       Count("a.dat", 2) + Count("b.dat", 4) + both_lines + refused +
                           Line("b.dat", kLancer, "quelm added") +
                           Summary("a.dat", 2, "b.dat", 4, "a.dat", 3)};
  added_late.chunk = two;
  cases.push_back(added_late);
  SweepCase adds_nothing{"merge over an all-valid first source that adds nothing",
                         {"a.dat", "b.dat", "a.dat"},
                         {{"a.dat", both}, {"b.dat", fixture::File({kWarden, kBroken, kKestrel})}},
                         {},
                         {{"a.dat", both}},
                         Count("a.dat", 2) + Count("b.dat", 3) + both_lines + refused +
                             Summary("a.dat", 2, "b.dat", 3, "a.dat", 2)};
  adds_nothing.chunk = two;
  cases.push_back(adds_nothing);

  // Runs of valid records over 1 MiB, read in chunks of 1 MiB: the output
  // is written during the pass, at the end of each chunk, in pieces that
  // end inside a chunk and at its end.
  std::vector<Quelm> big(1300, kKestrel);
  big.push_back(kBroken);
  big.insert(big.end(), 5, kWarden);
  big.push_back(kBroken);
  big.insert(big.end(), 1300, kKestrel);
  std::vector<Quelm> kept;
  std::string big_lines = Count("big.dat", static_cast<unsigned>(big.size()));
  for (const Quelm& quelm : big) {
    const bool valid = quelm.chassis != 0;
    if (valid) kept.push_back(quelm);
    big_lines += Line("big.dat", quelm, valid ? "quelm written" : "invalid slot !");
  }
  SweepCase large{"clean-up of a file over 1 MiB",
                  {"big.dat"},
                  {{"big.dat", fixture::File(big)}},
                  {},
                  {{"big.dat", fixture::File(kept)}},
                  big_lines + "big.dat cleaned, 2 invalid slot(s) erased\n"};
  large.chunk = std::size_t{1} << 20;
  cases.push_back(large);

  // Backups: a simple one, made under a name of its own and renamed; and
  // a numbered one past those in the folder, looked for in its listing.
  SweepCase simple_backup{"clean-up keeping a simple backup",
                          {"a.dat"},
                          {{"a.dat", fixture::File({kWarden, kBroken})}},
                          {},
                          {{"a.dat", fixture::File({kWarden})}},
                          Count("a.dat", 2) + Line("a.dat", kWarden, "quelm written") +
                              Line("a.dat", kBroken, "invalid slot !") +
                              "a.dat cleaned, 1 invalid slot(s) erased\n" +
                              "a.dat: old file kept as a.dat~\n"};
  simple_backup.options = {"--backup=simple"};
  simple_backup.backup = "a.dat~";
  cases.push_back(simple_backup);
  // One that replaces the backup before it, through a hidden link of its
  // own: no failure leaves that link.
  SweepCase over_older = simple_backup;
  over_older.what = "clean-up keeping a simple backup over an older one";
  over_older.before["a.dat~"] = "an older backup";
  cases.push_back(over_older);
  SweepCase numbered_backup{"merge over an existing file keeping a numbered backup",
                            {"a.dat", "b.dat", "d.dat"},
                            {{"a.dat", a}, {"b.dat", b}, {"d.dat", "old bytes"},
                             {"d.dat.~1~", "an older backup"}},
                            {},
                            {{"d.dat", merged}},
                            merge_lines + summary("d.dat") +
                                "d.dat: old file kept as d.dat.~2~\n"};
  numbered_backup.options = {"--backup=existing"};
  numbered_backup.backup = "d.dat.~2~";
  cases.push_back(numbered_backup);

  // A device is written in place; mknod needs privilege.
  ScratchDir probe;
  if (mknod((probe / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    SweepCase device{"merge into a character device",
                     {"a.dat", "b.dat", "null"},
                     {{"a.dat", a}, {"b.dat", b}},
                     {},
                     {},
                     merge_lines + summary("null")};
    device.device_target = true;
    cases.push_back(device);
  }
  return cases;
}

TEST_F(FaultSweep, EveryCallOfEveryRunFailsSafely) {
  Figures figures;
  for (const SweepCase& c : Cases()) Sweep(c, &figures);
  std::printf("[  sweep   ] %d fault points, %d runs\n", figures.fault_points, figures.runs);
  EXPECT_GT(figures.fault_points, 0);
}

}  // namespace
}  // namespace quelmix
