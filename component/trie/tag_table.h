// Open-addressing table of 32-bit references keyed by 64-bit hashes, for the
// domain set's lookup index.
//
// Each bucket is one cache line: 12 one-byte tags (hash bits, 0 = free) and
// the 12 references. A lookup compares the tags of a bucket at once and only
// touches the referenced data on a tag match, so a probe for an absent key
// usually costs a single cache line. Buckets fill lane by lane and spill into
// the next bucket, with no deletion: a bucket with a free lane ends a search.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "component/trie/swar.h"

namespace vornik::trie_detail {

class TagTable {
 public:
  // Sized so that `count` references fill about four fifths of the lanes;
  // never without a bucket, so every search ends.
  explicit TagTable(std::size_t count = 0) : buckets_(count * 5 / (kLanes * 4) + 1) {}

  void Insert(std::uint64_t hash, std::uint32_t ref) {
    for (std::size_t b = Home(hash);; b = Next(b)) {
      Bucket& bucket = buckets_[b];
      for (int lane = 0; lane < kLanes; ++lane) {
        if (bucket.tags[lane] == 0) {
          bucket.tags[lane] = Tag(hash);
          bucket.refs[lane] = ref;
          return;
        }
      }
    }
  }

  // Calls fn(ref) for each reference whose tag fits the hash until fn returns
  // true; tells whether one did.
  template <class Fn>
  bool Find(std::uint64_t hash, Fn&& fn) const {
    const std::uint8_t tag = Tag(hash);
    for (std::size_t b = Home(hash);; b = Next(b)) {
      const Bucket& bucket = buckets_[b];
      for (unsigned lanes = Matches(bucket, tag); lanes; lanes &= lanes - 1)
        if (fn(bucket.refs[std::countr_zero(lanes)])) return true;
      if (bucket.tags[kLanes - 1] == 0) return false;
    }
  }

  // Starts loading the bucket a Find for hash begins with.
  void Prefetch(std::uint64_t hash) const { __builtin_prefetch(&buckets_[Home(hash)]); }

  std::size_t ByteSize() const { return buckets_.capacity() * sizeof(Bucket); }

 private:
  static constexpr int kLanes = 12;
  struct alignas(64) Bucket {
    std::uint8_t tags[16] = {};  // lanes 12..15 stay 0 and so never match
    std::uint32_t refs[kLanes] = {};
  };
  static_assert(sizeof(Bucket) == 64);

  // Tags come from the top bits, buckets from the low ones.
  static std::uint8_t Tag(std::uint64_t hash) {
    const auto tag = static_cast<std::uint8_t>(hash >> 56);
    return tag ? tag : 1;
  }
  std::size_t Home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash & 0xFFFFFFFFu) * buckets_.size() >> 32);
  }
  std::size_t Next(std::size_t b) const { return b + 1 == buckets_.size() ? 0 : b + 1; }
  // Bit i set when lane i holds the tag.
  static unsigned Matches(const Bucket& bucket, std::uint8_t tag) {
#if defined(__SSE2__)
    const __m128i tags = _mm_load_si128(reinterpret_cast<const __m128i*>(bucket.tags));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)))));
#else
    unsigned lanes = 0;
    for (int half = 0; half < 2; ++half) {
      for (std::uint64_t m = swar::BytesEqual(swar::Read8(reinterpret_cast<const char*>(bucket.tags) + half * 8), tag); m;
           m &= m - 1) {
        const int byte = std::countr_zero(m) >> 3;
        lanes |= 1u << (half * 8 + (swar::kLittle ? byte : 7 - byte));
      }
    }
    return lanes;
#endif
  }

  std::vector<Bucket> buckets_;
};

}  // namespace vornik::trie_detail
