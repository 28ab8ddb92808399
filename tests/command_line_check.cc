// SPDX-License-Identifier: MIT
#include "command_line_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "failure.h"
#include "memory_file_system.h"
#include "merge_check.h"
#include "report.h"
#include "run.h"
#include "string_sink.h"

namespace quelmix::fuzz {
namespace {

constexpr std::size_t kSize = 820;

// Reads the input a byte at a time; past its end every byte is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned Next() { return at_ < size_ ? data_[at_++] : 0; }
  unsigned Below(unsigned n) { return Next() % n; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The records a folder is made of: light and assault quelms, two that share
// a name with others, and two invalid ones. Each has carried bytes of its
// own, so that a record is known by its bytes wherever it lands.
struct Kind {
  const char* name;
  unsigned chassis;
  float weight;
};
constexpr Kind kKinds[] = {
    {"Warden", 6, 42.5f}, {"Lancer", 7, 55.0f},  {"Kestrel", 5, 31.0f}, {"Titan", 18, 95.0f},
    {"Warden", 8, 60.0f}, {"Broken", 0, 30.0f},  {"Feather", 5, 9.5f},  {"Nomad", 19, 80.0f},
};

std::string Record(unsigned kind, unsigned serial) {
  const Kind& k = kKinds[kind % std::size(kKinds)];
  std::string record(kSize, '\0');
  std::memcpy(record.data(), k.name, std::strlen(k.name));
  record[21] = static_cast<char>(k.chassis);
  std::uint32_t bits;
  std::memcpy(&bits, &k.weight, sizeof bits);
  for (int b = 0; b < 4; ++b) record[656 + b] = static_cast<char>(bits >> (8 * b));
  // A serial in the carried bytes and the cost makes each record unique.
  for (int b = 0; b < 4; ++b) record[812 + b] = static_cast<char>(serial >> (8 * b));
  for (std::size_t at = 24; at < 596; ++at) record[at] = static_cast<char>(serial * 7 + at);
  return record;
}

bool Valid(std::string_view record) {
  const auto chassis = static_cast<unsigned char>(record[21]);
  float weight;
  std::uint32_t bits = 0;
  for (int b = 0; b < 4; ++b) bits |= std::uint32_t{static_cast<unsigned char>(record[656 + b])} << (8 * b);
  std::memcpy(&weight, &bits, sizeof weight);
  return chassis >= 1 && chassis <= 20 && !(weight < 10.0f);
}

std::string NameOf(std::string_view record) {
  return std::string(record.substr(0, std::min<std::size_t>(15, record.find('\0'))));
}

const char* const kFiles[] = {"a.dat", "b.dat", "c.dat", "d.dat"};
const char* const kBackups[] = {"-b", "--backup=numbered", "--backup=simple", "--backup=existing"};

struct Trial {
  testing::MemoryFileSystem file_system;
  std::vector<std::string> words;  // after the options
  std::vector<std::string> options;
  bool merge = false;
  bool backup = false;  // a backup is kept of what is replaced
};

// Lays out 1 to 4 record files, maybe a backup of a.dat and a link, and
// chooses the command line.
void Build(Bytes& in, Trial* trial) {
  unsigned serial = 1;
  const unsigned files = 1 + in.Below(4);
  for (unsigned f = 0; f < files; ++f) {
    std::string bytes;
    for (unsigned r = in.Below(5); r > 0; --r) bytes += Record(in.Next(), serial++);
    // Now and then a file cut short, for --salvage, or no record file.
    if (in.Below(8) == 0) bytes += std::string(1 + in.Below(100), 'x');
    trial->file_system.Put(kFiles[f], bytes);
  }
  if (in.Below(3) == 0) trial->file_system.Put("a.dat~", Record(in.Next(), serial++));
  if (in.Below(3) == 0) trial->file_system.Put("a.dat.~1~", Record(in.Next(), serial++));
  if (in.Below(3) == 0) trial->file_system.Link("l.dat", kFiles[in.Below(files)]);
  // The names a shell's glob or a hurried user gives: the files, a backup,
  // the link, one named twice.
  std::vector<std::string> names = {"a.dat", "b.dat", "c.dat", "d.dat", "a.dat~", "l.dat"};
  const unsigned mode = in.Below(4);  // clean-up, merge, --clean, --salvage
  if (mode == 1) {
    trial->merge = true;
    for (int k = 0; k < 3; ++k) trial->words.push_back(names[in.Below(names.size())]);
  } else if (mode == 0) {
    trial->words.push_back(names[in.Below(names.size())]);
  } else {
    trial->options.push_back(mode == 2 ? "--clean" : "--salvage");
    for (unsigned k = 1 + in.Below(4); k > 0; --k) trial->words.push_back(names[in.Below(names.size())]);
  }
  if (in.Below(2) == 0) {
    trial->options.push_back(kBackups[in.Below(std::size(kBackups))]);
    trial->backup = true;
  }
  trial->backup = trial->backup || mode == 3;
}

// Every record in every regular file, by its bytes.
std::multiset<std::string> AllRecords(const testing::MemoryFileSystem& file_system) {
  std::multiset<std::string> records;
  for (const std::string& path : file_system.Paths()) {
    const auto bytes = file_system.Get(path);
    if (!bytes) continue;
    for (std::size_t at = 0; at + kSize <= bytes->size(); at += kSize)
      records.insert(std::string(bytes->substr(at, kSize)));
  }
  return records;
}

// A named file's path once its link is followed.
std::string Followed(Trial& trial, const std::string& path) {
  std::string target;
  if (!trial.file_system.Get(path) && trial.file_system.ReadLink(path, &target) == 0) return target;
  return path;
}

std::set<std::string> RecordsOf(const Trial& trial, const std::set<std::string>& paths) {
  std::set<std::string> records;
  for (const std::string& path : paths) {
    const auto bytes = trial.file_system.Get(path);
    if (!bytes) continue;
    for (std::size_t at = 0; at + kSize <= bytes->size(); at += kSize)
      records.insert(std::string(bytes->substr(at, kSize)));
  }
  return records;
}

// The records of the named files, each file once; a merge's destination
// that is no source apart: what it held is the check's to count.
void NamedRecords(Trial& trial, std::set<std::string>* named,
                  std::set<std::string>* destination) {
  std::set<std::string> paths;
  for (std::size_t k = 0; k < trial.words.size(); ++k)
    if (!(trial.merge && k == 2)) paths.insert(Followed(trial, trial.words[k]));
  *named = RecordsOf(trial, paths);
  if (trial.merge && !paths.count(Followed(trial, trial.words[2])))
    *destination = RecordsOf(trial, {Followed(trial, trial.words[2])});
}

// Whether the report has a line that drops a record of this name.
bool ReportedDropped(const std::string& report, const std::string& name) {
  static const char* const kDropping[] = {"invalid slot !", "duplicate quelm", "duplicate name",
                                          ", should be ", "too many quelms"};
  std::string field = name;
  field.resize(15, ' ');
  for (std::size_t at = report.find(" : " + field + " -> "); at != std::string::npos;
       at = report.find(" : " + field + " -> ", at + 1)) {
    const std::string line = report.substr(at, report.find('\n', at) - at);
    for (const char* verdict : kDropping)
      if (line.find(verdict) != std::string::npos) return true;
  }
  return false;
}

RunResult RunWords(testing::MemoryFileSystem& file_system, const std::vector<std::string>& words,
                   std::string* out) {
  testing::StringSink sink;
  Failure failure;
  RunResult result;
  {
    Report report(sink);
    result = quelmix::Run(file_system, report, words, &failure);
    report.Flush();
  }
  *out = sink.text();
  return result;
}

std::string Check(Trial& trial) {
  const std::multiset<std::string> before = AllRecords(trial.file_system);
  const std::vector<std::string> paths_before = trial.file_system.Paths();
  std::set<std::string> named;
  std::set<std::string> destination;
  NamedRecords(trial, &named, &destination);

  std::vector<std::string> check = {"--check"};
  check.insert(check.end(), trial.options.begin(), trial.options.end());
  check.insert(check.end(), trial.words.begin(), trial.words.end());
  std::string checked;
  const RunResult foretold = RunWords(trial.file_system, check, &checked);
  if (trial.file_system.Paths() != paths_before || AllRecords(trial.file_system) != before)
    return "a check changed a file";

  std::vector<std::string> run = trial.options;
  run.insert(run.end(), trial.words.begin(), trial.words.end());
  std::string report;
  const RunResult result = RunWords(trial.file_system, run, &report);
  if (trial.file_system.open_handles() != 0) return "a file was left open";
  for (const std::string& path : trial.file_system.Paths())
    if (path.find(".quelmix-") != std::string::npos) return "a temporary was left: " + path;

  const std::multiset<std::string> after = AllRecords(trial.file_system);
  for (const std::string& record : named) {
    if (after.count(record) > 0) continue;
    if (ExitStatus(foretold) == 0) return "a check said 0 and a record was lost";
    if (!ReportedDropped(report, NameOf(record)))
      return "a record of a named file is in no file and no line dropped it: " + NameOf(record);
  }
  // A merge's destination that is no source is replaced: its valid records
  // are lost unless a backup keeps them, and a check must have said so.
  if (ExitStatus(foretold) == 0) {
    for (const std::string& record : destination)
      if (Valid(record) && after.count(record) == 0)
        return "a check said 0 and the destination's records were lost";
  }
  if (result.ending == Ending::kDone && ExitStatus(foretold) != 2 && checked != report)
    return "a check printed other lines than its run:\n" + checked + "---\n" + report;
  return "";
}

std::string CommandLine(const Trial& trial) {
  std::string line = "quelmix";
  for (const auto* words : {&trial.options, &trial.words})
    for (const std::string& word : *words) line += " " + word;
  return line;
}

// The bytes of files named on the command line, as a power cut leaves
// them or a run does.
using Contents = std::map<std::string, std::optional<std::string>>;  // by path; nullopt: none

std::optional<std::string> BytesOf(const testing::MemoryFileSystem& file_system,
                                   const std::string& path) {
  const auto bytes = file_system.Get(path);
  return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
}

Contents ContentsOf(const testing::MemoryFileSystem& file_system,
                    const std::set<std::string>& paths) {
  Contents contents;
  for (const std::string& path : paths) contents[path] = BytesOf(file_system, path);
  return contents;
}

// Whether `path` names a backup of `file`: its simple one or a numbered one.
bool IsBackupOf(const std::string& path, const std::string& file) {
  if (path.size() <= file.size() || path.compare(0, file.size(), file) != 0) return false;
  const std::string rest = path.substr(file.size());
  if (rest == "~") return true;
  return rest.size() > 3 && rest.starts_with(".~") && rest.ends_with("~") &&
         rest.find_first_not_of("0123456789", 2) == rest.size() - 1;
}

// Each named file in `left` holds its old bytes or its new ones; with a
// backup asked for, its old bytes are in it or in a backup of it.
std::string CheckLeft(const testing::MemoryFileSystem& left, const Contents& old,
                      const Contents& now, bool backup) {
  for (const auto& [path, before] : old) {
    const std::optional<std::string> there = BytesOf(left, path);
    if (there != before && there != now.at(path))
      return path + " holds neither its old bytes nor its new ones";
    if (!backup || !before || there == before) continue;
    bool kept = false;
    for (const std::string& other : left.Paths())
      kept = kept || (IsBackupOf(other, path) && BytesOf(left, other) == before);
    if (!kept) return "the old bytes of " + path + " are neither in it nor in a backup";
  }
  return "";
}

// A run's new state, once it has ended, outlives a power cut: the named
// files' whatever the run's status, and after a status 0 every name and
// every byte (a temporary may come back: a later run removes it).
std::string CheckDurable(const Trial& trial, const Contents& now, const RunResult& result) {
  const testing::MemoryFileSystem left = trial.file_system.AfterPowerCut();
  for (const auto& [path, bytes] : now)
    if (BytesOf(left, path) != bytes) return "a power cut after the run takes back " + path;
  if (ExitStatus(result) != 0) return "";
  const std::vector<std::string> paths = trial.file_system.Paths();
  for (const std::string& path : paths)
    if (BytesOf(left, path) != BytesOf(trial.file_system, path))
      return "a power cut after the run's status 0 takes back " + path;
  for (const std::string& path : left.Paths())
    if (!std::binary_search(paths.begin(), paths.end(), path) &&
        path.find(".quelmix-") == std::string::npos)
      return "a power cut after the run's status 0 brings back " + path;
  return "";
}

// Unsynced changes to names of which every choice is tried: the latest
// ones; those before them are taken as reached. A run makes at most three
// between two syncs of its folder.
constexpr std::size_t kChoicesOf = 10;

// Checks what a power cut now may leave in `trial`: every choice of the
// changes to names not yet synced that reached the disk.
std::string CheckCut(const Trial& trial, const Contents& old, const Contents& now) {
  const std::vector<std::string> unsynced = trial.file_system.UnsyncedNameChanges();
  const std::size_t earliest = unsynced.size() > kChoicesOf ? unsynced.size() - kChoicesOf : 0;
  const std::uint64_t before = (std::uint64_t{1} << earliest) - 1;
  for (std::uint64_t latest = 0; latest >> (unsynced.size() - earliest) == 0; ++latest) {
    const std::uint64_t reached = before | latest << earliest;
    const std::string broken = CheckLeft(trial.file_system.AfterPowerCut(reached), old, now,
                                         trial.backup);
    if (broken.empty()) continue;
    std::string on_disk;
    for (std::size_t k = 0; k < unsynced.size(); ++k)
      on_disk += (k == 0 ? "" : ", ") + std::string(reached >> k & 1 ? "" : "not ") + unsynced[k];
    return broken + (on_disk.empty() ? "" : " (since the folder's sync: " + on_disk + ")");
  }
  return "";
}

// On one round of three the folder takes no hard link, and a backup is a
// copy.
bool BuildForPowerCut(const std::uint8_t* data, std::size_t size, Trial* trial) {
  Bytes in(data, size);
  const bool copies = in.Below(3) == 0;
  trial->file_system.RefuseHardLinks(copies);
  Build(in, trial);
  return copies;
}

std::string CheckPowerCuts(const std::uint8_t* data, std::size_t size) {
  // The whole run first, for the new bytes of each named file.
  Trial whole;
  BuildForPowerCut(data, size, &whole);
  std::set<std::string> named;
  for (const std::string& word : whole.words) named.insert(Followed(whole, word));
  const Contents old = ContentsOf(whole.file_system, named);
  std::vector<std::string> run = whole.options;
  run.insert(run.end(), whole.words.begin(), whole.words.end());
  std::string report;
  const RunResult result = RunWords(whole.file_system, run, &report);
  const Contents now = ContentsOf(whole.file_system, named);
  if (std::string broken = CheckDurable(whole, now, result); !broken.empty()) return broken;
  // Then the same run again, the power cut after each of its changes.
  Trial cut;
  BuildForPowerCut(data, size, &cut);
  std::string broken;
  int changes = 0;
  cut.file_system.AfterEachChange([&] {
    ++changes;
    if (!broken.empty()) return;
    if (std::string left = CheckCut(cut, old, now); !left.empty())
      broken = "cut after change " + std::to_string(changes) + ": " + left;
  });
  RunWords(cut.file_system, run, &report);
  cut.file_system.AfterEachChange({});
  return broken;
}

}  // namespace

std::string CheckCommandLine(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Trial trial;
  Build(in, &trial);
  const std::string broken = Check(trial);
  return broken.empty() ? "" : CommandLine(trial) + ": " + broken;
}

std::string CheckPowerCut(const std::uint8_t* data, std::size_t size) {
  const std::string broken = CheckPowerCuts(data, size);
  if (broken.empty()) return "";
  Trial trial;
  const bool copies = BuildForPowerCut(data, size, &trial);
  return CommandLine(trial) + (copies ? " (no hard links)" : "") + ": " + broken;
}

std::string CheckInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == kCommandLineInput) return CheckCommandLine(data + 1, size - 1);
  if (size > 0 && data[0] == kPowerCutInput) return CheckPowerCut(data + 1, size - 1);
  return CheckOneInput(data, size);
}

}  // namespace quelmix::fuzz
