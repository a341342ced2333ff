// The resolver's own cost, with an upstream that answers at once in memory:
//   CachedLookup   LookupIPv4 of a name whose answer is cached
//   MissLookup     LookupIPv4 of a new name each time (cache, single-flight
//                  and the exchange, no network)
// Lookups run back to back in one coroutine on the kernel's I/O threads.
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace vornik::dns
