// SPDX-License-Identifier: MIT
// Record types of quelm record files, for C (C11) and C++ (C++11 and later).
//
// A record file is nothing but `vornT` records of 820 bytes stored back to
// back: no header, no trailer, no count. Integers are stored little-endian and
// floating-point members as IEEE-754 single precision, little-endian. The
// structs below document that layout; on a little-endian host with the usual
// alignment rules they match it exactly, which the static assertions check in
// both languages.
//
// Programs that read records should treat a `vornT` as the 820 bytes of the
// file and decode the members they need with the helpers at the end of this
// header, so that they are right on a big-endian host too. C has them as
// quelmix_load_le32, quelmix_load_le_float, quelmix_chassis_has_class,
// quelmix_record_bytes_valid and QuelmValid; C++ has the same and the names
// of namespace quelmix.

#ifndef QUELMIX_RECORDS_H_
#define QUELMIX_RECORDS_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstring>
#define QUELMIX_INLINE inline
#define QUELMIX_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define QUELMIX_INLINE static inline
#define QUELMIX_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/// Size of one stored record in bytes.
#define QUELMIX_RECORD_SIZE 820
/// Byte offsets of the members that the tool interprets.
#define QUELMIX_NAME_OFFSET 0
#define QUELMIX_NAME_SIZE 21
#define QUELMIX_CHASSIS_OFFSET 21
#define QUELMIX_WEIGHT_OFFSET 656
#define QUELMIX_COST_OFFSET 812

/// Engine catalogue entry.
typedef struct engineT {
  char name[21];
  float weight;
  unsigned char power;
  unsigned char slots;
  uint32_t cost;
} engineT;

/// Heat sink catalogue entry.
typedef struct heatT {
  char name[21];
  float weight;
  float power;
  unsigned char slots;
  uint32_t cost;
} heatT;

/// Flare launcher catalogue entry.
typedef struct flareT {
  char name[21];
  float weight;
  unsigned char power[2];
  unsigned char slots;
  uint32_t cost;
} flareT;

/// Shield catalogue entry.
typedef struct shieldT {
  char name[21];
  float weight;
  signed char power[2];
  unsigned char slots;
  uint32_t cost;
} shieldT;

/// Repair unit catalogue entry.
typedef struct repairT {
  char name[21];
  float weight;
  unsigned char power;
  float time;
  unsigned char slots;
  uint32_t cost;
} repairT;

/// Life support catalogue entry.
typedef struct lsupportT {
  char name[21];
  float weight;
  unsigned char power;
  unsigned char slots;
  uint32_t cost;
} lsupportT;

/// Scanner catalogue entry.
typedef struct scannerT {
  char name[21];
  float weight;
  unsigned char range[2];
  unsigned char height;
  unsigned char power;
  float speed;
  unsigned char slots;
  uint32_t cost;
} scannerT;

/// Electronic warfare catalogue entry.
typedef struct ewarT {
  char name[21];
  float weight;
  unsigned char power[4];
  unsigned char slots;
  uint32_t cost;
} ewarT;

/// Computer catalogue entry.
typedef struct compT {
  char name[21];
  float weight;
  unsigned char power[4];
  unsigned char slots;
  uint32_t cost;
} compT;

/// Jump port catalogue entry.
typedef struct jportT {
  char name[21];
  float weight;
  unsigned char power[2];
  unsigned char slots;
  uint32_t cost;
} jportT;

/// Armour catalogue entry.
typedef struct armorT {
  char name[21];
  float weight;
  float power;
  float slots;
  unsigned char heat;
  uint32_t cost;
} armorT;

/// Chassis catalogue entry.
typedef struct chassisT {
  char name[21];
  float weight;
  unsigned char height;
  unsigned char freeslots[10];
  signed char handling;
  uint32_t cost;
  unsigned char maxweight;
  unsigned char speed;
} chassisT;

/// Weapon catalogue entry.
typedef struct weaponT {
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
  uint32_t cost;
} weaponT;

/// One equipment entry of a quelm, 22 bytes without gaps.
typedef struct equipT {
  unsigned char typ;
  unsigned char pic;
  unsigned char body;
  unsigned char start;
  unsigned char stop;
  unsigned char damage;
  int16_t ammo[4][2];
} equipT;

/// One quelm: the 820-byte record of a record file.
typedef struct vornT {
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
  uint32_t cost;
  unsigned char bmt;
  unsigned char jmt;
  int16_t jtime;
} vornT;

/// Catalogue data entry.
typedef struct dataT {
  unsigned char equip;
  unsigned char typ;
  float weight;
  unsigned char wslots;
  unsigned char aslots;
  unsigned char disp;
  uint32_t cost;
  signed char loc[3];
} dataT;

