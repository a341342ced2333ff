// Parsing a large profile: 5,000 proxies, 200 groups, 50,000 rules.
// Reports the time per parse and how far the resident set grows above what
// it was before the first parse (the document text itself excluded).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/large_profile.h"
#include "common/format.h"
#include "common/runtime.h"
#include "hub/executor/executor.h"
#include "common/yaml.h"
#include "config/config.h"
#include "log/log.h"

namespace {

using vornik::bench::LargeProfile;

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
  const std::string doc = LargeProfile();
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
  state.counters["groups"] = vornik::bench::kGroups;
}
BENCHMARK(BM_ParseLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

// What "setupConfig" does after parsing: apply to the running kernel,
// replacing the previous profile's objects (parsing is paused; add
// BM_ParseLargeProfile for the whole). Pin it to one core (taskset -c 0) for
// the single-core figure.
void BM_ApplyLargeProfile(benchmark::State& state) {
  vornik::log::SetLevel(vornik::log::Level::Silent);
  vornik::executor::Install();
  static const bool running = [] {
    std::thread([] { vornik::Runtime::Get().Run(); }).detach();
    return true;
  }();
  (void)running;
  const std::string doc = LargeProfile();
  static const long before = ResidentKiB();
  for (auto _ : state) {
    state.PauseTiming();
    auto cfg = vornik::config::Parse(doc);
    state.ResumeTiming();
    if (!cfg.ok()) {
      state.SkipWithError(cfg.error().Message().c_str());
      return;
    }
    boost::asio::co_spawn(vornik::Runtime::Get().Executor(), vornik::executor::ApplyConfig(**cfg, true),
                          boost::asio::use_future)
        .get();
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(PeakKiB() - before) / 1024.0;
}
BENCHMARK(BM_ApplyLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The document decoding alone (YAML reading and the raw record).
void BM_UnmarshalLargeProfile(benchmark::State& state) {
  const std::string doc = LargeProfile();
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
  const std::string doc = LargeProfile();
  for (auto _ : state) {
    auto node = vornik::LoadYaml(doc);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_LoadYamlLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
