// SPDX-License-Identifier: MIT
// The properties that every run must keep, whatever bytes its sources hold.
// The fuzzer drives this with its own bytes; the test suite replays the seed
// corpus through it.

#ifndef QUELMIX_MERGE_CHECK_H_
#define QUELMIX_MERGE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace quelmix::fuzz {

/// Cuts one or two sources and a choice of destination from `data`, runs
/// the tool on them in memory and checks the outcome. Returns "" when every
/// property holds, else a description of the first that does not.
std::string CheckOneInput(const std::uint8_t* data, std::size_t size);

}  // namespace quelmix::fuzz

#endif  // QUELMIX_MERGE_CHECK_H_
