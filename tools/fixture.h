// SPDX-License-Identifier: MIT
// Record files from readable descriptions. The sample files and the tests'
// fixtures are both built here, so a sample always says what it holds.

#ifndef QUELMIX_FIXTURE_H_
#define QUELMIX_FIXTURE_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quelmix::fixture {

/// One quelm as a person would describe it.
struct Quelm {
  std::string name;          ///< stored as is; 21 bytes leave no zero byte in the field
  unsigned chassis = 1;      ///< 1 to 20 is valid
  float weight = 10.0f;      ///< not less than 10.0 is valid
  std::uint32_t cost = 0;
  unsigned char fill = 0;    ///< seed of the carried bytes: 0 leaves them zero
  std::string name_tail;     ///< bytes stored after the name's zero byte
};

/// The 820 stored bytes of a quelm.
std::string Record(const Quelm& quelm);

/// A record file holding the quelms in order.
std::string File(const std::vector<Quelm>& quelms);

/// A quiet NaN weight.
inline float NaN() { return std::numeric_limits<float>::quiet_NaN(); }

/// The sample files shipped in examples/: file name and contents.
struct Sample {
  std::string file_name;
  std::vector<Quelm> quelms;
};
const std::vector<Sample>& Samples();

}  // namespace quelmix::fixture

#endif  // QUELMIX_FIXTURE_H_
