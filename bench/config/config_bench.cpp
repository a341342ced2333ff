// Parsing a large profile: 5,000 proxies, 200 groups, 50,000 rules.
// Reports the time per parse and how far the resident set grows above what
// it was before the first parse (the document text itself excluded).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "common/format.h"
#include "common/yaml.h"
#include "config/config.h"
#include "log/log.h"

namespace {

#if __has_include("adapter/outboundgroup/outboundgroup.h")
constexpr int kGroups = 200;
#else
constexpr int kGroups = 0;  // groups are not in this build
#endif
constexpr int kProxies = 5000;
constexpr int kRules = 50000;

std::string Profile() {
  std::string doc = "mixed-port: 7890\nmode: rule\nlog-level: silent\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    if (i % 2)
      vornik::AppendF(doc, "  - {name: p%d, type: socks5, server: 10.%d.%d.1, port: %d, udp: true}\n", i, i / 256,
                      i % 256, 1080 + i % 1000);
    else
      vornik::AppendF(doc, "  - {name: p%d, type: http, server: proxy%d.example.test, port: 8080, username: u, password: pw}\n",
                      i, i);
  }
  doc += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    vornik::AppendF(doc, "  - {name: g%d, type: %s, proxies: [", g, g % 2 ? "select" : "url-test");
    for (int k = 0; k < 25; ++k) vornik::AppendF(doc, "p%d, ", (g * 25 + k) % kProxies);
    if (g >= 10) vornik::AppendF(doc, "g%d, ", g % 10);  // a second layer of groups
    doc += "DIRECT]";
    if (g % 2 == 0) doc += ", url: 'http://www.gstatic.com/generate_204', interval: 300";
    doc += "}\n";
  }
  doc += "rules:\n";
  for (int r = 0; r < kRules - 1; ++r) {
    std::string target = kGroups ? vornik::Sprintf("g%d", r % kGroups) : vornik::Sprintf("p%d", r % kProxies);
    switch (r % 5) {
      case 0: vornik::AppendF(doc, "  - DOMAIN-SUFFIX,site%d.example.test,%s\n", r, target); break;
      case 1: vornik::AppendF(doc, "  - DOMAIN,www.host%d.example.test,%s\n", r, target); break;
      case 2: vornik::AppendF(doc, "  - IP-CIDR,10.%d.%d.0/24,%s,no-resolve\n", (r / 256) % 256, r % 256, target); break;
      case 3: vornik::AppendF(doc, "  - DOMAIN-KEYWORD,keyword%d,%s\n", r, target); break;
      case 4: vornik::AppendF(doc, "  - DST-PORT,%d,%s\n", 1 + r % 65000, target); break;
    }
  }
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ParseLargeProfile(benchmark::State& state) {
  vornik::log::SetLevel(vornik::log::Level::Silent);
  const std::string doc = Profile();
  // Taken once, so repetitions report the same peak over the same baseline.
  static const long before = ResidentKiB();
  for (auto _ : state) {
    auto cfg = vornik::config::Parse(doc);
    if (!cfg.ok()) {
      state.SkipWithError(cfg.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cfg);
    state.PauseTiming();  // dropping the result is the applier's cost, not parsing's
    cfg = vornik::Error::New("dropped");
    state.ResumeTiming();
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(PeakKiB() - before) / 1024.0;
  state.counters["document_MiB"] = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
  state.counters["groups"] = kGroups;
}
BENCHMARK(BM_ParseLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The document decoding alone (YAML reading and the raw record).
void BM_UnmarshalLargeProfile(benchmark::State& state) {
  const std::string doc = Profile();
  for (auto _ : state) {
    auto raw = vornik::config::UnmarshalRawConfig(doc);
    if (!raw.ok()) {
      state.SkipWithError(raw.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_UnmarshalLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The YAML reader alone, for comparison.
void BM_LoadYamlLargeProfile(benchmark::State& state) {
  const std::string doc = Profile();
  for (auto _ : state) {
    auto node = vornik::LoadYaml(doc);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_LoadYamlLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
