#include "inputs.h"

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
  std::string bytes;
  bytes.reserve(count * 820);
  for (std::uint64_t i = 0; i + 1 < count; ++i)
    bytes += fixture::Record({.name = NameOf("Broken ", i),
                              .chassis = i % 2 == 0 ? 0u : 30u,
                              .weight = 50.0f,
                              .fill = FillOf(i)});
  bytes += fixture::Record(
      {.name = "Anchor", .chassis = 14, .weight = 70.0f, .cost = 7000, .fill = 3});
  return bytes;
}

std::string WorstSecond(std::uint64_t count) {
  std::string bytes;
  bytes.reserve(count * 820);
  for (std::uint64_t i = 0; i < count; ++i)
    bytes += fixture::Record({.name = i % 2 == 0 ? std::string("Anchor") : NameOf("Scout ", i),
                              .chassis = 5 + static_cast<unsigned>(i % 4),
                              .weight = 30.0f,
                              .cost = static_cast<std::uint32_t>(i),
                              .fill = FillOf(i)});
  return bytes;
}

}  // namespace quelmix::bench
