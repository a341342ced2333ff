// A provider's override list run over 5,000 proxy mappings.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "adapter/provider/override/override.h"

namespace vornik::provider {
namespace {

// Compiles a list of override programs once, then times how long applying them to 5,000 proxy
// mappings takes. The mappings are built before the timed loop and changed in place, so each pass
// works on what the last one left. Odd entries are ss and even ones vmess, which gives a program
// that selects on the type both outcomes.
std::vector<YAML::Node> Proxies(int n) {
  std::vector<YAML::Node> out;
  for (int i = 0; i < n; ++i) {
    // Parsed anew for each entry: a copied YAML::Node shares its data, so one mapping pushed n
    // times would be a single mapping.
    YAML::Node m = YAML::Load(R"({name: "hk node", type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm,
        password: pw, udp: false, skip-cert-verify: true, plugin-opts: {mode: websocket, host: cdn.example}})");
    m["name"] = "hk node " + std::to_string(i);
    m["type"] = i % 2 ? "ss" : "vmess";
    out.push_back(m);
  }
  return out;
}

void Run(benchmark::State& state, std::vector<std::string> texts) {
  auto exprs = CompileOverrides(texts);
  // Returning before the loop keeps a failed compile from being dereferenced below.
  if (!exprs) {
    state.SkipWithError(exprs.error().Message().c_str());
    return;
  }
  auto proxies = Proxies(5000);
  for (auto _ : state) {
    // Every program here gives the same result when run again.
    if (Error e = ApplyOverrides(*exprs, proxies)) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(5000 * state.iterations());  // proxies
}

void BM_OneAssignment5000(benchmark::State& state) { Run(state, {R"(.udp = true)"}); }
BENCHMARK(BM_OneAssignment5000)->Unit(benchmark::kMillisecond);

void BM_TypicalList5000(benchmark::State& state) {
  Run(state, {R"((select(.type == "ss") | .udp) = true)", "del(.skip-cert-verify)",
              R"~(.name |= (sub("^(?i)hk"; "HK") | upcase))~", R"~(.tag = "\(.type)-\(.port)")~",
              R"~(.plugin-opts.host = (.server + ".cdn") | .dialer-proxy = "relay")~"});
}
BENCHMARK(BM_TypicalList5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornik::provider
