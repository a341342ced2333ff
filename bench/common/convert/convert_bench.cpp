// Converting a 10,000-link base64 subscription: time, and the peak of live
// heap bytes during one conversion (counted by the operator new below).
#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/convert/convert.h"

namespace {
// Replaces the global operator new and delete to track live heap bytes and their peak, then times
// the conversion of a 10,000-link base64 subscription. Allocation raises both counters and release
// lowers only the live one. Each pass sets the peak back to the current live count first, so the
// difference afterwards is what that conversion added at its height.
std::atomic<long> g_live{0}, g_peak{0};
}

void* operator new(std::size_t n) {
  // Zero bytes become one, because malloc(0) may return null, which would be taken for a failure
  // here.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the count before the addition, so the block's size is added again to get the
  // new total. The usable size is counted, not n, because operator delete can ask for the same
  // figure from the pointer alone.
  long live = g_live.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed) +
              static_cast<long>(malloc_usable_size(p));
  long peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  // The size must be read before free, after which the block may not be examined.
  if (p) g_live.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace vornik::convert {
namespace {

std::string B64(std::string_view s, bool url = false) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: 10 bytes need 16 + 1. The returned length leaves out the NUL, so the resize drops it.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  if (url) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// A subscription as providers serve them: mixed kinds, repeated names.
std::string Subscription(int links) {
  std::string list;
  for (int i = 0; i < links; ++i) {
    std::string host = "node" + std::to_string(i) + ".example.net", port = std::to_string(10000 + i % 50000);
    // Four links in a row share a name: 0 to 3 all decode to "HK 0". The kinds change every link,
    // so the repeats cross kinds.
    std::string name = "HK%20" + std::to_string(i / 4);
    switch (i % 6) {
      case 0: list += "ss://" + B64("aes-256-gcm:password" + std::to_string(i), true) + "@" + host + ":" + port + "#" + name; break;
      case 1:
        list += "vmess://" + B64(R"({"v":"2","ps":"HK )" + std::to_string(i / 4) + R"(","add":")" + host + R"(","port":")" + port +
                                 R"(","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws","path":"/ray?ed=2048","host":"cdn.example","tls":"tls"})");
        break;
      case 2: list += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host + ":" + port + "?security=reality&pbk=KEY&sid=ab&type=grpc&serviceName=g&flow=xtls-rprx-vision#" + name; break;
      case 3: list += "trojan://password@" + host + ":" + port + "?sni=" + host + "&type=ws&path=%2Fws#" + name; break;
      case 4: list += "hysteria2://password@" + host + ":" + port + ",20000-30000/?sni=" + host + "&obfs=salamander&obfs-password=x#" + name; break;
      case 5: list += "tuic://uuid:password@" + host + ":" + port + "?congestion_control=bbr&alpn=h3#" + name; break;
    }
    list += "\n";
  }
  return B64(list);
}

void BM_Convert10k(benchmark::State& state) {
  const std::string payload = Subscription(10000);
  long peak = 0;
  for (auto _ : state) {
    // The payload is already allocated and the previous result is gone by now, so neither counts
    // towards the peak.
    long base = g_live.load();
    g_peak.store(base);
    auto r = ConvertsV2Ray(payload);
    // Every link must yield a proxy, repeated names included, or the run is reported as failed.
    if (!r || r->size() != 10000) state.SkipWithError("conversion failed");
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(r);
  }
  state.counters["payload_MiB"] = static_cast<double>(payload.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["links_per_s"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornik::convert
