// Cost of routing one connection through a long rule list, and of single
// rule matches. Allocations per iteration are reported as a counter.
#include <benchmark/benchmark.h>

// The counting operator new below pairs with free() on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include "rules/rules.h"

namespace {
// Times rule matching and counts the heap allocations it causes. The replaced global operator new
// bumps one process-wide counter; each measurement notes its value after the setup and divides the
// growth by the iterations. Build turns a rule line into a rule object, WalkForMiss runs one
// connection through 10,000 of them, and MatchOne repeats a single rule while checking its result.
// A wrong match result is reported as a benchmark error, so a broken rule can't pass as a fast
// one.
std::atomic<long> g_allocs{0};
}

// The default array and nothrow forms forward here, so they are counted too. The counter needs no
// ordering with other memory, hence relaxed.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion and throw, so at least one byte
  // is requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vornik {
namespace {

// Aborts on a line that does not parse, after printing it, because a list with rules left out
// would give a misleading time.
RulePtr Build(const std::string& line) {
  RuleLine l = ParseRulePayload(line, true);
  auto rule = ParseRule(l.type, l.payload, l.target, l.params);
  if (!rule) {
    std::fprintf(stderr, "%s: %s\n", line.c_str(), rule.error().Message().c_str());
    std::abort();
  }
  return rule.value();
}

// 10,000 rules of the kinds a real profile mixes, none of which matches the
// connection below; a handful are regular expressions.
std::vector<RulePtr> MixedRules(bool wrapped) {
  std::vector<RulePtr> rules;
  for (int i = 0; i < 10000; ++i) {
    std::string n = std::to_string(i);
    std::string line;
    // Each remainder gets 1,000 rules. The values are chosen around Connection(), so a change
    // there or here must keep every rule from matching.
    switch (i % 10) {
      case 0: line = "DOMAIN,d" + n + ".example.com,Proxy"; break;
      case 1: line = "DOMAIN-SUFFIX,s" + n + ".example.org,Proxy"; break;
      case 2: line = "DOMAIN-KEYWORD,kw" + n + ",Proxy"; break;
      case 3: line = "IP-CIDR,10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24,Proxy,no-resolve"; break;
      case 4: line = "IP-CIDR6,2001:db8:" + std::to_string(i % 9999) + "::/48,Proxy"; break;
      // The ports run from 1005 to 10995, clear of the connection's 443.
      case 5: line = "DST-PORT," + std::to_string(1000 + i) + ",Proxy"; break;
      case 6: line = "PROCESS-NAME,app" + n + ".exe,Proxy"; break;
      case 7: line = "DOMAIN-WILDCARD,*.w" + n + ".example.net,Proxy"; break;
      case 8: line = i % 20 == 8 ? "IN-TYPE,socks/tun,Proxy" : "SRC-IP-CIDR,172.16." + std::to_string(i % 256) + ".0/24,Proxy"; break;
      case 9:
        // Ten of the 10,000 rules are regular expressions (i = 9, 1009, ... 9009). The other 990
        // here are AND rules, which fail on a TCP connection at NETWORK,UDP.
        line = i % 1000 == 9 ? "DOMAIN-REGEX,^ads[0-9]+\\.r" + n + "\\.example\\.(com|net)$,Proxy"
                             : "AND,((NETWORK,UDP),(DST-PORT," + n + ")),Proxy";
        break;
    }
    RulePtr rule = Build(line);
    // The wrapped list holds the same rules in the same order, so the two list benchmarks differ
    // by the wrapper alone.
    rules.push_back(wrapped ? std::make_shared<RuleWrapper>(rule) : rule);
  }
  return rules;
}

Metadata Connection() {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = InboundType::HTTP;
  m.Host = "www.nomatch-host.net";
  m.DstIP = *IpAddr::Parse("203.0.113.9");
  m.SrcIP = *IpAddr::Parse("192.168.1.20");
  m.SrcPort = 50123;
  m.DstPort = 443;
  m.Process = "browser.exe";
  return m;
}

void WalkForMiss(benchmark::State& state, bool wrapped) {
  const auto rules = MixedRules(wrapped);
  Metadata m = Connection();
  RuleMatchHelper helper;
  // Both callbacks do nothing, so no name or process lookup enters the time; the metadata already
  // carries an address and a process name.
  helper.ResolveIP = [] {};
  helper.FindProcess = [] {};
  // Read after the rules are built, so that their allocations are not charged to the connections.
  long allocs = g_allocs.load();
  for (auto _ : state) {
    bool any = false;
    // |= does not short-circuit, so every rule is evaluated even if an earlier one has matched.
    for (const auto& rule : rules) any |= rule->Match(m, helper).matched;
    if (any) state.SkipWithError("a rule matched");
    benchmark::DoNotOptimize(any);
  }
  state.counters["allocs/conn"] =
      benchmark::Counter(double(g_allocs.load() - allocs), benchmark::Counter::kAvgIterations);
  state.counters["rules"] = double(rules.size());
}

void BM_RuleList10kMiss(benchmark::State& state) { WalkForMiss(state, false); }
void BM_RuleList10kMissWrapped(benchmark::State& state) { WalkForMiss(state, true); }
BENCHMARK(BM_RuleList10kMiss)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleList10kMissWrapped)->Unit(benchmark::kMicrosecond);

