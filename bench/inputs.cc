// SPDX-License-Identifier: MIT
#include "inputs.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "fixture.h"

namespace quelmix::bench {
namespace {

using fixture::Quelm;

// A name of its own for record `index`, well inside the 20 bytes of text.
std::string NameOf(const char* prefix, std::uint64_t index) {
  return prefix + std::to_string(index);
}

// Carried bytes that differ from record to record (the fixture leaves them
// zero for a fill of 0).
unsigned char FillOf(std::uint64_t index) { return static_cast<unsigned char>(1 + index % 251); }

// `count` - 1 invalid records, then one valid heavy record; `name(i)` names
// record i.
template <class NameFn>
std::string InvalidThenHeavy(std::uint64_t count, NameFn name) {
  std::string bytes;
  bytes.reserve(count * 820);
  for (std::uint64_t i = 0; i + 1 < count; ++i)
    bytes += fixture::Record(
        {.name = name(i), .chassis = i % 2 == 0 ? 0u : 30u, .weight = 50.0f, .fill = FillOf(i)});
  bytes += fixture::Record(
      {.name = name(count - 1), .chassis = 14, .weight = 70.0f, .cost = 7000, .fill = 3});
  return bytes;
}

// `count` valid light records; `name(i)` names record i.
template <class NameFn>
std::string Light(std::uint64_t count, NameFn name) {
  std::string bytes;
  bytes.reserve(count * 820);
  for (std::uint64_t i = 0; i < count; ++i)
    bytes += fixture::Record({.name = name(i),
                              .chassis = 5 + static_cast<unsigned>(i % 4),
                              .weight = 30.0f,
                              .cost = static_cast<std::uint32_t>(i),
                              .fill = FillOf(i)});
  return bytes;
}

// The hash of the standard library (libstdc++, 64 bits) for a byte string is
// a chain of invertible steps: multiplications by an odd constant and
// x ^ (x >> 47). Run backwards, it gives the bytes that lead to any hash.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

// The inverse of an odd number modulo 2^64: Newton's iteration, which starts
// right in 3 bits and doubles them with each step.
constexpr std::uint64_t InverseOf(std::uint64_t odd) {
  std::uint64_t inverse = odd;
  for (int step = 0; step < 5; ++step) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr std::uint64_t kMulInverse = InverseOf(kMul);
static_assert(kMul * kMulInverse == 1);

// Its own inverse, as 47 is more than half of 64.
constexpr std::uint64_t ShiftMix(std::uint64_t x) { return x ^ (x >> 47); }

std::uint64_t Load(const std::string& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, size);
  return value;
}

// Rewrites bytes 8 to 15 of the 20-byte `name` so that the name hashes to
// `target`: bytes 0 to 7 and 16 to 19 stay.
void SolveMiddle(std::string& name, std::uint64_t target) {
  std::uint64_t before = kSeed ^ (name.size() * kMul);
  before = (before ^ ShiftMix(Load(name, 0, 8) * kMul) * kMul) * kMul;
  // Backwards from the hash: through the final mixing, then the last 4 bytes.
  const std::uint64_t after_tail = ShiftMix(ShiftMix(target) * kMulInverse);
  const std::uint64_t after_middle = (after_tail * kMulInverse) ^ Load(name, 16, 4);
  const std::uint64_t mixed = (after_middle * kMulInverse) ^ before;
  const std::uint64_t middle = ShiftMix(mixed * kMulInverse) * kMulInverse;
  std::memcpy(name.data() + 8, &middle, 8);
}

// `value` in `width` letters from `first` on, lowest digit first.
std::string Letters(std::uint64_t value, char first, int width) {
  std::string letters(static_cast<std::size_t>(width), first);
  for (char& letter : letters) {
    letter = static_cast<char>(first + value % 26);
    value /= 26;
  }
  return letters;
}

// Name `index` of a set whose names all have the hash of "Anchor", so that a
// hash table of any size puts them in one bucket: eight letters that tell the
// index, eight bytes solved for the hash, four letters that count attempts
// (a solution that holds a zero byte would cut the name short).
std::string CollidingName(std::uint64_t index) {
  const std::hash<std::string_view> hash;
  const std::uint64_t target = hash("Anchor");
  for (std::uint64_t attempt = 0;; ++attempt) {
    std::string name = Letters(index, 'A', 8) + std::string(8, ' ') + Letters(attempt, 'a', 4);
    SolveMiddle(name, target);
    if (name.find('\0') != std::string::npos) continue;
    if (hash(name) != target)
      throw std::runtime_error("colliding names need the 64-bit libstdc++ string hash");
    return name;
  }
}

std::string LookupName(Names names, std::uint64_t index) {
  return names == Names::kColliding ? CollidingName(index) : NameOf("Plain ", index);
}

}  // namespace

std::string Roster(std::uint64_t count) {
  std::string bytes;
  bytes.reserve(count * 820);
  for (std::uint64_t i = 0; i < count; ++i) {
    Quelm quelm{.name = NameOf("Roster ", i),
                .chassis = static_cast<unsigned>(1 + (i * 7) % 20),
                .weight = 20.0f + static_cast<float>(i % 60),
                .cost = static_cast<std::uint32_t>(1000 + i),
                .fill = FillOf(i)};
    // One slot in ten is broken, in the three ways a slot can be.
    switch (i % 30) {
      case 3: quelm.chassis = 0; break;
      case 13: quelm.chassis = 21 + i % 200; break;
      case 23: quelm.weight = 9.5f; break;
      default: break;
    }
    bytes += fixture::Record(quelm);
  }
  return bytes;
}

std::string SmallSecond() {
  std::string bytes;
  for (std::uint64_t i = 0; i < 40; ++i) {
    Quelm quelm{.name = i % 2 == 0 ? NameOf("Roster ", i * 101) : NameOf("Newcomer ", i),
                .chassis = static_cast<unsigned>(1 + i % 20),
                .weight = i % 5 == 0 ? 5.0f : 30.0f,
                .cost = static_cast<std::uint32_t>(2000 + i),
                .fill = FillOf(i + 7)};
    bytes += fixture::Record(quelm);
  }
  return bytes;
}

std::string WorstFirst(std::uint64_t count) {
  return InvalidThenHeavy(count, [count](std::uint64_t i) {
    return i + 1 < count ? NameOf("Broken ", i) : std::string("Anchor");
  });
}

std::string WorstSecond(std::uint64_t count) {
  return Light(count, [](std::uint64_t i) {
    return i % 2 == 0 ? std::string("Anchor") : NameOf("Scout ", i);
  });
}

std::string LookupFirst(std::uint64_t count, Names names) {
  return InvalidThenHeavy(count, [names](std::uint64_t i) { return LookupName(names, i); });
}

std::string LookupSecond(std::uint64_t count, Names names) {
  // Names 0 to count - 1 are the first source's; those from count on are new.
  return Light(count, [count, names](std::uint64_t i) {
    return LookupName(names, i % 2 == 0 ? i / 2 : count + i / 2);
  });
}

}  // namespace quelmix::bench
