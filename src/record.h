// SPDX-License-Identifier: MIT
// The record model as the tool uses it: a record is 820 raw bytes, and only
// the name, chassis, weight and cost are ever decoded from them.

#ifndef QUELMIX_RECORD_H_
#define QUELMIX_RECORD_H_

#include <cstdint>
#include <string_view>

#include "quelmix/records.h"

namespace quelmix {

/// Number of weight classes.
inline constexpr int kClassCount = 5;

/// Names of the weight classes, by class index ("recon" … "assault").
extern const char* const kClassNames[kClassCount];

/// The chassis number of a stored record.
inline unsigned Chassis(const unsigned char* record) { return record[kChassisOffset]; }

/// The weight of a stored record.
inline float Weight(const unsigned char* record) { return LoadLeFloat(record + kWeightOffset); }

/// The cost of a stored record.
inline std::uint32_t Cost(const unsigned char* record) { return LoadLe32(record + kCostOffset); }

/// The name's bytes before its first zero byte; all 21 bytes when the field
/// holds no zero byte, so equality never reads past the field.
std::string_view Name(const unsigned char* record);

/// Whether the record passes the validity rule.
inline bool IsValid(const unsigned char* record) { return RecordBytesValid(record); }

/// Whether the record's chassis has a weight class (1 to 20), as every valid
/// record's has.
inline bool HasWeightClass(const unsigned char* record) { return ChassisHasClass(Chassis(record)); }

/// Weight-class index of a record that has one (HasWeightClass()), 0 to 4.
inline int WeightClass(const unsigned char* record) {
  return (static_cast<int>(Chassis(record)) - 1) / 4;
}

/// The two fields that tell a duplicate quelm from a mere duplicate name.
struct WeightAndCost {
  float weight;
  std::uint32_t cost;
};

/// The weight and cost of a stored record.
inline WeightAndCost WeightAndCostOf(const unsigned char* record) {
  return {Weight(record), Cost(record)};
}

/// Whether two records hold equal weights and equal costs: the test that
/// tells a duplicate quelm from a mere duplicate name. Weights compare as
/// numbers: a NaN equals nothing, itself included, and 0 equals -0.
inline bool SameWeightAndCost(WeightAndCost a, WeightAndCost b) {
  return a.weight == b.weight && a.cost == b.cost;
}

}  // namespace quelmix

#endif  // QUELMIX_RECORD_H_
