// SPDX-License-Identifier: MIT
// The merge pass decides each record from an index of the first source. Here
// its decisions are held against the plain scan of the first source in file
// order that defines them, over many generated sources.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "merge_index.h"
#include "record.h"

namespace quelmix {
namespace {

// The defining scan: the first first-source record, in file order, that has
// the same name or is valid and of another weight class decides.
Decision Scan(const std::string& first, const unsigned char* record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(first.data());
  for (std::size_t j = 0; j < first.size() / kRecordSize; ++j) {
    const unsigned char* other = bytes + j * kRecordSize;
    if (Name(other) == Name(record))
      return {SameWeightAndCost(WeightAndCostOf(other), WeightAndCostOf(record))
                  ? Verdict::kDuplicateQuelm
                  : Verdict::kDuplicateName};
    if (IsValid(other) && WeightClass(other) != WeightClass(record))
      return {Verdict::kOtherClass, WeightClass(record), WeightClass(other)};
  }
  return {Verdict::kAdded};
}

// The index as a merge builds it: the first source seen record by record,
// as in the copy pass, then sealed.
MergeIndex Build(const std::string& first) {
  MergeIndex index;
  const auto* bytes = reinterpret_cast<const unsigned char*>(first.data());
  for (std::size_t j = 0; j < first.size() / kRecordSize; ++j) index.See(bytes + j * kRecordSize);
  index.Seal();
  return index;
}

std::string Spell(const Decision& decision) {
  return std::to_string(static_cast<int>(decision.verdict)) + "/" +
         std::to_string(decision.record_class) + "/" + std::to_string(decision.first_class);
}

fixture::Quelm RandomQuelm(std::mt19937& random, unsigned max_chassis) {
  static const char* const kNames[] = {"", "A", "B", "b", "Ace", "Bolt"};
  return {.name = kNames[random() % 6],
          .chassis = static_cast<unsigned>(random() % (max_chassis + 1)),
          .weight = random() % 8 == 0 ? 5.0f : 20.0f};
}

TEST(MergeIndex, AgreesWithTheScanInFileOrder) {
  std::mt19937 random(20261213);
  for (int round = 0; round < 2000; ++round) {
    // Few names and chassis of few classes make clashes of every kind likely.
    const unsigned max_chassis = round % 3 == 0 ? 8 : 22;
    std::vector<fixture::Quelm> quelms(1 + random() % 12);
    for (auto& quelm : quelms) quelm = RandomQuelm(random, max_chassis);
    // Now and then a source of thousands of names, most met again and again,
    // which the index sorts in several times over, the first source's
    // earliest record of each name to be kept across them.
    if (round % 100 == 0) {
      for (int k = 0; k < 12000; ++k) {
        fixture::Quelm quelm = RandomQuelm(random, max_chassis);
        if (random() % 3 != 0)
          quelm.name = std::string("N").append(std::to_string(random() % 4000));
        quelm.cost = static_cast<std::uint32_t>(k);
        quelms.push_back(quelm);
      }
    }
    const std::string first = fixture::File(quelms);
    std::vector<std::string> probes;
    for (unsigned chassis = 1; chassis <= 20; ++chassis) {
      fixture::Quelm probe = RandomQuelm(random, 20);
      probe.chassis = chassis;
      probe.weight = random() % 2 ? 30.0f : 20.0f;
      probes.push_back(fixture::Record(probe));
    }
    // And probes named as the records of the first source, weight and cost
    // included, so that the earliest record of a name decides duplicates.
    for (int k = 0; k < 20 && quelms.size() > 12; ++k) {
      fixture::Quelm probe = quelms[random() % quelms.size()];
      probe.chassis = 1 + random() % 20;
      if (probe.weight < 10.0f) probe.weight = 20.0f;
      probes.push_back(fixture::Record(probe));
    }
    const MergeIndex index = Build(first);
    for (const std::string& probe : probes) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(probe.data());
      ASSERT_EQ(Spell(index.Decide(bytes)), Spell(Scan(first, bytes)))
          << "round " << round << ", chassis " << static_cast<int>(bytes[kChassisOffset])
          << ", name " << Name(bytes);
    }
  }
}

// Invalid records, which refuse a second-source record by name only: `count`
// of them, named from `names` in turn.
std::vector<fixture::Quelm> NamedInTurn(const std::vector<std::string>& names,
                                        std::size_t count) {
  std::vector<fixture::Quelm> quelms(count);
  for (std::size_t i = 0; i < count; ++i)
    quelms[i] = {.name = names[i % names.size()], .chassis = 0};
  return quelms;
}

// The names the generated sources above never hold: hundreds of records of
// one name (enough that a sort stops working like an insertion sort), bytes
// after the zero byte, names that fill the field.
TEST(MergeIndex, DecidesByTheEarliestRecordOfAName) {
  const fixture::Quelm titan_assault{.name = "Titan", .chassis = 17};
  const struct {
    const char* what;
    std::vector<fixture::Quelm> first;
    fixture::Quelm probe;
    Verdict verdict;
    int first_class;
  } cases[] = {
      {"many records of each name: the earliest decides",
       [] {
         auto quelms = NamedInTurn({"Bolt", "Ace", "Cat"}, 300);
         quelms[2].weight = 30.0f;  // the first "Cat" has the probe's weight
         return quelms;
       }(),
       {.name = "Cat", .weight = 30.0f},
       Verdict::kDuplicateQuelm,
       0},
      {"a later record of the probe's weight and cost does not make a duplicate quelm",
       {{.name = "Warden", .chassis = 6, .weight = 40.0f, .cost = 100},
        {.name = "Warden", .chassis = 6, .weight = 43.0f, .cost = 100}},
       {.name = "Warden", .chassis = 6, .weight = 43.0f, .cost = 100},
       Verdict::kDuplicateName,
       0},
      {"bytes after the zero byte are not part of the name",
       {{.name = "Ace", .chassis = 0, .name_tail = "xyz"}},
       {.name = "Ace", .weight = 20.0f, .name_tail = "abc"},
       Verdict::kDuplicateName,
       0},
      {"a name that fills the field is not its 20-byte prefix",
       NamedInTurn({"ABCDEFGHIJKLMNOPQRST"}, 1),
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       Verdict::kAdded,
       0},
      {"one record with the name and another class refuses by name",
       {titan_assault},
       {.name = "Titan", .chassis = 5, .weight = 20.0f},
       Verdict::kDuplicateName,
       0},
      {"an earlier record of another class refuses by class",
       {{.name = "Ace", .chassis = 17}, titan_assault},
       {.name = "Titan", .chassis = 5},
       Verdict::kOtherClass,
       4},
      {"a NaN weight equals nothing, not even the same NaN: a duplicate name",
       {{.name = "Ghost", .chassis = 6, .weight = fixture::NaN(), .cost = 100}},
       {.name = "Ghost", .chassis = 6, .weight = fixture::NaN(), .cost = 100},
       Verdict::kDuplicateName,
       0},
      {"an empty first source adds", {}, {.name = "Ace"}, Verdict::kAdded, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::Quelm probe = c.probe;
    if (probe.chassis == 0) probe.chassis = 1;
    if (probe.weight < 10.0f) probe.weight = 20.0f;
    const std::string record = fixture::Record(probe);
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
    const MergeIndex index = Build(fixture::File(c.first));
    const int record_class = c.verdict == Verdict::kOtherClass ? WeightClass(bytes) : 0;
    EXPECT_EQ(Spell(index.Decide(bytes)),
              Spell(Decision{c.verdict, record_class, c.first_class}));
  }
}

}  // namespace
}  // namespace quelmix
