// SPDX-License-Identifier: MIT
#include "digest.h"

#include <chrono>
#include <memory>
#include <random>

namespace quelmix {

const DigestKey& RunKey() {
  static const DigestKey key = [] {
    DigestKey drawn;
    try {
      // On the heap: the object has room for a whole generator's state
      // (5 KB), a third of a small stack (`ulimit -s 16`).
      const auto source = std::make_unique<std::random_device>();
      drawn.first = (std::uint64_t{(*source)()} << 32) ^ (*source)();
      drawn.second = (std::uint64_t{(*source)()} << 32) ^ (*source)();
    } catch (...) {
      // No random source at all: the clock still makes the key unknown
      // before the run starts.
      const auto now = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      drawn.first = now * 0x9E3779B97F4A7C15ull;
      drawn.second = reinterpret_cast<std::uintptr_t>(&drawn) ^ (now << 17);
    }
    return drawn;
  }();
  return key;
}

}  // namespace quelmix
