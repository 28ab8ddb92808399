#include "merge_check.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "failure.h"
#include "memory_file_system.h"
#include "messages.h"
#include "report.h"
#include "run.h"
#include "test_support.h"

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

// The only failure a run without faults may meet: a source whose size is 0
// or not a multiple of the record size, the first source tested first.
std::string CheckFailure(std::string_view first, const std::string& source2,
                         std::string_view second, const Failure& failure,
                         const std::string& out) {
  const bool first_bad = first.empty() || first.size() % kSize != 0;
  const std::string& bad = first_bad ? std::string("a.dat") : source2;
  const std::size_t bytes = first_bad ? first.size() : second.size();
  if (failure.step != Step::kNotRecordFile) return "a run failed other than for its sizes";
  if (out != bad + " is not a quelm datafile " + Number(bytes) + " !\n")
    return "wrong lines for a source that is no record file: " + out;
  return "";
}

// The copy pass: one line per record, the valid ones selected in order.
std::string CheckCopyPass(std::string_view first, Reader* reader,
                          std::vector<const unsigned char*>* selected) {
  const std::uint64_t cnt1 = first.size() / kSize;
  for (std::uint64_t i = 0; i < cnt1; ++i) {
    const unsigned char* r = Bytes(first) + i * kSize;
    if (!reader->TakeHead("a.dat", NameOf(r)) ||
        !reader->Take(Valid(r) ? "quelm written\n" : "invalid slot !\n"))
      return "copy-pass line of record " + Number(i) + " at byte " + Number(reader->pos());
    if (Valid(r)) selected->push_back(r);
  }
  return "";
}

// The merge pass: one line per record, each verdict borne out by the
// records, the added ones valid and selected in order.
std::string CheckMergePass(std::string_view first, const std::string& source2,
                           std::string_view second, Reader* reader,
                           std::vector<const unsigned char*>* selected) {
  const std::uint64_t cnt1 = first.size() / kSize;
  const std::uint64_t cnt2 = second.size() / kSize;
  std::set<std::string_view> names1;
  std::set<int> classes1;
  for (std::uint64_t j = 0; j < cnt1; ++j) {
    const unsigned char* r = Bytes(first) + j * kSize;
    names1.insert(NameOf(r));
    if (Valid(r)) classes1.insert(ClassOf(r));
  }
  for (std::uint64_t i = 0; i < cnt2; ++i) {
    const unsigned char* r = Bytes(second) + i * kSize;
    const auto where = [i] { return " for second-source record " + Number(i); };
    if (selected->size() >= kLimit) {
      if (!reader->Take("90 quelms is maximum for ") || !reader->TakeField(source2, 10) ||
          !reader->Take("\n"))
        return "no limit line" + where();
      continue;
    }
    if (!reader->TakeHead(source2, NameOf(r))) return "record head" + where();
    std::string_view verdict;
    if (!reader->TakeLineRest(&verdict)) return "unfinished line" + where();
    const bool clash = names1.count(NameOf(r)) > 0;
    const bool other_class =
        Valid(r) && (classes1.size() > 1 ||
                     (classes1.size() == 1 && *classes1.begin() != ClassOf(r)));
    if (verdict == "invalid slot !") {
      if (Valid(r)) return "a valid record called invalid" + where();
    } else if (!Valid(r)) {
      return "an invalid record not called invalid" + where();
    } else if (verdict == "duplicate quelm" || verdict == "duplicate name") {
      if (!clash) return "a duplicate without a same-named record" + where();
    } else if (verdict.starts_with("is ")) {
      bool known = false;
      for (int c : classes1) known |= c != ClassOf(r) && IsClassVerdict(verdict, ClassOf(r), c);
      if (!known)
        return "a weight-class line without such a class: " + std::string(verdict) + where();
    } else if (verdict == "quelm added") {
      if (clash || other_class) return "an added record clashes" + where();
      selected->push_back(r);
    } else {
      return "unknown verdict: " + std::string(verdict) + where();
    }
    if (Valid(r) && verdict != "quelm added" && !clash && !other_class)
      return "a record refused with no reason" + where();
  }
  return "";
}

}  // namespace

