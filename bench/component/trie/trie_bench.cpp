// Building and querying 100,000 domain patterns with the set and the trie.
//
// Reproduce with a Release build:
//   cmake -S . -B build -G Ninja -DQUORVEX_ONLY="common;component/trie" -DCMAKE_BUILD_TYPE=Release
//   ninja -C build bench_trie && build/bench/component/trie/bench_trie
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "component/trie/domain_set_index.h"
#include "component/trie/trie.h"

// Counts heap allocations, so the lookups can show they make none.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<std::uint64_t> g_allocations{0};

// Replaces the global operator new, so allocations inside the containers and the code under test
// are counted as well. Only the number of calls is kept, not their sizes, and a relaxed increment
// is enough for a plain tally.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Has to release with free, since operator new above takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vornik {
namespace {

constexpr int kPatterns = 100000;

// All three lists hold kPatterns entries. Hits and patterns are filled in step, but shuffling the
// hits ends the match by index.
struct Corpus {
  std::vector<std::string> patterns;
  std::vector<std::string> hits;    // one matching name per pattern, shuffled
  std::vector<std::string> misses;  // names no pattern matches, shuffled
};

// Labels are 4 to 12 characters long. One in four of those longer than six gets a hyphen in the
// middle, so it never comes first or last: a length of 9 puts it at index 4.
std::string RandomLabel(std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string label;
  const int n = 4 + static_cast<int>(rng() % 9);
  for (int i = 0; i < n; ++i) label += kChars[rng() % 36];
  if (n > 6 && rng() % 4 == 0) label[static_cast<std::size_t>(n / 2)] = '-';
  return label;
}

// A mix like real rule sets: mostly "+." suffixes under common endings.
const Corpus& TheCorpus() {
  static const Corpus corpus = [] {
    static const char* const kEndings[] = {"com", "net", "org", "io", "cn", "ru", "de", "co.uk",
                                           "com.cn", "info", "app", "dev", "xyz", "tv", "me", "jp"};
    // The fixed seed repeats the same random sequence in every run, so timings can be compared
    // between runs.
    std::mt19937 rng(42);
    Corpus c;
    auto ending = [&] { return std::string(kEndings[rng() % std::size(kEndings)]); };
    while (c.patterns.size() < kPatterns) {
      const std::string base = RandomLabel(rng) + "." + ending();
      // Of 20 equal outcomes, 2 give a leading dot, 1 a "*." wildcard, 3 a longer exact name, 2 a
      // plain exact name and the other 12 a "+." suffix. Each case must add exactly one pattern
      // and one hit, or the lists lose their equal length.
      switch (rng() % 20) {
        case 0: case 1:
          c.patterns.push_back("." + base);
          c.hits.push_back("cdn." + base);
          break;
        case 2:
          c.patterns.push_back("*." + base);
          c.hits.push_back("img." + base);
          break;
        case 3: case 4: case 5:
          c.patterns.push_back(RandomLabel(rng) + "." + base);
          c.hits.push_back(c.patterns.back());
          break;
        case 6: case 7:
          c.patterns.push_back(base);
          c.hits.push_back(base);
          break;
        default:
          c.patterns.push_back("+." + base);
          // A "+." pattern covers the bare domain as well as names below it, so the hit is one or
          // the other at random.
          c.hits.push_back(rng() % 2 ? base : "www." + base);
      }
    }
    // A random name may match a pattern by accident, so candidates for the misses are checked
    // against a real set of all the patterns, and those found are dropped and drawn again.
    DomainSetBuilder probe;
    for (const auto& p : c.patterns) (void)probe.Insert(p);
    const DomainSet set = probe.Build();
    while (c.misses.size() < kPatterns) {
      std::string name = RandomLabel(rng) + "." + ending();
      if (rng() % 2) name = "www." + name;
      if (!set.Has(name)) c.misses.push_back(std::move(name));
    }
    // Lookups then do not follow insertion order, and the first 1,000 names are a random sample of
    // the pattern kinds.
    std::shuffle(c.hits.begin(), c.hits.end(), rng);
    std::shuffle(c.misses.begin(), c.misses.end(), rng);
    return c;
  }();
  return corpus;
}

DomainSet BuildSet() {
  DomainSetBuilder builder;
  for (const auto& p : TheCorpus().patterns) (void)builder.Insert(p);
  return builder.Build();
}

DomainTrie<int> BuildTrie() {
  DomainTrie<int> trie;
  int i = 0;
  // Each pattern's value is its position in the corpus, starting at 0.
  for (const auto& p : TheCorpus().patterns) (void)trie.Insert(p, i++);
  // Called once, after the last insertion.
  trie.Optimize();
  return trie;
}

// Memory counts everything the set holds: the succinct arrays and the
// lookup index (its arena of pattern texts and its hash table).
void BM_SetBuild(benchmark::State& state) {
  std::size_t bytes = 0, index = 0, bin = 0;
  for (auto _ : state) {
    DomainSet set = BuildSet();
    bytes = set.ByteSize();
    index = trie_detail::DomainSetAccess::IndexByteSize(set);
    benchmark::DoNotOptimize(set);
  }
  // Serialising happens after the loop so it is not timed. It needs a set of its own, as those
  // above are gone at the end of each pass.
  std::string out;
  BuildSet().WriteBin(out);
  bin = out.size();
  state.counters["bytes_per_pattern"] = static_cast<double>(bytes) / kPatterns;
  state.counters["index_bytes_per_pattern"] = static_cast<double>(index) / kPatterns;
  state.counters["bin_bytes_per_pattern"] = static_cast<double>(bin) / kPatterns;
}

void BM_SetRead(benchmark::State& state) {
  std::string bin;
  BuildSet().WriteBin(bin);
  for (auto _ : state) {
    // A new view each pass, so every read starts at the first byte of bin.
    std::string_view data = bin;
    auto set = ReadDomainSetBin(data);
    if (!set.ok()) state.SkipWithError(set.error().Message().c_str());
    benchmark::DoNotOptimize(set);
  }
}

void BM_TrieBuild(benchmark::State& state) {
  for (auto _ : state) {
    DomainTrie<int> trie = BuildTrie();
    benchmark::DoNotOptimize(trie);
  }
}

// Cycles through the first range(0) names: all of them for lookups spread over
// the whole structure, a few for the cache-warm case of recurring names.
template <class Lookup>
void RunLookups(benchmark::State& state, const std::vector<std::string>& all, bool want, Lookup lookup) {
  // The range must be at least 1 and at most all.size(): zero would leave names[0] out of bounds,
  // and a larger one would copy past the end.
  const std::vector<std::string> names(all.begin(), all.begin() + state.range(0));
  std::size_t i = 0, wrong = 0;
  // Read after the copy above, so its allocations are not charged to the lookups.
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const bool found = lookup(names[i]);
    // Wrong answers are only counted here and reported after the loop, which keeps error handling
    // out of the timed path.
    wrong += found != want;
    if (++i == names.size()) i = 0;
  }
  const std::uint64_t allocations = g_allocations.load() - before;
  if (wrong) state.SkipWithError("lookup gave a wrong answer");
  state.SetItemsProcessed(state.iterations());
  // The max avoids dividing by zero when no iteration ran.
  state.counters["allocs_per_lookup"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_SetHasHit(benchmark::State& state) {
  // Static, so it is built once however often the library calls this function, and the lambda can
  // use it without a capture. It is ready before RunLookups reads the allocation counter.
  static const DomainSet set = BuildSet();
  RunLookups(state, TheCorpus().hits, true, [](const std::string& n) { return set.Has(n); });
}

void BM_SetHasMiss(benchmark::State& state) {
  static const DomainSet set = BuildSet();
  RunLookups(state, TheCorpus().misses, false, [](const std::string& n) { return set.Has(n); });
}

void BM_TrieSearchHit(benchmark::State& state) {
  static const DomainTrie<int> trie = BuildTrie();
  // Tests the pointer, not the value, since the first pattern's value is 0.
  RunLookups(state, TheCorpus().hits, true, [](const std::string& n) { return trie.Search(n) != nullptr; });
}

// The misses were picked with the set, so a trie that disagrees with it on one of them fails this
// run.
void BM_TrieSearchMiss(benchmark::State& state) {
  static const DomainTrie<int> trie = BuildTrie();
  RunLookups(state, TheCorpus().misses, false, [](const std::string& n) { return trie.Search(n) != nullptr; });
}

BENCHMARK(BM_SetBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrieBuild)->Unit(benchmark::kMillisecond);
// Two runs each: all 100,000 names, then 1,000 that keep recurring.
BENCHMARK(BM_SetHasHit)->Arg(kPatterns)->Arg(1000);
BENCHMARK(BM_SetHasMiss)->Arg(kPatterns)->Arg(1000);
BENCHMARK(BM_TrieSearchHit)->Arg(kPatterns)->Arg(1000);
BENCHMARK(BM_TrieSearchMiss)->Arg(kPatterns)->Arg(1000);

}  // namespace
}  // namespace vornik
