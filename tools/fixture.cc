// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <cstring>

#include "quelmix/records.h"

namespace quelmix::fixture {
namespace {

// Turns readable quelm descriptions into the fixed-size binary records that tests and sample files
// use. Record lays out one quelm in a buffer, writing the carried bytes first and the real fields
// over them, so that order must stay. File joins such records, and Samples supplies the
// descriptions to pass to it. Values are stored without validation, so broken records can be built
// on purpose.
void StoreLe32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  // The shift runs before the mask, lowest byte first on any host: 3100 (0x0C1C) is stored as 1C
  // 0C 00 00.
  for (int k = 0; k < 4; ++k) bytes[offset + k] = static_cast<char>(value >> (8 * k) & 0xFF);
}

}  // namespace

std::string Record(const Quelm& quelm) {
  std::string bytes(kRecordSize, '\0');
  // Every byte the tool only carries gets a value of its own, so a test sees
  // any byte that is lost or moved.
  if (quelm.fill != 0)
    for (std::size_t k = kNameSize; k < kRecordSize; ++k)
      bytes[k] = static_cast<char>((quelm.fill + k * 7) & 0xFF);
  // A longer name is cut to the field instead of spilling into the bytes after it.
  const std::size_t name_bytes = quelm.name.size() < kNameSize ? quelm.name.size() : kNameSize;
  // Replaced and inserted lengths are equal here and for the tail, so the buffer keeps its size
  // and later offsets hold.
  bytes.replace(kNameOffset, name_bytes, quelm.name, 0, name_bytes);
  // A name that fills the field gets no zero byte, and its name_tail is dropped.
  if (name_bytes < kNameSize) {
    bytes[kNameOffset + name_bytes] = '\0';
    // The check above keeps this from wrapping below zero. With a 21-byte field, "Warden" leaves
    // 21 - 6 - 1 = 14 bytes for the tail.
    const std::size_t room = kNameSize - name_bytes - 1;
    const std::size_t tail = quelm.name_tail.size() < room ? quelm.name_tail.size() : room;
    bytes.replace(kNameOffset + name_bytes + 1, tail, quelm.name_tail, 0, tail);
  }
  // Only the low eight bits are kept, so 25 stays 25 but 256 would become 0.
  bytes[kChassisOffset] = static_cast<char>(quelm.chassis);
  std::uint32_t weight_bits;
  // Copies the bit pattern, not the numeric value, so a NaN can be stored too; 42.5f gives
  // 0x422A0000.
  std::memcpy(&weight_bits, &quelm.weight, sizeof weight_bits);
  StoreLe32(bytes, kWeightOffset, weight_bits);
  StoreLe32(bytes, kCostOffset, quelm.cost);
  return bytes;
}

std::string File(const std::vector<Quelm>& quelms) {
  std::string bytes;
  // Records follow each other with no header or separator; an empty list gives an empty string.
  for (const Quelm& quelm : quelms) bytes += Record(quelm);
  return bytes;
}

const std::vector<Sample>& Samples() {
  // first.dat: a light-class roster with three broken slots.
  // second.dat: one record for each verdict of a merge with first.dat.
  // roster.dat: the roster of the documents' sessions, one broken slot.
  static const std::vector<Sample> kSamples = {
      {"first.dat",
       {
           {.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100, .fill = 11},
           {.name = "Scrap", .chassis = 0, .weight = 20.0f, .cost = 10, .fill = 12},
           {.name = "Lancer", .chassis = 7, .weight = 55.0f, .cost = 4200, .fill = 13},
           {.name = "Ghost", .chassis = 25, .weight = 40.0f, .cost = 900, .fill = 14},
           {.name = "Bulwark Sentinel", .chassis = 8, .weight = 61.0f, .cost = 5000, .fill = 15},
           {.name = "Wisp", .chassis = 5, .weight = 9.5f, .cost = 700, .fill = 16},
       }},
      {"second.dat",
       {
           {.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100, .fill = 21},
           {.name = "Lancer", .chassis = 7, .weight = 57.0f, .cost = 4200, .fill = 22},
           {.name = "Scrap", .chassis = 5, .weight = 30.0f, .cost = 1500, .fill = 23},
           {.name = "Titan", .chassis = 18, .weight = 95.0f, .cost = 9900, .fill = 24},
           {.name = "Nomad", .chassis = 0, .weight = 35.0f, .cost = 2000, .fill = 25},
           {.name = "Kestrel", .chassis = 5, .weight = 31.0f, .cost = 2600, .fill = 26},
           {.name = "Pathfinder", .chassis = 8, .weight = 48.0f, .cost = 3900, .fill = 27},
       }},
      {"roster.dat",
       {
           {.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100, .fill = 31},
           {.name = "Scrap", .chassis = 0, .weight = 20.0f, .cost = 10, .fill = 32},
           {.name = "Lancer", .chassis = 7, .weight = 55.0f, .cost = 4200, .fill = 33},
       }},
  };
  // The list is built on the first call and lives until the program ends, so callers may keep the
  // reference.
  return kSamples;
}

}  // namespace quelmix::fixture
