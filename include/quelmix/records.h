// SPDX-License-Identifier: MIT
// Record types of quelm record files.
//
// A record file is nothing but `vornT` records of 820 bytes stored back to
// back: no header, no trailer, no count. Integers are stored little-endian and
// floating-point members as IEEE-754 single precision, little-endian. The
// structs below document that layout; on a little-endian host with the usual
// alignment rules they match it exactly, which the static_asserts check.
//
// Programs that read records should treat a `vornT` as the 820 bytes of the
// file and decode the members they need with the helpers at the end of this
// header, so that they are right on a big-endian host too.

#ifndef QUELMIX_RECORDS_H_
#define QUELMIX_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

/// Engine catalogue entry.
struct engineT {
  char name[21];
  float weight;
  unsigned char power;
  unsigned char slots;
  std::uint32_t cost;
};

/// Heat sink catalogue entry.
struct heatT {
  char name[21];
  float weight;
  float power;
  unsigned char slots;
  std::uint32_t cost;
};

/// Flare launcher catalogue entry.
struct flareT {
  char name[21];
  float weight;
  unsigned char power[2];
  unsigned char slots;
  std::uint32_t cost;
};

/// Shield catalogue entry.
struct shieldT {
  char name[21];
  float weight;
  signed char power[2];
  unsigned char slots;
  std::uint32_t cost;
};

/// Repair unit catalogue entry.
struct repairT {
  char name[21];
  float weight;
  unsigned char power;
  float time;
  unsigned char slots;
  std::uint32_t cost;
};

/// Life support catalogue entry.
struct lsupportT {
  char name[21];
  float weight;
  unsigned char power;
  unsigned char slots;
  std::uint32_t cost;
};

/// Scanner catalogue entry.
struct scannerT {
  char name[21];
  float weight;
  unsigned char range[2];
  unsigned char height;
  unsigned char power;
  float speed;
  unsigned char slots;
  std::uint32_t cost;
};

/// Electronic warfare catalogue entry.
struct ewarT {
  char name[21];
  float weight;
  unsigned char power[4];
  unsigned char slots;
  std::uint32_t cost;
};

/// Computer catalogue entry.
struct compT {
  char name[21];
  float weight;
  unsigned char power[4];
  unsigned char slots;
  std::uint32_t cost;
};

/// Jump port catalogue entry.
struct jportT {
  char name[21];
  float weight;
  unsigned char power[2];
  unsigned char slots;
  std::uint32_t cost;
};

/// Armour catalogue entry.
struct armorT {
  char name[21];
  float weight;
  float power;
  float slots;
  unsigned char heat;
  std::uint32_t cost;
};

/// Chassis catalogue entry.
struct chassisT {
  char name[21];
  float weight;
  unsigned char height;
  unsigned char freeslots[10];
  signed char handling;
  std::uint32_t cost;
  unsigned char maxweight;
  unsigned char speed;
};

/// Weapon catalogue entry.
struct weaponT {
  char name[21];
  float weight;
  unsigned char rng[2];
  unsigned char charge;
  float heat;
  unsigned char num;
  unsigned char dmg;
  unsigned char wslots;
  unsigned char aslots;
  unsigned char recycle;
  signed char bhm;
  unsigned char typ;
  std::uint32_t cost;
};

/// One equipment entry of a quelm, 22 bytes without gaps.
struct equipT {
  unsigned char typ;
  unsigned char pic;
  unsigned char body;
  unsigned char start;
  unsigned char stop;
  unsigned char damage;
  std::int16_t ammo[4][2];
};

/// One quelm: the 820-byte record of a record file.
struct vornT {
  unsigned char name[21];  ///< text ended by a zero byte
  unsigned char chassis;   ///< 1 to 20 in a valid record; decides the weight class
  unsigned char pic;
  // byte 23 is a gap: it belongs to no member and is carried unchanged
  equipT equip[26];
  unsigned char actu[16];
  unsigned char armor[10][4];
  float heat;
  float weight;  ///< not less than 10.0 in a valid record
  unsigned char slots[10][15];
  // bytes 810 and 811 are a gap, carried unchanged
  std::uint32_t cost;
  unsigned char bmt;
  unsigned char jmt;
  std::int16_t jtime;
};

/// Catalogue data entry.
struct dataT {
  unsigned char equip;
  unsigned char typ;
  float weight;
  unsigned char wslots;
  unsigned char aslots;
  unsigned char disp;
  std::uint32_t cost;
  signed char loc[3];
};

static_assert(sizeof(float) == 4, "records store IEEE-754 single precision");
static_assert(sizeof(equipT) == 22, "equipT is 22 bytes");
static_assert(offsetof(equipT, damage) == 5, "equipT layout");
static_assert(offsetof(equipT, ammo) == 6, "equipT layout");
static_assert(sizeof(vornT) == 820, "vornT is 820 bytes");
static_assert(offsetof(vornT, chassis) == 21, "vornT layout");
static_assert(offsetof(vornT, pic) == 22, "vornT layout");
static_assert(offsetof(vornT, equip) == 24, "vornT layout");
static_assert(offsetof(vornT, actu) == 596, "vornT layout");
static_assert(offsetof(vornT, armor) == 612, "vornT layout");
static_assert(offsetof(vornT, heat) == 652, "vornT layout");
static_assert(offsetof(vornT, weight) == 656, "vornT layout");
static_assert(offsetof(vornT, slots) == 660, "vornT layout");
static_assert(offsetof(vornT, cost) == 812, "vornT layout");
static_assert(offsetof(vornT, bmt) == 816, "vornT layout");
static_assert(offsetof(vornT, jmt) == 817, "vornT layout");
static_assert(offsetof(vornT, jtime) == 818, "vornT layout");

namespace quelmix {

/// Size of one stored record in bytes.
inline constexpr std::size_t kRecordSize = 820;
/// Byte offsets of the members that the tool interprets.
inline constexpr std::size_t kNameOffset = 0;
inline constexpr std::size_t kNameSize = 21;
inline constexpr std::size_t kChassisOffset = 21;
inline constexpr std::size_t kWeightOffset = 656;
inline constexpr std::size_t kCostOffset = 812;
// The offsets are those of the structure: code that decodes stored bytes and
// code that uses the members must agree.
static_assert(kRecordSize == sizeof(vornT) && kNameOffset == offsetof(vornT, name) &&
                  kNameSize == sizeof(vornT::name) &&
                  kChassisOffset == offsetof(vornT, chassis) &&
                  kWeightOffset == offsetof(vornT, weight) && kCostOffset == offsetof(vornT, cost),
              "the offsets the tool decodes are those of vornT");

/// Decodes a stored little-endian unsigned 32-bit value.
inline std::uint32_t LoadLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

/// Decodes a stored little-endian IEEE-754 single.
inline float LoadLeFloat(const unsigned char* p) {
  const std::uint32_t bits = LoadLe32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

/// The validity rule on the 820 stored bytes of a record: chassis 1 to 20 and
/// a weight that does not compare less than 10.0 (so a NaN passes).
inline bool RecordBytesValid(const unsigned char* record) {
  const unsigned chassis = record[kChassisOffset];
  if (chassis == 0 || chassis > 20) return false;
  return !(LoadLeFloat(record + kWeightOffset) < 10.0f);
}

}  // namespace quelmix

/// 1 when the record, holding the 820 bytes of a record file, is valid, else 0.
inline int QuelmValid(const vornT* t) {
  return quelmix::RecordBytesValid(reinterpret_cast<const unsigned char*>(t)) ? 1 : 0;
}

#endif  // QUELMIX_RECORDS_H_
