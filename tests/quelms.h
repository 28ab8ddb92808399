// SPDX-License-Identifier: MIT
// A few quelms that many tests use, each valid unless said otherwise. Every
// one carries bytes of its own in its uninterpreted members, so a test sees
// a record that is moved, cut or mixed with another.

#ifndef QUELMIX_TEST_QUELMS_H_
#define QUELMIX_TEST_QUELMS_H_

#include <string>
#include <vector>

#include "fixture.h"

namespace quelmix {

inline const fixture::Quelm kWarden{.name = "Warden", .chassis = 6, .weight = 42.5f, .cost = 3100, .fill = 1};
inline const fixture::Quelm kLancer{.name = "Lancer", .chassis = 7, .weight = 55.0f, .cost = 4200, .fill = 2};
inline const fixture::Quelm kKestrel{.name = "Kestrel", .chassis = 5, .weight = 31.0f, .cost = 2600, .fill = 3};
inline const fixture::Quelm kTitan{.name = "Titan", .chassis = 18, .weight = 95.0f, .cost = 9900, .fill = 4};
/// Invalid: chassis 0.
inline const fixture::Quelm kBroken{.name = "Broken", .chassis = 0, .weight = 30.0f, .cost = 10, .fill = 5};
/// Invalid: too light.
inline const fixture::Quelm kFeather{.name = "Feather", .chassis = 5, .weight = 9.5f, .cost = 20, .fill = 6};
/// Invalid: every byte zero, as an empty slot.
inline const fixture::Quelm kEmptySlot{.chassis = 0, .weight = 0.0f};

/// `count` valid light quelms named <prefix><k>, each with a cost and
/// carried bytes of its own.
inline std::vector<fixture::Quelm> Roster(const std::string& prefix, int count) {
  std::vector<fixture::Quelm> quelms;
  for (int k = 0; k < count; ++k)
    quelms.push_back({.name = prefix + std::to_string(k), .chassis = 5, .weight = 30.0f,
                      .cost = static_cast<std::uint32_t>(k), .fill = static_cast<unsigned char>(k)});
  return quelms;
}

}  // namespace quelmix

#endif  // QUELMIX_TEST_QUELMS_H_