QUELMIX_STATIC_ASSERT(sizeof(float) == 4, "records store IEEE-754 single precision");
QUELMIX_STATIC_ASSERT(sizeof(equipT) == 22, "equipT is 22 bytes");
QUELMIX_STATIC_ASSERT(offsetof(equipT, damage) == 5, "equipT layout");
QUELMIX_STATIC_ASSERT(offsetof(equipT, ammo) == 6, "equipT layout");
QUELMIX_STATIC_ASSERT(sizeof(vornT) == QUELMIX_RECORD_SIZE, "vornT is 820 bytes");
QUELMIX_STATIC_ASSERT(offsetof(vornT, name) == QUELMIX_NAME_OFFSET, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, chassis) == QUELMIX_CHASSIS_OFFSET, "vornT layout");
QUELMIX_STATIC_ASSERT(QUELMIX_NAME_OFFSET + QUELMIX_NAME_SIZE == QUELMIX_CHASSIS_OFFSET,
                      "the name fills the bytes before the chassis");
QUELMIX_STATIC_ASSERT(offsetof(vornT, pic) == 22, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, equip) == 24, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, actu) == 596, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, armor) == 612, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, heat) == 652, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, weight) == QUELMIX_WEIGHT_OFFSET, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, slots) == 660, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, cost) == QUELMIX_COST_OFFSET, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, bmt) == 816, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, jmt) == 817, "vornT layout");
QUELMIX_STATIC_ASSERT(offsetof(vornT, jtime) == 818, "vornT layout");

/// Decodes a stored little-endian unsigned 32-bit value.
QUELMIX_INLINE uint32_t quelmix_load_le32(const unsigned char* p) {
  const uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
  return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}

/// Decodes a stored little-endian IEEE-754 single.
QUELMIX_INLINE float quelmix_load_le_float(const unsigned char* p) {
  const uint32_t bits = quelmix_load_le32(p);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

/// 1 when a chassis number has a weight class, else 0: the chassis are 1 to
/// 20, four to a class.
QUELMIX_INLINE int quelmix_chassis_has_class(unsigned chassis) {
  return chassis >= 1 && chassis <= 20;
}

/// The validity rule on the 820 stored bytes of a record, 1 or 0: chassis 1
/// to 20 and a weight that does not compare less than 10.0 (so a NaN passes).
QUELMIX_INLINE int quelmix_record_bytes_valid(const unsigned char* record) {
  if (!quelmix_chassis_has_class(record[QUELMIX_CHASSIS_OFFSET])) return 0;
  return !(quelmix_load_le_float(record + QUELMIX_WEIGHT_OFFSET) < 10.0f);
}

#ifdef __cplusplus

namespace quelmix {

/// Size of one stored record in bytes.
constexpr std::size_t kRecordSize = QUELMIX_RECORD_SIZE;
/// Byte offsets of the members that the tool interprets.
constexpr std::size_t kNameOffset = QUELMIX_NAME_OFFSET;
constexpr std::size_t kNameSize = QUELMIX_NAME_SIZE;
constexpr std::size_t kChassisOffset = QUELMIX_CHASSIS_OFFSET;
constexpr std::size_t kWeightOffset = QUELMIX_WEIGHT_OFFSET;
constexpr std::size_t kCostOffset = QUELMIX_COST_OFFSET;
static_assert(kNameSize == sizeof(vornT::name), "the name field is 21 bytes");

/// Decodes a stored little-endian unsigned 32-bit value.
inline std::uint32_t LoadLe32(const unsigned char* p) { return quelmix_load_le32(p); }

/// Decodes a stored little-endian IEEE-754 single.
inline float LoadLeFloat(const unsigned char* p) { return quelmix_load_le_float(p); }

/// Whether a chassis number has a weight class: 1 to 20.
inline bool ChassisHasClass(unsigned chassis) { return quelmix_chassis_has_class(chassis) != 0; }

/// The validity rule on the 820 stored bytes of a record: chassis 1 to 20 and
/// a weight that does not compare less than 10.0 (so a NaN passes).
inline bool RecordBytesValid(const unsigned char* record) {
  return quelmix_record_bytes_valid(record) != 0;
}

}  // namespace quelmix

/// 1 when the record, holding the 820 bytes of a record file, is valid, else 0.
inline int QuelmValid(const vornT* t) {
  return quelmix_record_bytes_valid(reinterpret_cast<const unsigned char*>(t));
}

#else

/// 1 when the record, holding the 820 bytes of a record file, is valid, else 0.
static inline int QuelmValid(const vornT* t) {
  const void* bytes = t;
  return quelmix_record_bytes_valid(bytes);
}

#endif

#undef QUELMIX_INLINE
#undef QUELMIX_STATIC_ASSERT

#endif  // QUELMIX_RECORDS_H_
