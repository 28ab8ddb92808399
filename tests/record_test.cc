// SPDX-License-Identifier: MIT
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "fixture.h"
#include "record.h"

namespace quelmix {
namespace {

using fixture::Quelm;

// The pointer leads into the string's own buffer, so the string has to outlive it and stay
// unmodified; the tests keep each record in a named local for that reason.
const unsigned char* Bytes(const std::string& record) {
  return reinterpret_cast<const unsigned char*>(record.data());
}

TEST(RecordModel, ValidityBoundaries) {
  // The nearest float under 10 pins the lower bound as inclusive: 10.0f passes, and one step less
  // fails.
  const float below_ten = std::nextafter(10.0f, 0.0f);
  const float infinity = std::numeric_limits<float>::infinity();
  // The NaN row settles how the weight rule may be written. Every ordered comparison with NaN is
  // false, so a rule that rejects `weight < 10` lets NaN through as expected here, while one that
  // demands `weight >= 10` would fail that row.
  struct Case {
    const char* what;
    unsigned chassis;
    float weight;
    bool valid;
  } cases[] = {
      {"chassis 0", 0, 50.0f, false},
      {"chassis 1, weight 10", 1, 10.0f, true},
      {"chassis 20, weight 10", 20, 10.0f, true},
      {"chassis 21", 21, 50.0f, false},
      {"chassis 255", 255, 50.0f, false},
      {"largest single below 10", 5, below_ten, false},
      {"zero weight", 5, 0.0f, false},
      {"negative zero", 5, -0.0f, false},
      {"negative weight", 5, -20.0f, false},
      {"negative infinity", 5, -infinity, false},
      {"positive infinity", 5, infinity, true},
      {"NaN weight", 5, fixture::NaN(), true},
      {"no upper bound", 5, 250.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string record = fixture::Record({.chassis = c.chassis, .weight = c.weight});
    EXPECT_EQ(IsValid(Bytes(record)), c.valid);
    // The same bytes are judged a second time through the struct. Copying them into a real object
    // avoids the alignment and aliasing trouble of casting the character pointer.
    vornT stored;
    std::memcpy(&stored, record.data(), sizeof stored);
    EXPECT_EQ(QuelmValid(&stored), c.valid ? 1 : 0);
  }
}

TEST(RecordModel, ValidityIgnoresEveryOtherByte) {
  const std::string record =
      fixture::Record({.name = "", .chassis = 3, .weight = 12.5f, .cost = 0xFFFFFFFF, .fill = 99});
  EXPECT_TRUE(IsValid(Bytes(record)));
}

TEST(RecordModel, WeightClasses) {
  // Both ends of each class are listed, so a bound that is off by one shows up: chassis 4 is still
  // recon, 5 is already light.
  const struct {
    unsigned chassis;
    const char* name;
  } cases[] = {{1, "recon"},   {4, "recon"},  {5, "light"},   {8, "light"},    {9, "medium"},
               {12, "medium"}, {13, "heavy"}, {16, "heavy"},  {17, "assault"}, {20, "assault"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chassis);
    const std::string record = fixture::Record({.chassis = c.chassis});
    EXPECT_STREQ(kClassNames[WeightClass(Bytes(record))], c.name);
  }
}

TEST(RecordModel, NameEquality) {
  const struct {
    const char* what;
    // A name ends at its first zero byte or, without one, after 21 bytes. The rows that differ
    // only in the 21st letter, U against V, catch a comparison that stops at 20.
    Quelm a, b;
    bool equal;
  } cases[] = {
      {"same text", {.name = "Warden"}, {.name = "Warden"}, true},
      {"letter case counts", {.name = "Warden"}, {.name = "warden"}, false},
      {"trailing blank counts", {.name = "Warden "}, {.name = "Warden"}, false},
      {"bytes after the zero do not matter",
       {.name = "Warden", .name_tail = "abc"},
       {.name = "Warden", .name_tail = "xyz"},
       true},
      {"empty names", {.name = ""}, {.name = "", .name_tail = "junk"}, true},
      {"no zero byte: all 21 bytes compared",
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       {.name = "ABCDEFGHIJKLMNOPQRSTV"},
       false},
      {"no zero byte, same 21 bytes",
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       true},
      {"20 characters and 21 without zero",
       {.name = "ABCDEFGHIJKLMNOPQRST"},
       {.name = "ABCDEFGHIJKLMNOPQRSTU"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = fixture::Record(c.a);
    const std::string b = fixture::Record(c.b);
    // The two records lie in separate buffers, so equality has to come from the bytes and not from
    // the addresses.
    EXPECT_EQ(Name(Bytes(a)) == Name(Bytes(b)), c.equal);
  }
}

TEST(RecordModel, WeightAndCostEquality) {
  const struct {
    const char* what;
    // Weights compare as floats, not as bytes: 0.0f and -0.0f differ in the sign bit yet match,
    // while a NaN fails to match even an identical copy. A memcmp would get both rows wrong.
    float weight_a, weight_b;
    std::uint32_t cost_a, cost_b;
    bool same;
  } cases[] = {
      {"equal", 40.0f, 40.0f, 7, 7, true},
      {"zero equals negative zero", 0.0f, -0.0f, 7, 7, true},
      {"weights differ", 40.0f, 41.0f, 7, 7, false},
      {"costs differ", 40.0f, 40.0f, 7, 8, false},
      {"NaN equals nothing, not even itself", fixture::NaN(), fixture::NaN(), 7, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = fixture::Record({.weight = c.weight_a, .cost = c.cost_a});
    const std::string b = fixture::Record({.weight = c.weight_b, .cost = c.cost_b});
    EXPECT_EQ(SameWeightAndCost(WeightAndCostOf(Bytes(a)), WeightAndCostOf(Bytes(b))), c.same);
  }
}

TEST(RecordModel, DecodesStoredLittleEndianBytes) {
  // Filling the record by hand keeps fixture::Record out of it, so a byte order mistake shared by
  // writer and reader cannot cancel out.
  std::string record(kRecordSize, '\0');
  // Read low byte first this is 0x41200000: exponent 130 - 127 = 3 and significand 1.25, hence
  // 1.25 * 8 = 10.
  const unsigned char ten[] = {0x00, 0x00, 0x20, 0x41};  // 10.0f
  const unsigned char cost[] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(record.data() + kWeightOffset, ten, 4);
  std::memcpy(record.data() + kCostOffset, cost, 4);
  record[kChassisOffset] = 20;
  EXPECT_EQ(Weight(Bytes(record)), 10.0f);
  EXPECT_EQ(Cost(Bytes(record)), 0x12345678u);
  // Weight 10 and chassis 20 both sit on their inclusive limits, and the bytes left zero, the name
  // among them, do not matter.
  EXPECT_TRUE(IsValid(Bytes(record)));
}

}  // namespace
}  // namespace quelmix