void MatchOne(benchmark::State& state, const std::string& line, Metadata m, bool want) {
  RulePtr rule = Build(line);
  long allocs = g_allocs.load();
  for (auto _ : state) {
    // The result is checked inside the timed loop, so the figure includes one comparison per
    // match.
    RuleMatch r = rule->Match(m, {});
    if (r.matched != want) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(g_allocs.load() - allocs), benchmark::Counter::kAvgIterations);
}

Metadata WithHost(std::string host) {
  Metadata m;
  m.Host = std::move(host);
  return m;
}
// The host stays empty, so only the address can decide the match. ip must be a valid literal, as
// the parse result is dereferenced directly.
Metadata WithDst(std::string_view ip) {
  Metadata m;
  m.DstIP = *IpAddr::Parse(ip);
  return m;
}

void BM_DomainSuffixHit(benchmark::State& s) { MatchOne(s, "DOMAIN-SUFFIX,example.com,P", WithHost("cdn.www.example.com"), true); }
void BM_DomainSuffixMiss(benchmark::State& s) { MatchOne(s, "DOMAIN-SUFFIX,example.com,P", WithHost("cdn.www.example.org"), false); }
void BM_IpCidr4Hit(benchmark::State& s) { MatchOne(s, "IP-CIDR,10.0.0.0/8,P,no-resolve", WithDst("10.1.2.3"), true); }
void BM_IpCidr4Miss(benchmark::State& s) { MatchOne(s, "IP-CIDR,10.0.0.0/8,P,no-resolve", WithDst("11.1.2.3"), false); }
void BM_IpCidr6Hit(benchmark::State& s) { MatchOne(s, "IP-CIDR6,2001:db8::/32,P,no-resolve", WithDst("2001:db8::1"), true); }
void BM_DomainKeywordMiss(benchmark::State& s) { MatchOne(s, "DOMAIN-KEYWORD,google,P", WithHost("cdn.www.example.org"), false); }
void BM_DomainRegexMiss(benchmark::State& s) { MatchOne(s, "DOMAIN-REGEX,^ads[0-9]+\\.example\\.(com|net)$,P", WithHost("cdn.www.example.org"), false); }
// Each a can match through either branch, and the final ! rules out a match, so a backtracking
// engine could try up to 2^64 paths. The time shows whether the matcher avoids that.
void BM_HostileRegex(benchmark::State& s) { MatchOne(s, "DOMAIN-REGEX,^(a|a)+$,P", WithHost(std::string(64, 'a') + "!"), false); }
BENCHMARK(BM_DomainSuffixHit);
BENCHMARK(BM_DomainSuffixMiss);
BENCHMARK(BM_IpCidr4Hit);
BENCHMARK(BM_IpCidr4Miss);
BENCHMARK(BM_IpCidr6Hit);
BENCHMARK(BM_DomainKeywordMiss);
BENCHMARK(BM_DomainRegexMiss);
BENCHMARK(BM_HostileRegex)->Unit(benchmark::kMicrosecond);

void BM_WrappedMiss(benchmark::State& state) {
  // Same rule and host as BM_DomainSuffixMiss, so the two times can be set side by side.
  RuleWrapper rule(Build("DOMAIN-SUFFIX,example.com,P"));
  Metadata m = WithHost("cdn.www.example.org");
  for (auto _ : state) benchmark::DoNotOptimize(rule.Match(m, {}));
}
BENCHMARK(BM_WrappedMiss);

}  // namespace
}  // namespace vornik
