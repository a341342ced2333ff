// Hashing of domain labels for the domain set's lookup index.
//
// A name is hashed label by label from its top-level label, so the hash of
// every label suffix comes out of one pass, and a "*" in a pattern is hashed
// as the label "*" in its place. Values live only in memory and never leave
// the process, so byte order and seeds are free to choose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "component/trie/swar.h"

namespace vornik::trie_detail {

// Multiply-and-fold mixing in the manner of wyhash.
inline void Mum(std::uint64_t& a, std::uint64_t& b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<std::uint64_t>(r);
  b = static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  Mum(a, b);
  return a ^ b;
}

inline constexpr std::uint64_t kHashP0 = 0xa0761d6478bd642full;
inline constexpr std::uint64_t kHashP1 = 0xe7037ed1a0b428dbull;
inline constexpr std::uint64_t kHashP2 = 0x8ebc6af09c88c6e3ull;
inline constexpr std::uint64_t kHashP3 = 0x589965cc75374cc3ull;

// The hash of a label sequence: kSuffixSeed, then each label hashed with the
// hash so far as its seed (wyhash's short-input steps). Reads only the
// label's own bytes: a label may end its buffer.
inline constexpr std::uint64_t kSuffixSeed = kHashP3;

inline std::uint64_t HashLabel(std::uint64_t seed, const char* p, std::size_t len) {
  std::uint64_t a = 0, b = 0;
  if (len <= 16) {
    if (len >= 4) {
      const std::size_t mid = (len >> 3) << 2;
      a = swar::Read4(p) << 32 | swar::Read4(p + mid);
      b = swar::Read4(p + len - 4) << 32 | swar::Read4(p + len - 4 - mid);
    } else if (len > 0) {
      a = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
          std::uint64_t{static_cast<unsigned char>(p[len >> 1])} << 8 | static_cast<unsigned char>(p[len - 1]);
    }
  } else {
    std::size_t rest = len;
    for (; rest > 16; rest -= 16, p += 16) seed = Mix(swar::Read8(p) ^ kHashP1, swar::Read8(p + 8) ^ seed);
    a = swar::Read8(p + rest - 16);
    b = swar::Read8(p + rest - 8);
  }
  a ^= kHashP1;
  b ^= seed;
  Mum(a, b);
  return Mix(a ^ kHashP0 ^ len, b ^ kHashP2);
}

}  // namespace vornik::trie_detail
