// The answer cache's replacement, driven the way the resolver drives it (a
// miss is followed by a store), with the expected lists worked out by hand
// from adaptive replacement's rules.
#include <gtest/gtest.h>

#include "dns/cache.h"

namespace vornik::dns {
namespace {

struct Case {
  const char* name;
  std::size_t cap;
  bool arc;
  const char* accesses;  // one key per letter
  std::size_t target;    // size the asked-once side aims for
  std::array<std::size_t, 4> sizes;  // once, twice, ghosts of once, ghosts of twice
  const char* resident;
  const char* gone;
};

TEST(AnswerCache, ReplacementAndAdaptation) {
  const Case cases[] = {
      {"lru drops the least recent", 2, false, "abac", 0, {2, 0, 0, 0}, "ac", "b"},
      // A scan with no ghosts yet: the oldest once-seen key leaves outright.
      {"arc scan without ghosts", 4, true, "abcdef", 0, {4, 0, 0, 0}, "cdef", "ab"},
      // b was pushed out of the once side and asked for again: that side's
      // target grows, and b comes back among the keys asked for twice.
      {"arc once-ghost grows the once side", 4, true, "aabcdeb", 1, {2, 2, 1, 0}, "abde", "c"},
      // a was pushed out of the twice side and asked for again: the target
      // shrinks, so the once side gives up d.
      {"arc twice-ghost shrinks the once side", 2, true, "aabbcdca", 0, {0, 2, 1, 1}, "ac", "bd"},
      // The keys in steady use survive a scan longer than the cache.
      {"arc keeps the hot keys through a scan", 4, true, "aabbcdefghij", 0, {2, 2, 2, 0}, "abij", "cdefgh"},
  };
  for (const auto& c : cases) {
    AnswerCache<int> cache(c.cap, c.arc);
    for (const char* k = c.accesses; *k; ++k) {
      std::string_view key(k, 1);
      if (!cache.Get(key)) cache.Put(key, *k);
    }
    EXPECT_EQ(cache.Target(), c.target) << c.name;
    EXPECT_EQ(cache.Sizes(), c.sizes) << c.name;
    for (const char* k = c.resident; *k; ++k) EXPECT_EQ(cache.Get(std::string_view(k, 1)), *k) << c.name << " " << *k;
    for (const char* k = c.gone; *k; ++k) EXPECT_EQ(cache.Get(std::string_view(k, 1)), 0) << c.name << " " << *k;
  }
}

}  // namespace
}  // namespace vornik::dns
