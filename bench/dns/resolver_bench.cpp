// The resolver's own cost, with an upstream that answers at once in memory:
//   CachedLookup   LookupIPv4 of a name whose answer is cached
//   MissLookup     LookupIPv4 of a new name each time (cache, single-flight
//                  and the exchange, no network)
//   CachedAnswer   the packed answer of a cached question written into a
//                  buffer (what a DNS server answering from the cache does)
//   DnsmasqNames   10,000 distinct names resolved through a local dnsmasq
//                  over UDP with 64 lookups in flight; dnsperf sends the
//                  same 10,000 questions to the same dnsmasq with 64
//                  outstanding in the same run, and both figures print side
//                  by side (names_per_s, dnsperf_qps)
// Lookups run back to back in one coroutine on the kernel's I/O threads.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include "bench/support/processes.h"
#include "common/runtime.h"
#include "dns/resolver.h"

namespace vornik::dns {
namespace {

namespace asio = boost::asio;

class AnsweringClient final : public Client {
 public:
  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline) override {
    Msg m = query;
    m.response = true;
    m.recursion_available = true;
    RR rr;
    rr.name = query.question.at(0).name;
    rr.type = TypeA;
    rr.ttl = 600;
    rr.rdata = std::string("\xc0\x00\x02\x01", 4);
    m.answer.push_back(std::move(rr));
    co_return m;
  }
  std::string Address() const override { return "memory"; }
};

// The kernel's I/O threads, running for the rest of the program.
void StartRuntime() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { Runtime::Get().Run(); }).detach(); });
}

ResolverPtr NewResolver(std::size_t cache_size) {
  StartRuntime();
  ResolverOptions o;
  o.main = {std::make_shared<AnsweringClient>()};
  o.cache_size = cache_size;
  return std::make_shared<Resolver>(std::move(o));
}

// Runs n lookups of name(i) back to back on the kernel's I/O threads, as
// dials do; false when one failed.
template <class Name>
bool Lookups(const ResolverPtr& r, std::int64_t n, Name name) {
  std::promise<bool> done;
  asio::co_spawn(
      Runtime::Get().Executor(),
      [&]() -> asio::awaitable<bool> {
        for (std::int64_t i = 0; i < n; ++i) {
          auto got = co_await r->LookupIPv4(name(i));
          if (!got.ok() || got->empty()) co_return false;
        }
        co_return true;
      },
      [&](std::exception_ptr e, bool ok) { done.set_value(!e && ok); });
  return done.get_future().get();
}

void CachedLookup(benchmark::State& state) {
  auto r = NewResolver(4096);
  const std::string host = "cached.bench.test";
  if (!Lookups(r, 1, [&](std::int64_t) { return host; })) return state.SkipWithError("lookup failed");
  std::int64_t total = 0;
  for (auto _ : state) {
    if (!Lookups(r, 10000, [&](std::int64_t) { return host; })) return state.SkipWithError("lookup failed");
    total += 10000;
  }
  state.SetItemsProcessed(total);
  state.counters["upstream_exchanges"] = static_cast<double>(r->Exchanges());
}
BENCHMARK(CachedLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void MissLookup(benchmark::State& state) {
  auto r = NewResolver(4096);
  std::int64_t total = 0, next = 0;
  for (auto _ : state) {
    bool ok = Lookups(r, 10000, [&](std::int64_t) { return "n" + std::to_string(next++) + ".bench.test"; });
    if (!ok) return state.SkipWithError("lookup failed");
    total += 10000;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(MissLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void CachedAnswer(benchmark::State& state) {
  auto r = NewResolver(4096);
  const std::string host = "cached.bench.test";
  if (!Lookups(r, 1, [&](std::int64_t) { return host; })) return state.SkipWithError("lookup failed");
  std::uint8_t buf[512];
  for (auto _ : state) {
    std::size_t n = r->AnswerFromCache(host, TypeA, 7, buf);
    if (n == 0) return state.SkipWithError("not cached");
    benchmark::DoNotOptimize(buf[n - 1]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CachedAnswer);

// What dnsperf reports as "Queries per second", or 0.
double Dnsperf(std::uint16_t port, const std::string& names, int in_flight) {
  std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + names + " -n 1 -c 1 -q " +
                    std::to_string(in_flight) + " -t 5 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return 0;
  char line[512];
  double qps = 0;
  while (std::fgets(line, sizeof line, out)) std::sscanf(line, " Queries per second: %lf", &qps);
  ::pclose(out);
  return qps;
}

void DnsmasqNames(benchmark::State& state) {
  constexpr int kNames = 10000, kInFlight = 64;
  StartRuntime();
  std::uint16_t port = bench::FreePort();
  bench::Child dnsmasq({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                        "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                        "--port=" + std::to_string(port), "--pid-file=", "--user=root", "--cache-size=0",
                        "--address=/bench.test/192.0.2.1"});
  if (!bench::WaitListening(port)) return state.SkipWithError("dnsmasq did not start");
  auto names = std::filesystem::temp_directory_path() / ("quorvex-dnsperf-" + std::to_string(::getpid()));
  {
    std::ofstream f(names);
    for (int i = 0; i < kNames; ++i) f << "p" << i << ".bench.test A\n";
  }
  auto servers = ParseNameServers({"127.0.0.1:" + std::to_string(port)}, false, false);
  if (!servers) return state.SkipWithError("server entry");
  double seconds = 0, dnsperf_qps = 0;
  std::int64_t round = 0, failed = 0;
  for (auto _ : state) {
    // A fresh resolver and fresh names each round: every lookup misses.
    ResolverOptions o;
    o.main = Transform(*servers, nullptr);
    o.cache_size = 2 * kNames;
    auto r = std::make_shared<Resolver>(std::move(o));
    std::atomic<int> next{0}, bad{0};
    std::string prefix = "r" + std::to_string(round++) + "n";
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<void>> workers;
    for (int w = 0; w < kInFlight; ++w) {
      workers.push_back(asio::co_spawn(
          Runtime::Get().Executor(),
          [&]() -> asio::awaitable<void> {
            for (int i; (i = next++) < kNames;)
              if (!co_await r->LookupIPv4(prefix + std::to_string(i) + ".bench.test")) ++bad;
          },
          asio::use_future));
    }
    for (auto& w : workers) w.get();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed += bad;
    state.PauseTiming();
    dnsperf_qps += Dnsperf(port, names.string(), kInFlight);
    state.ResumeTiming();
  }
  std::filesystem::remove(names);
  double rounds = static_cast<double>(state.iterations());
  state.counters["names_per_s"] = kNames * rounds / seconds;
  state.counters["dnsperf_qps"] = dnsperf_qps / rounds;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(DnsmasqNames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vornik::dns
