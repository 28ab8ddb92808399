// SPDX-License-Identifier: MIT
#include "merge_check.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "failure.h"
#include "memory_file_system.h"
#include "messages.h"
#include "report.h"
#include "run.h"
#include "string_sink.h"

namespace quelmix::fuzz {
namespace {

// Offsets and sizes of the stored record, restated here so that the checks
// do not lean on the code they check.
constexpr std::size_t kSize = 820;
constexpr std::size_t kChassis = 21;
constexpr std::size_t kWeight = 656;
constexpr std::size_t kCost = 812;
constexpr std::size_t kNameBytes = 21;
constexpr std::uint64_t kLimit = 90;
// Compact inputs stop growing a source here. 150 records stay well above the
// limit of 90, and a block of them (123,000 bytes) stays below the 128 KiB
// beyond which AddressSanitizer maps fresh pages for every allocation: the
// sources, their copies in memory and the tool's blocks are then reused
// memory, and a run costs a fraction of a millisecond instead of several.
constexpr std::size_t kMaxCompactRecords = 150;

const char* const kClasses[] = {"recon", "light", "medium", "heavy", "assault"};
constexpr std::string_view kOld = "old bytes";

// How the input bytes are read: the first byte chooses the run.
struct Plan {
  bool cleanup = false;
  int destination = 0;        // 0 new d.dat, 1 existing d.dat, 2 a.dat, 3 b.dat
  bool same_source = false;   // the second source is a.dat again
  bool compact = false;       // records built from short descriptions
  bool through_link = false;  // the destination is named by the link l.dat
  std::size_t chunk = kReadChunk;  // bytes a source is read in at a time
};

std::uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float WeightOf(const unsigned char* r) {
  const std::uint32_t bits = Le32(r + kWeight);
  float weight;
  std::memcpy(&weight, &bits, sizeof weight);
  return weight;
}

bool Valid(const unsigned char* r) {
  return r[kChassis] >= 1 && r[kChassis] <= 20 && !(WeightOf(r) < 10.0f);
}

int ClassOf(const unsigned char* r) { return (r[kChassis] - 1) / 4; }

std::string_view NameOf(const unsigned char* r) {
  std::size_t n = 0;
  while (n < kNameBytes && r[n] != 0) ++n;
  return std::string_view(reinterpret_cast<const char*>(r), n);
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// One record from a six-byte description: which source and how many copies,
// name, chassis, weight, cost and the seed of the carried bytes. The few
// names, weights and costs make duplicates, clashes and the limit likely.
void AddCompact(const std::uint8_t* d, std::string* a, std::string* b) {
  static const std::string_view kNames[] = {"Warden", "warden", "Lancer", "", "Kestrel",
                                            "Twenty-one-bytes-name", "Line\nbreak", "Titan"};
  static const float kWeights[] = {9.99f,  10.0f, std::nextafter(10.0f, 0.0f), 42.5f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(), 55.0f};
  std::string& source = (d[0] & 0x80) ? *b : *a;
  if (source.size() >= kMaxCompactRecords * kSize) return;
  char record[kSize] = {};
  for (std::size_t k = kNameBytes; k < kSize; ++k)
    record[k] = static_cast<char>((d[5] + k * 7) & 0xFF);
  const std::string_view name = kNames[d[1] % 8];
  name.copy(record, name.size());
  // Bytes after the name's end must never matter.
  if (name.size() + 1 < kNameBytes) record[name.size() + 1] = static_cast<char>(d[1] >> 3);
  record[kChassis] = static_cast<char>(d[2] % 22);
  const float weight = kWeights[d[3] % 8];
  std::memcpy(&record[kWeight], &weight, 4);  // little-endian hosts only
  const std::uint32_t cost = d[4] % 4;
  std::memcpy(&record[kCost], &cost, 4);
  for (int copy = 0; copy <= (d[0] & 0x3F) && source.size() < kMaxCompactRecords * kSize; ++copy)
    source.append(record, kSize);
}

// Both sources built from compact descriptions, in blocks reserved at their
// largest size so that they never move while growing.
void BuildCompact(const std::uint8_t* data, std::size_t size, std::string* a, std::string* b) {
  a->reserve(kMaxCompactRecords * kSize);
  b->reserve(kMaxCompactRecords * kSize);
  for (std::size_t at = 1; at + 6 <= size; at += 6) AddCompact(data + at, a, b);
}

// Reads the output text in order, failing at the first mismatch. Expected
// text is matched piece by piece, without building it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool Take(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  // At most `width` bytes of `text`, blank-filled to `width`.
  bool TakeField(std::string_view text, std::size_t width) {
    static constexpr std::string_view kBlanks = "                ";
    const std::string_view shown = text.substr(0, width);
    return Take(shown) && Take(kBlanks.substr(0, width - shown.size()));
  }
  // "<file> : <name> -> ", the head of every per-record line.
  bool TakeHead(std::string_view file, std::string_view name) {
    return TakeField(file, 10) && Take(" : ") && TakeField(name, 15) && Take(" -> ");
  }
  bool TakeLineRest(std::string_view* rest) {
    const std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) return false;
    *rest = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string Number(std::uint64_t n) { return std::to_string(n); }

// Whether `verdict` is the weight-class line of a record of class `own`
// against a first-source class `other`.
bool IsClassVerdict(std::string_view verdict, int own, int other) {
  Reader reader(verdict);
  return reader.Take("is ") && reader.Take(kClasses[own]) && reader.Take(", should be ") &&
         reader.Take(kClasses[other]) && reader.Take(" !") && reader.AtEnd();
}

// Whether `bytes` are exactly `records`, in order.
bool HoldsExactly(std::optional<std::string_view> bytes,
                  const std::vector<const unsigned char*>& records) {
  if (!bytes || bytes->size() != records.size() * kSize) return false;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (std::memcmp(bytes->data() + i * kSize, records[i], kSize) != 0) return false;
  return true;
}

// One trial: a run of the tool in memory, what it was given and what it
// did. The sources are a.dat and b.dat; the second source is b.dat, or a.dat
// again.
struct Trial {
  Plan plan;
  std::string built_first, built_second;  // compact sources, built here
  std::string_view first;   // a.dat, the first source
  std::string_view b_dat;   // b.dat
  std::string_view second;  // the second source's bytes
  std::string second_path;  // the second source's name
  std::string replaced;     // the file the destination stands for
  std::string destination;  // the destination as typed
  testing::MemoryFileSystem file_system;
  std::vector<std::string> paths_before;
  bool done = false;
  Failure failure;
  testing::StringSink console;  // the lines the passes wrote
  // The same run with --check, made first.
  RunResult check{.ending = Ending::kFailed, .check = true};
  Failure check_failure;
  testing::StringSink check_console;
  bool check_changed_a_file = false;
};

// The report read so far, and the records the replaced file must hold, in
// order, as its lines select them.
struct Reading {
  explicit Reading(std::string_view report) : reader(report) {}
  Reader reader;
  std::vector<const unsigned char*> selected;
  std::uint64_t copied = 0;  // selected by the copy pass
};

// A property of a run: "" when it holds, else what is broken. Those about
// the report read it on from where the one before stopped.
using Property = std::string (*)(const Trial& run, Reading* reading);

bool FirstIsRecordFile(const Trial& run) {
  return !run.first.empty() && run.first.size() % kSize == 0;
}

bool SecondIsRecordFile(const Trial& run) {
  return run.plan.cleanup || (!run.second.empty() && run.second.size() % kSize == 0);
}

std::uint64_t FirstCount(const Trial& run) { return run.first.size() / kSize; }

std::uint64_t SecondCount(const Trial& run) {
  return run.plan.cleanup ? 0 : run.second.size() / kSize;
}

// A clean-up with no valid record, and a merge none of whose lines
// selected a record, stop after their passes. Either names the file it
// would have written.
std::string NothingSelected(const Trial& run, Reading* reading) {
  if (run.plan.cleanup) {
    for (std::uint64_t i = 0; i < FirstCount(run); ++i)
      if (Valid(Bytes(run.first) + i * kSize)) return "a clean-up with a valid record wrote none";
  } else if (!reading->selected.empty()) {
    return "a merge that selected records wrote none";
  }
  if (!reading->reader.AtEnd()) return "lines after the passes of a run that wrote nothing";
  const std::string& written = run.plan.cleanup ? std::string("a.dat") : run.destination;
  if (run.failure.path != written) return "a run that wrote nothing names another file";
  return "";
}

// The first byte chooses the run.
Plan PlanOf(std::uint8_t choice) {
  Plan plan;
  plan.cleanup = choice & 1;
  plan.destination = (choice >> 1) & 3;
  plan.same_source = choice & 8;
  plan.compact = choice & 16;
  plan.through_link = choice & 32;
  // Chunks of one to three records make the passes read the sources in
  // several reads, over the same buffer.
  if (const int records = choice >> 6) plan.chunk = static_cast<std::size_t>(records) * kRecordSize;
  return plan;
}

// Cuts the sources and the names of the run from the input. Raw sources are
// the input's own bytes; compact ones are built here.
void Cut(const std::uint8_t* data, std::size_t size, Trial* run) {
  run->plan = PlanOf(data[0]);
  if (run->plan.compact) {
    BuildCompact(data, size, &run->built_first, &run->built_second);
    run->first = run->built_first;
    run->b_dat = run->built_second;
  } else {
    const std::size_t rest = size - 3;
    const std::size_t split = (data[1] | (data[2] << 8)) % (rest + 1);
    run->first = std::string_view(reinterpret_cast<const char*>(data + 3), split);
    run->b_dat = std::string_view(reinterpret_cast<const char*>(data + 3 + split), rest - split);
  }
  run->second = run->plan.same_source ? run->first : run->b_dat;
  run->second_path = run->plan.same_source ? "a.dat" : "b.dat";
  static const char* const kDestinations[] = {"d.dat", "d.dat", "a.dat", "b.dat"};
  run->replaced = kDestinations[run->plan.destination];
  run->destination = run->plan.through_link ? "l.dat" : run->replaced;
}

// Lays out the files and runs the tool on them.
void Execute(Trial* run) {
  testing::MemoryFileSystem& file_system = run->file_system;
  file_system.Put("a.dat", run->first);
  file_system.Put("b.dat", run->b_dat);
  if (run->plan.destination == 1) file_system.Put("d.dat", kOld);
  if (run->plan.through_link) file_system.Link("l.dat", run->replaced);
  run->paths_before = file_system.Paths();
  const std::vector<std::string> arguments =
      run->plan.cleanup ? std::vector<std::string>{"a.dat"}
                        : std::vector<std::string>{"a.dat", run->second_path, run->destination};
  {
    Report report(run->check_console);
    std::vector<std::string> check = {"--check"};
    check.insert(check.end(), arguments.begin(), arguments.end());
    run->check = quelmix::Run(file_system, report, check, &run->check_failure, run->plan.chunk);
    report.Flush();
    run->check_changed_a_file =
        file_system.Paths() != run->paths_before || file_system.Get("a.dat") != run->first ||
        file_system.Get("b.dat") != run->b_dat ||
        (run->plan.destination == 1 && file_system.Get("d.dat") != kOld);
  }
  {
    Report report(run->console);
    run->done =
        quelmix::Run(file_system, report, arguments, &run->failure, run->plan.chunk).ending ==
        Ending::kDone;
    report.Flush();
  }
}

std::string NoFileLeftOpen(const Trial& run, Reading*) {
  if (run.file_system.open_handles() != 0) return "a file was left open";
  return "";
}

// Whether the run failed for having no record to write.
bool NothingToWrite(const Trial& run) {
  return !run.done && run.failure.error == kErrorNothingToWrite;
}

// A run fails exactly when a source is no record file, or when it would
// write no record (whose lines are checked then).
std::string FailsOnlyForSizes(const Trial& run, Reading*) {
  const bool sources_ok = FirstIsRecordFile(run) && SecondIsRecordFile(run);
  if (!run.done && sources_ok && !NothingToWrite(run)) return "a run on two record files failed";
  if (run.done && !sources_ok) return "a source that is no record file was accepted";
  return "";
}

std::string FailedRunChangesNoFile(const Trial& run, Reading*) {
  const testing::MemoryFileSystem& file_system = run.file_system;
  if (file_system.Paths() != run.paths_before) return "a failed run created or removed a file";
  if (file_system.Get("a.dat") != run.first || file_system.Get("b.dat") != run.b_dat)
    return "a failed run changed a source";
  if (run.plan.destination == 1 && file_system.Get("d.dat") != kOld)
    return "a failed run changed the destination";
  return "";
}

// The only failure a run without faults may meet: a source whose size is 0
// or not a multiple of the record size, the first source tested first.
std::string FailureLines(const Trial& run, Reading*) {
  const bool first_bad = !FirstIsRecordFile(run);
  const std::string& bad = first_bad ? std::string("a.dat") : run.second_path;
  const std::size_t bytes = first_bad ? run.first.size() : run.second.size();
  const std::string out = run.console.text() + messages::Describe(run.failure).standard_output;
  if (run.failure.step != Step::kNotRecordFile) return "a run failed other than for its sizes";
  if (out != bad + " is not a quelm datafile " + Number(bytes) + " !\n")
    return "wrong lines for a source that is no record file: " + out;
  return "";
}

std::string RecordCountLines(const Trial& run, Reading* reading) {
  Reader& reader = reading->reader;
  if (!reader.TakeField("a.dat", 10) ||
      !reader.Take(" consists of " + Number(FirstCount(run)) + " quelms\n"))
    return "first record-count line";
  if (!run.plan.cleanup && (!reader.TakeField(run.second_path, 10) ||
                            !reader.Take(" consists of " + Number(SecondCount(run)) + " quelms\n")))
    return "second record-count line";
  return "";
}

// The copy pass: one line per record, the valid ones selected in order.
std::string CopyPassLines(const Trial& run, Reading* reading) {
  const std::uint64_t first_count = FirstCount(run);
  reading->selected.reserve(first_count + SecondCount(run));
  for (std::uint64_t i = 0; i < first_count; ++i) {
    const unsigned char* record = Bytes(run.first) + i * kSize;
    if (!reading->reader.TakeHead("a.dat", NameOf(record)) ||
        !reading->reader.Take(Valid(record) ? "quelm written\n" : "invalid slot !\n"))
      return "copy-pass line of record " + Number(i) + " at byte " +
             Number(reading->reader.pos());
    if (Valid(record)) reading->selected.push_back(record);
  }
  reading->copied = reading->selected.size();
  return "";
}

std::string CleanupLine(const Trial& run, Reading* reading) {
  const std::uint64_t erased = FirstCount(run) - reading->copied;
  if (!reading->reader.Take("a.dat cleaned, " + Number(erased) + " invalid slot(s) erased\n") ||
      !reading->reader.AtEnd())
    return "clean-up line";
  return "";
}

// The merge pass: one line per record, each verdict borne out by the
// records, the added ones valid and selected in order.
std::string MergePassLines(const Trial& run, Reading* reading) {
  Reader& reader = reading->reader;
  std::vector<const unsigned char*>& selected = reading->selected;
  const std::uint64_t first_count = FirstCount(run);
  const std::uint64_t second_count = SecondCount(run);
  std::set<std::string_view> first_names;
  std::set<int> first_classes;
  for (std::uint64_t j = 0; j < first_count; ++j) {
    const unsigned char* record = Bytes(run.first) + j * kSize;
    first_names.insert(NameOf(record));
    if (Valid(record)) first_classes.insert(ClassOf(record));
  }
  for (std::uint64_t i = 0; i < second_count; ++i) {
    const unsigned char* record = Bytes(run.second) + i * kSize;
    const auto where = [i] { return " for second-source record " + Number(i); };
    if (selected.size() >= kLimit) {
      if (!reader.Take("90 quelms is maximum for ") || !reader.TakeField(run.second_path, 10) ||
          !reader.Take("\n"))
        return "no limit line" + where();
      continue;
    }
    if (!reader.TakeHead(run.second_path, NameOf(record))) return "record head" + where();
    std::string_view verdict;
    if (!reader.TakeLineRest(&verdict)) return "unfinished line" + where();
    const bool valid = Valid(record);
    const bool clash = first_names.count(NameOf(record)) > 0;
    const bool other_class =
        valid && (first_classes.size() > 1 ||
                  (first_classes.size() == 1 && *first_classes.begin() != ClassOf(record)));
    if (verdict == "invalid slot !") {
      if (valid) return "a valid record called invalid" + where();
    } else if (!valid) {
      return "an invalid record not called invalid" + where();
    } else if (verdict == "duplicate quelm" || verdict == "duplicate name") {
      if (!clash) return "a duplicate without a same-named record" + where();
    } else if (verdict.starts_with("is ")) {
      bool known = false;
      for (int c : first_classes)
        known |= c != ClassOf(record) && IsClassVerdict(verdict, ClassOf(record), c);
      if (!known)
        return "a weight-class line without such a class: " + std::string(verdict) + where();
    } else if (verdict == "quelm added") {
      if (clash || other_class) return "an added record clashes" + where();
      selected.push_back(record);
    } else {
      return "unknown verdict: " + std::string(verdict) + where();
    }
    if (valid && verdict != "quelm added" && !clash && !other_class)
      return "a record refused with no reason" + where();
  }
  return "";
}

std::string SummaryLines(const Trial& run, Reading* reading) {
  const std::uint64_t written = reading->selected.size();
  if (!reading->reader.Take("Merged a.dat [" + Number(FirstCount(run)) + " slots] with " +
                            run.second_path + " [" + Number(SecondCount(run)) + " slots]\n=> " +
                            run.destination + " [" + Number(written) + " quelms]\n") ||
      !reading->reader.AtEnd())
    return "summary lines";
  return "";
}

// The destination holds at most 90 records, unless the copy pass alone
// wrote more, and then nothing of the second source.
std::string LimitKept(const Trial&, Reading* reading) {
  const std::uint64_t written = reading->selected.size();
  if (reading->copied >= kLimit ? written != reading->copied : written > kLimit)
    return "the limit was passed";
  return "";
}

// The file a run that completes replaces.
std::string Target(const Trial& run) { return run.plan.cleanup ? "a.dat" : run.replaced; }

std::string OutputHoldsTheSelection(const Trial& run, Reading* reading) {
  if (!HoldsExactly(run.file_system.Get(Target(run)), reading->selected))
    return "the output holds other bytes";
  return "";
}

// Every file but the replaced one keeps its old bytes.
std::string OtherFilesKept(const Trial& run, Reading*) {
  const std::string target = Target(run);
  const testing::MemoryFileSystem& file_system = run.file_system;
  if (target != "a.dat" && file_system.Get("a.dat") != run.first) return "a.dat changed";
  if (target != "b.dat" && file_system.Get("b.dat") != run.b_dat) return "b.dat changed";
  if (run.plan.destination == 1 && target != "d.dat" && file_system.Get("d.dat") != kOld)
    return "d.dat changed";
  return "";
}

// The files afterwards are those before and the replaced one.
std::string NoTemporaryLeft(const Trial& run, Reading*) {
  std::set<std::string> paths(run.paths_before.begin(), run.paths_before.end());
  paths.insert(Target(run));
  if (run.file_system.Paths() != std::vector<std::string>(paths.begin(), paths.end()))
    return "a temporary file was left";
  return "";
}

// The check printed what the run printed, changed nothing, failed as the
// run failed, and found a record left out exactly when the run left one out.
std::string CheckForetoldTheRun(const Trial& run, Reading* reading) {
  if (run.check_changed_a_file) return "a check changed a file";
  if (run.check_console.text() != run.console.text()) return "a check printed other lines";
  if (!run.done) {
    const Failure& a = run.failure;
    const Failure& b = run.check_failure;
    if (ExitStatus(run.check) != 2 || a.step != b.step || a.path != b.path || a.error != b.error ||
        a.number != b.number)
      return "a check failed otherwise than the run";
    return "";
  }
  const bool dropped = reading->selected.size() < FirstCount(run) + SecondCount(run);
  if (ExitStatus(run.check) != (dropped ? 1 : 0)) return "a check's status is wrong";
  return "";
}

// What each kind of run must keep, in the order they are checked: the
// first broken one is reported.
constexpr Property kFailedRun[] = {NoFileLeftOpen, FailsOnlyForSizes, FailedRunChangesNoFile,
                                   FailureLines, CheckForetoldTheRun};
constexpr Property kNothingWrittenCleanup[] = {
    NoFileLeftOpen, FailsOnlyForSizes, FailedRunChangesNoFile, RecordCountLines,
    CopyPassLines,  NothingSelected,   CheckForetoldTheRun};
constexpr Property kNothingWrittenMerge[] = {
    NoFileLeftOpen, FailsOnlyForSizes, FailedRunChangesNoFile, RecordCountLines,
    CopyPassLines,  MergePassLines,    NothingSelected,        CheckForetoldTheRun};
constexpr Property kCleanup[] = {NoFileLeftOpen,   FailsOnlyForSizes, RecordCountLines,
                                 CopyPassLines,    CleanupLine,       OutputHoldsTheSelection,
                                 OtherFilesKept,   NoTemporaryLeft,   CheckForetoldTheRun};
constexpr Property kMerge[] = {NoFileLeftOpen, FailsOnlyForSizes,       RecordCountLines,
                               CopyPassLines,  MergePassLines,          SummaryLines,
                               LimitKept,      OutputHoldsTheSelection, OtherFilesKept,
                               NoTemporaryLeft, CheckForetoldTheRun};

std::span<const Property> PropertiesOf(const Trial& run) {
  if (NothingToWrite(run) && run.plan.cleanup) return kNothingWrittenCleanup;
  if (NothingToWrite(run)) return kNothingWrittenMerge;
  if (!run.done) return kFailedRun;
  if (run.plan.cleanup) return kCleanup;
  return kMerge;
}

}  // namespace

std::string CheckOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return "";
  Trial run;
  Cut(data, size, &run);
  Execute(&run);
  Reading reading(run.console.text());
  for (Property property : PropertiesOf(run))
    if (std::string broken = property(run, &reading); !broken.empty()) return broken;
  return "";
}

}  // namespace quelmix::fuzz
