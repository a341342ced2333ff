// Geo lookups on one core: country look-ups in a MaxMind database and in the
// address ranges of a .dat list, and GEOSITE matching of 100,000 names
// against a 50,000-domain list with both matchers; memory per loaded
// database is reported as counters.
//
// Reproduce with a Release build (one core):
//   cmake -S . -B build-x -G Ninja -DCMAKE_BUILD_TYPE=Release \
//     -DQUORVEX_ONLY="common;common/net;log;constant;component/trie;component/dialer;component/ca;component/http;rules;component/resource;component/geodata"
//   ninja -C build-x bench_geodata && taskset -c 0 build-x/bench/component/geodata/bench_geodata
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "common/memory.h"
#include "component/geodata/matcher.h"
#include "component/geodata/mmdb.h"
#include "tests/support/geo_fixtures.h"

namespace vornik::geodata {
namespace {

namespace fs = std::filesystem;

// Generates address blocks, domains and names to look up from fixed seeds, then times lookups
// against structures built from them. The shared database and site list are function-local
// statics, built on first use and kept for later calls. Building and loading happen before the
// timed loops, and resident memory is read on both sides of a load to report its growth. Address
// benchmarks cycle through a small table of probes, while the site benchmarks go through the whole
// name list in each iteration.
constexpr int kNetworks = 200000;  // like a country database: ~200k blocks
constexpr int kDomains = 50000;
constexpr int kNames = 100000;

const char* const kCodes[] = {"CN", "US", "DE", "JP", "GB", "FR", "RU", "BR", "IN", "KR", "HK", "SG", "NL", "CA"};

// Random /24 blocks, with the low byte cleared. Sorting comes first because unique drops only
// neighbouring duplicates. Among 200,000 draws from 2^24 blocks some repeat, so the list ends up
// slightly shorter than kNetworks.
std::vector<std::uint32_t> Networks() {
  std::mt19937 rng(7);
  std::vector<std::uint32_t> nets;
  for (int i = 0; i < kNetworks; ++i) nets.push_back(rng() & 0xffffff00u);
  std::sort(nets.begin(), nets.end());
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  return nets;
}

std::string V4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// Half inside a listed network, half anywhere (mostly unlisted).
std::vector<IpAddr> Probes() {
  static const auto nets = Networks();
  std::mt19937 rng(9);
  std::vector<IpAddr> out;
  // The count is a power of two, so callers can wrap their index with & 4095. Changing it means
  // changing that mask too.
  for (int i = 0; i < 4096; ++i) {
    auto r = static_cast<std::uint32_t>(rng());
    // The conditional binds loosest, so the | belongs to the even case alone: a listed block with
    // a random last byte. Odd entries use all 32 random bits.
    out.push_back(IpAddr::V4(i % 2 ? r : nets[r % nets.size()] | (r & 0xff)));
  }
  return out;
}

struct Database {
  std::shared_ptr<const MMDBReader> reader;
  std::size_t file_bytes = 0;
  double rss_growth = 0;
};

const Database& TheDatabase() {
  // The lambda runs once, on the first call; later calls get the same open reader and the figures
  // measured then.
  static const Database db = [] {
    test::mmdb::Writer w{"GeoLite2-Country"};
    int i = 0;
    // Codes are dealt out in turn over the sorted blocks, so neighbouring blocks carry different
    // countries.
    for (auto n : Networks()) w.Insert(V4(n) + "/24", test::mmdb::Country(kCodes[i++ % std::size(kCodes)]));
    const std::string bytes = w.Build();
    // The process id keeps benchmarks running at the same time from overwriting each other's file.
    const auto path = fs::temp_directory_path() / ("bench-country-" + std::to_string(::getpid()) + ".mmdb");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(path, std::ios::binary) << bytes;
    Database d;
    // Taken after the file is written, so the growth covers opening and touching the database but
    // not building it.
    const double before = static_cast<double>(ResidentMemory());
    d.reader = *MMDBReader::Open(path.string());
    // Touch every page once, as a day of lookups would.
    for (std::uint32_t i = 0; i < 0x10000; ++i) (void)d.reader->LookupCode(IpAddr::V4(i << 16));
    d.rss_growth = static_cast<double>(ResidentMemory()) - before;
    d.file_bytes = bytes.size();
    fs::remove(path);  // stays mapped
    return d;
  }();
  return db;
}

void BM_GeoIPLookupMaxMind(benchmark::State& state) {
  const auto& db = TheDatabase();
  const auto probes = Probes();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    auto codes = db.reader->LookupCode(probes[i++ & 4095]);
    found += !codes.empty();
    benchmark::DoNotOptimize(codes);
  }
  state.SetItemsProcessed(state.iterations());
  // Probes alternate between a listed block and any address, so about half should be found.
  state.counters["hit_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.counters["file_MiB"] = static_cast<double>(db.file_bytes) / (1 << 20);
  state.counters["rss_MiB"] = db.rss_growth / (1 << 20);
}
BENCHMARK(BM_GeoIPLookupMaxMind);

void BM_GeoIPMatchDat(benchmark::State& state) {
  std::vector<Cidr> cidrs;
  for (auto n : Networks()) {
    // The shift matters: the low byte is zero in every block, and a multiple of 256 divides by 14
    // whenever the block number divides by 7, so testing n itself would keep one block in seven
    // instead of one in fourteen.
    if ((n >> 8) % std::size(kCodes) != 0) continue;  // one country's share
    cidrs.push_back({{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 255), static_cast<char>((n >> 8) & 255),
                      0},
                     24});
  }
  const double before = static_cast<double>(ResidentMemory());
  auto matcher = *NewIPMatcher(cidrs);
  const double growth = static_cast<double>(ResidentMemory()) - before;
  // Probes are drawn from all the blocks, of which about a fourteenth are in this list, so only
  // some 4 in 100 match.
  const auto probes = Probes();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(matcher->Match(probes[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(cidrs.size());
  state.counters["rss_KiB"] = growth / 1024;
}
BENCHMARK(BM_GeoIPMatchDat);

std::string Label(std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // The length is drawn once, before the characters, and lies between 4 and 12.
  for (int i = 0, n = 4 + static_cast<int>(rng() % 9); i < n; ++i) s += kChars[rng() % 36];
  return s;
}

struct Sites {
  std::vector<SiteDomain> list;
  std::vector<std::string> names;  // half under a listed domain, half not
};

const Sites& TheSites() {
  static const Sites s = [] {
    static const char* const kEndings[] = {"com", "net", "org", "cn", "com.cn", "io", "jp", "de"};
    std::mt19937 rng(11);
    Sites out;
    for (int i = 0; i < kDomains; ++i) {
      std::string d = Label(rng) + "." + kEndings[rng() % std::size(kEndings)];
      out.list.push_back({i % 10 == 0 ? SiteDomain::Full : SiteDomain::Domain, d, {}});
    }
    for (int i = 0; i < kNames; ++i) {
      if (i % 2 == 0) {
        out.names.push_back("www." + out.list[rng() % kDomains].value);
      } else {
        out.names.push_back(Label(rng) + "." + Label(rng) + "." + kEndings[rng() % std::size(kEndings)]);
      }
    }
    // Without the shuffle, listed and unlisted names would strictly alternate, a pattern the
    // branch predictor could learn.
    std::shuffle(out.names.begin(), out.names.end(), rng);
    return out;
  }();
  return s;
}

// One iteration matches all 100,000 names.
void GeoSite(benchmark::State& state, bool mph) {
  // Fetched before the first memory reading, so the corpus does not count as matcher memory.
  const auto& sites = TheSites();
  const double before = static_cast<double>(ResidentMemory());
  auto matcher = *(mph ? NewMphMatcher(sites.list) : NewSuccinctMatcher(sites.list));
  const double growth = static_cast<double>(ResidentMemory()) - before;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : sites.names) hits += matcher->ApplyDomain(n);
  }
  state.SetItemsProcessed(state.iterations() * kNames);
  // hits adds up over all iterations, so it is divided by both the iteration count and the names
  // in each.
  state.counters["hit_ratio"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations()) / static_cast<double>(kNames);
  state.counters["rss_MiB"] = growth / (1 << 20);
}
void BM_GeoSiteSuccinct(benchmark::State& state) { GeoSite(state, false); }
void BM_GeoSiteMph(benchmark::State& state) { GeoSite(state, true); }
BENCHMARK(BM_GeoSiteSuccinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoSiteMph)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornik::geodata
