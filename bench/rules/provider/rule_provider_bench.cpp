// Loading large rule sets (text and MRS) and matching one connection against
// them. Counters: nanoseconds and heap bytes per entry for loads.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "rules/provider/provider.h"

namespace vornik::ruleprovider {
namespace {

// Times the parsing of generated rule sets and single matches against them. DomainText and
// CidrText make repeatable line lists; Load parses one in the given format and divides time and
// heap growth by the entry count, which must equal the count given to the generator. The MRS and
// YAML inputs are derived from the same lists as the text ones, so figures for different formats
// describe the same rules. Inputs are function-local statics, built once however often the library
// enters a benchmark again.
std::string DomainText(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i % 3 ? "" : "+.") + std::string("host") + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test\n";
  return out;
}

std::string CidrText(int n) {
  std::string out;
  std::mt19937 rng(1);
  for (int i = 0; i < n; ++i) {
    std::uint32_t a = rng();
    out += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + ".0/24\n";
  }
  return out;
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

void Load(benchmark::State& state, RuleBehavior behavior, RuleFormat format, const std::string& content, int entries) {
  std::size_t heap = 0;
  std::chrono::nanoseconds spent{0};
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    const auto start = std::chrono::steady_clock::now();
    auto s = ParseContent(behavior, format, content, {});
    // Only ParseContent lies between the clock reads, so the heap queries and the freeing of s
    // stay out of this sum.
    spent += std::chrono::steady_clock::now() - start;
    if (!s) state.SkipWithError(s.error().Message().c_str());
    // Read while s is still alive, so it covers what the parsed set keeps. Each pass overwrites
    // it: the counter shows the last pass, while ns/entry averages over all passes.
    heap = HeapInUse() - before;
    benchmark::DoNotOptimize(s);
  }
  state.counters["ns/entry"] = static_cast<double>(spent.count()) / static_cast<double>(state.iterations()) / entries;
  state.counters["heap B/entry"] = static_cast<double>(heap) / entries;
  state.counters["content B"] = static_cast<double>(content.size());
}

constexpr int kDomains = 50000;
constexpr int kCidrs = 100000;

void BM_LoadDomainText(benchmark::State& state) {
  static const std::string text = DomainText(kDomains);
  Load(state, RuleBehavior::Domain, RuleFormat::TextRule, text, kDomains);
}
void BM_LoadDomainMrs(benchmark::State& state) {
  static const std::string mrs = *WriteMrs(RuleBehavior::Domain, **ParseContent(RuleBehavior::Domain, RuleFormat::TextRule, DomainText(kDomains), {}));
  Load(state, RuleBehavior::Domain, RuleFormat::MrsRule, mrs, kDomains);
}
void BM_LoadCidrText(benchmark::State& state) {
  static const std::string text = CidrText(kCidrs);
  Load(state, RuleBehavior::IPCIDR, RuleFormat::TextRule, text, kCidrs);
}
void BM_LoadCidrMrs(benchmark::State& state) {
  static const std::string mrs = *WriteMrs(RuleBehavior::IPCIDR, **ParseContent(RuleBehavior::IPCIDR, RuleFormat::TextRule, CidrText(kCidrs), {}));
  Load(state, RuleBehavior::IPCIDR, RuleFormat::MrsRule, mrs, kCidrs);
}
void BM_LoadDomainYaml(benchmark::State& state) {
  static const std::string yaml = [] {
    std::string t = DomainText(kDomains), out = "payload:\n";
    // Each line ends in a newline, so the last entry is found too before find returns npos.
    for (std::size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
      out += "  - '" + t.substr(at, nl - at) + "'\n";
    return out;
  }();
  Load(state, RuleBehavior::Domain, RuleFormat::YamlRule, yaml, kDomains);
}

// One connection's test against the set: a hit and a miss alternate.
void BM_MatchDomain(benchmark::State& state) {
  static const StrategyPtr s = *ParseContent(RuleBehavior::Domain, RuleFormat::TextRule, DomainText(kDomains), {});
  Metadata hit, miss;
  // 300 is divisible by 3, so its entry is +.host300.zone9.test (300 % 97 = 9), which covers the
  // extra label in front.
  hit.Host = "a.host300.zone9.test";
  miss.Host = "www.example.org";
  bool flip = false;
  for (auto _ : state) benchmark::DoNotOptimize(s->Match((flip = !flip) ? hit : miss, {}));
}
void BM_MatchCidr(benchmark::State& state) {
  static const StrategyPtr s = *ParseContent(RuleBehavior::IPCIDR, RuleFormat::TextRule, CidrText(kCidrs), {});
  std::vector<Metadata> m(64);
  std::mt19937 rng(2);
  // With 100,000 of about 16.8 million possible /24 blocks listed, a random address hits in
  // roughly 0.6% of cases, so this mostly times misses.
  for (auto& x : m) x.DstIP = IpAddr::V4(static_cast<std::uint32_t>(rng()));
  std::size_t i = 0;
  // The mask wraps the index and needs a power of two as the vector's size: 64 & 63 is 0 again.
  for (auto _ : state) benchmark::DoNotOptimize(s->Match(m[i++ & 63], {}));
}

BENCHMARK(BM_LoadDomainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDomainYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDomainMrs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCidrText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCidrMrs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchDomain);
BENCHMARK(BM_MatchCidr);

}  // namespace
}  // namespace vornik::ruleprovider
