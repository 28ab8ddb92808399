// The merge pass decides each record from an index of the first source. Here
// its decisions are held against the plain scan of the first source in file
// order that defines them, over many generated sources.

#include <random>

#include <gtest/gtest.h>

#include "fixture.h"
#include "merge_index.h"
#include "record.h"

namespace quelmix {
namespace {

// The defining scan: the first first-source record, in file order, that has
// the same name or is valid and of another weight class.
std::uint64_t ScanForConflict(const Source& first, const unsigned char* record) {
  for (std::uint64_t j = 0; j < first.count; ++j) {
    const unsigned char* other = first.Record(j);
    if (Name(other) == Name(record)) return j;
    if (IsValid(other) && WeightClass(other) != WeightClass(record)) return j;
  }
  return MergeIndex::kNone;
}

Source MakeSource(const std::vector<fixture::Quelm>& quelms) {
  const std::string bytes = fixture::File(quelms);
  Source source{"first", Block(new unsigned char[bytes.size() + 1]), quelms.size()};
  std::memcpy(source.records.get(), bytes.data(), bytes.size());
  return source;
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
    const Source first = MakeSource(quelms);
    const MergeIndex index(first);
    for (unsigned chassis = 1; chassis <= 20; ++chassis) {
      fixture::Quelm probe = RandomQuelm(random, 20);
      probe.chassis = chassis;
      probe.weight = 30.0f;
      const std::string record = fixture::Record(probe);
      const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
      ASSERT_EQ(index.FirstConflict(bytes), ScanForConflict(first, bytes))
          << "round " << round << ", chassis " << chassis << ", name " << probe.name;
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
TEST(MergeIndex, FindsTheEarliestRecordOfAName) {
  const struct {
    const char* what;
    std::vector<fixture::Quelm> first;
    fixture::Quelm probe;
    std::uint64_t expected;
  } cases[] = {
      {"many records of each name", NamedInTurn({"Bolt", "Ace", "Cat"}, 300), {.name = "Cat"}, 2},
      {"bytes after the zero byte are not part of the name",
       {{.name = "Ace", .chassis = 0, .name_tail = "xyz"}},
       {.name = "Ace", .name_tail = "abc"},
       0},
      {"a name that fills the field is not its 20-byte prefix",
       NamedInTurn({"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSTU"}, 2),
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       1},
      {"an empty first source", {}, {.name = "Ace"}, MergeIndex::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Source first = MakeSource(c.first);
    fixture::Quelm probe = c.probe;
    probe.chassis = 1;
    probe.weight = 30.0f;
    const std::string record = fixture::Record(probe);
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
    EXPECT_EQ(MergeIndex(first).FirstConflict(bytes), c.expected);
  }
}

}  // namespace
}  // namespace quelmix