std::string CheckOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return "";
  Plan plan;
  plan.cleanup = data[0] & 1;
  plan.destination = (data[0] >> 1) & 3;
  plan.same_source = data[0] & 8;
  plan.compact = data[0] & 16;
  plan.through_link = data[0] & 32;
  // Chunks of one to three records make the passes read the sources again.
  if (const int records = data[0] >> 6) plan.chunk = static_cast<std::size_t>(records) * kRecordSize;

  // Raw sources are the input's own bytes; compact ones are built here.
  std::string built_first, built_second;
  std::string_view first, second;
  if (plan.compact) {
    BuildCompact(data, size, &built_first, &built_second);
    first = built_first;
    second = built_second;
  } else {
    const std::size_t rest = size - 3;
    const std::size_t split = (data[1] | (data[2] << 8)) % (rest + 1);
    first = std::string_view(reinterpret_cast<const char*>(data + 3), split);
    second = std::string_view(reinterpret_cast<const char*>(data + 3 + split), rest - split);
  }

  static const char* const kDestinations[] = {"d.dat", "d.dat", "a.dat", "b.dat"};
  const std::string replaced = kDestinations[plan.destination];
  const std::string destination = plan.through_link ? "l.dat" : replaced;
  const std::string source2 = plan.same_source ? "a.dat" : "b.dat";

  testing::MemoryFileSystem file_system;
  file_system.Put("a.dat", first);
  file_system.Put("b.dat", second);
  if (plan.destination == 1) file_system.Put("d.dat", kOld);
  if (plan.through_link) file_system.Link("l.dat", replaced);
  const std::vector<std::string> paths_before = file_system.Paths();
  const std::string_view s2 = plan.same_source ? first : second;

  testing::StringSink sink;
  Failure failure;
  bool done;
  {
    Report report(sink);
    const std::vector<std::string> arguments =
        plan.cleanup ? std::vector<std::string>{"a.dat"}
                     : std::vector<std::string>{"a.dat", source2, destination};
    done = quelmix::Run(file_system, report, arguments, &failure, plan.chunk) == RunResult::kCompleted;
    report.Flush();
  }
  if (file_system.open_handles() != 0) return "a file was left open";

  const bool first_ok = !first.empty() && first.size() % kSize == 0;
  const bool second_ok = plan.cleanup || (!s2.empty() && s2.size() % kSize == 0);
  if (!done) {
    if (first_ok && second_ok) return "a run on two record files failed";
    if (file_system.Paths() != paths_before) return "a failed run created or removed a file";
    if (file_system.Get("a.dat") != first || file_system.Get("b.dat") != second)
      return "a failed run changed a source";
    if (plan.destination == 1 && file_system.Get("d.dat") != kOld)
      return "a failed run changed the destination";
    return CheckFailure(first, source2, s2, failure,
                        sink.text() + messages::Describe(failure).standard_output);
  }
  if (!first_ok || !second_ok) return "a source that is no record file was accepted";

  const std::uint64_t cnt1 = first.size() / kSize;
  const std::uint64_t cnt2 = plan.cleanup ? 0 : s2.size() / kSize;
  Reader reader(sink.text());
  if (!reader.TakeField("a.dat", 10) ||
      !reader.Take(" consists of " + Number(cnt1) + " quelms\n"))
    return "first record-count line";
  if (!plan.cleanup && (!reader.TakeField(source2, 10) ||
                        !reader.Take(" consists of " + Number(cnt2) + " quelms\n")))
    return "second record-count line";

  // The records the replaced file must hold, in order.
  std::vector<const unsigned char*> selected;
  selected.reserve(cnt1 + cnt2);
  std::string broken = CheckCopyPass(first, &reader, &selected);
  if (!broken.empty()) return broken;
  const std::uint64_t copied = selected.size();

  if (plan.cleanup) {
    if (!reader.Take("a.dat cleaned, " + Number(cnt1 - copied) + " invalid slot(s) erased\n") ||
        !reader.AtEnd())
      return "clean-up line";
  } else {
    broken = CheckMergePass(first, source2, s2, &reader, &selected);
    if (!broken.empty()) return broken;
    const std::uint64_t sum = selected.size();
    if (!reader.Take("Merged a.dat [" + Number(cnt1) + " slots] with " + source2 + " [" +
                     Number(cnt2) + " slots]\n=> " + destination + " [" + Number(sum) +
                     " quelms]\n") ||
        !reader.AtEnd())
      return "summary lines";
    if (copied >= kLimit ? sum != copied : sum > kLimit) return "the limit was passed";
  }

  // The files: the replaced one holds exactly the selection, the others
  // their old bytes, and nothing else exists.
  const std::string target = plan.cleanup ? "a.dat" : replaced;
  if (!HoldsExactly(file_system.Get(target), selected)) return "the output holds other bytes";
  if (target != "a.dat" && file_system.Get("a.dat") != first) return "a.dat changed";
  if (target != "b.dat" && file_system.Get("b.dat") != second) return "b.dat changed";
  if (plan.destination == 1 && target != "d.dat" && file_system.Get("d.dat") != kOld)
    return "d.dat changed";
  std::set<std::string> paths(paths_before.begin(), paths_before.end());
  paths.insert(target);
  if (file_system.Paths() != std::vector<std::string>(paths.begin(), paths.end()))
    return "a temporary file was left";
  return "";
}

}  // namespace quelmix::fuzz
