// Turning a 5,000-proxy subscription into proxies, as every refresh of a
// large provider does: time per refresh and heap held per proxy.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include "adapter/provider/payload.h"

namespace vornik::provider {
namespace {

// Builds one YAML document of 5,000 ss proxies, then times a parser, set up once with a filter and
// a name prefix, reading it over and over. Heap use is sampled around each parse while the result
// is still alive.
constexpr int kProxies = 5000;

std::string Subscription() {
  std::string doc = "proxies:\n";
  // Addresses stay distinct and in range: proxy 4999 gets 10.0.19.249.
  for (int i = 0; i < kProxies; ++i)
    doc += "  - {name: 'node " + std::to_string(i) + "', type: ss, server: 10.0." + std::to_string(i / 250) + "." +
           std::to_string(i % 250) + ", port: 8388, cipher: aes-128-gcm, password: p" + std::to_string(i) +
           ", udp: true}\n";
  return doc;
}

void BM_ParseSubscription(benchmark::State& state) {
  // Static, since the library may call this function several times while it settles the iteration
  // count.
  static const std::string doc = Subscription();
  PayloadOptions o;
  o.exclude_filter = "expired|traffic";
  o.overrides.prefix = "[sub] ";
  auto parser = PayloadParser::New(o);
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto list = parser->Parse(doc);
    if (!list) state.SkipWithError(list.error().Message().c_str());
    // Read before list is destroyed, so the difference is what the result keeps; the last pass is
    // the one reported.
    heap = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(list);
  }
  state.counters["heap B/proxy"] = static_cast<double>(heap) / kProxies;
  state.counters["content B"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseSubscription)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornik::provider
