// Byte tricks on 64-bit words ("SIMD within a register") for name handling
// and the index's hash table: portable, and eight bytes per step.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vornik::trie_detail::swar {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;
inline constexpr bool kLittle = std::endian::native == std::endian::little;

inline std::uint64_t Read8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t Read4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The high bit of each byte of x that is zero, exactly (no false hits).
inline std::uint64_t ZeroBytes(std::uint64_t x) {
  constexpr std::uint64_t k7F = ~kHigh;
  return ~(((x & k7F) + k7F) | x | k7F);
}

// Cheaper: also marks some bytes of value 1 above a zero byte. Enough where
// any mark only sends the input down a slower, exact path.
inline std::uint64_t SomeZeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHigh; }

// Marks of the bytes at memory positions below n (n < 8).
inline std::uint64_t BytesBelow(std::size_t n) {
  const std::uint64_t bits = (std::uint64_t{1} << (8 * n)) - 1;
  return kLittle ? bits : ~(~std::uint64_t{0} >> (8 * n));
}

// The high bit of each byte of x equal to c.
inline std::uint64_t BytesEqual(std::uint64_t x, unsigned char c) { return ZeroBytes(x ^ (kOnes * c)); }

// Memory positions (0 = lowest address) of the first and last byte marked
// in a ZeroBytes-style mask, which must not be 0.
inline int FirstByte(std::uint64_t mask) {
  return kLittle ? std::countr_zero(mask) >> 3 : std::countl_zero(mask) >> 3;
}
inline int LastByte(std::uint64_t mask) {
  return kLittle ? 7 - (std::countl_zero(mask) >> 3) : 7 - (std::countr_zero(mask) >> 3);
}

// Marks of the byte before each byte in memory order; `previous` holds the
// marks of the word before.
inline std::uint64_t MarksOfPreviousByte(std::uint64_t mask, std::uint64_t previous) {
  return kLittle ? mask << 8 | previous >> 56 : mask >> 8 | previous << 56;
}

// ASCII letters of x in lower case; bytes from 0x80 up may come out wrong
// (and spoil their neighbours), so callers check for them apart.
inline std::uint64_t LowerAscii(std::uint64_t x) {
  const std::uint64_t upper = (x + kOnes * (0x80 - 'A')) & ~(x + kOnes * (0x80 - 'Z' - 1)) & kHigh;
  return x | upper >> 2;
}

}  // namespace vornik::trie_detail::swar
