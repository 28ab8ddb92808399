// SPDX-License-Identifier: MIT
// A keyed digest of the bytes a verdict depends on, compared between two
// reads of one source. The key is drawn afresh for every run and never
// shown, so no file can be made to keep the digest while its records change.

#ifndef QUELMIX_DIGEST_H_
#define QUELMIX_DIGEST_H_

#include <cstdint>

namespace quelmix {

/// The secret key of this run: drawn once, from the system's random source.
struct DigestKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
const DigestKey& RunKey();

/// SipHash-2-4 over a sequence of 64-bit words.
class Digest {
 public:
  explicit Digest(const DigestKey& key)
      : v0_(key.first ^ 0x736f6d6570736575ull),
        v1_(key.second ^ 0x646f72616e646f6dull),
        v2_(key.first ^ 0x6c7967656e657261ull),
        v3_(key.second ^ 0x7465646279746573ull) {}

  /// Adds one word.
  void Add(std::uint64_t word) {
    v3_ ^= word;
    Round();
    Round();
    v0_ ^= word;
    ++words_;
  }

  /// The digest of the words added so far.
  std::uint64_t Value() const {
    Digest end = *this;
    const std::uint64_t last = end.words_ << 59;  // the length, as SipHash ends
    end.v3_ ^= last;
    end.Round();
    end.Round();
    end.v0_ ^= last;
    end.v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) end.Round();
    return end.v0_ ^ end.v1_ ^ end.v2_ ^ end.v3_;
  }

 private:
  static std::uint64_t Rotate(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void Round() {
    v0_ += v1_;
    v1_ = Rotate(v1_, 13);
    v1_ ^= v0_;
    v0_ = Rotate(v0_, 32);
    v2_ += v3_;
    v3_ = Rotate(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = Rotate(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = Rotate(v1_, 17);
    v1_ ^= v2_;
    v2_ = Rotate(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t words_ = 0;
};

}  // namespace quelmix

#endif  // QUELMIX_DIGEST_H_
