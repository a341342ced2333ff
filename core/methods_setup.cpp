// Loading a profile into the kernel, switching listeners, live settings.
#include <algorithm>
#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/outboundgroup.h"
#include "adapter/provider/provider.h"
#include "common/async_mutex.h"
#include "common/memory.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "core/live.h"
#include "core/methods.h"
#include "core/profile.h"
#include "core/state.h"
#include "hub/executor/executor.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace vornik::core {

Profile::Profile() : lock(Runtime::Get().Executor()), test_url(outboundgroup::kDefaultTestURL) {}

Profile& Current() {
  static Profile* p = new Profile();
  return *p;
}

namespace {

// What the UI shows beside each proxy: its server description. The node is
// taken by value: yaml-cpp's const lookup of a missing key throws.
std::map<std::string, std::string> Descriptions(YAML::Node doc) {
  std::map<std::string, std::string> out;
  YAML::Node proxies = doc["proxies"];
  if (!proxies.IsSequence()) return out;
  for (auto p : proxies) {
    if (!p.IsMap() || !p["name"].IsScalar() || p["name"].Scalar().empty()) continue;
    for (const char* key : {"serverDescription", "server-description"}) {
      if (p[key].IsScalar() && !p[key].Scalar().empty()) {
        out[p["name"].Scalar()] = p[key].Scalar();
        break;
      }
    }
  }
  return out;
}

// The shortest positive group interval (whole, real or decimal text), at
// most 300 s and at least 30 s.
std::chrono::seconds MinHealthCheckInterval(YAML::Node doc) {
  std::int64_t least = 300;
  std::size_t groups = 0;
  if (YAML::Node list = doc["proxy-groups"]; list.IsSequence()) {
    groups = list.size();
    for (auto g : list) {
      if (!g.IsMap() || !g["interval"].IsScalar()) continue;
      double v = 0;
      try {
        v = std::stod(g["interval"].Scalar());
      } catch (const std::exception&) {
        v = 0;
      }
      auto secs = static_cast<std::int64_t>(v);
      if (secs > 0 && secs < least) least = secs;
    }
  }
  least = std::max<std::int64_t>(least, 30);
  std::string text = least < 60 ? Sprintf("%ds", least) : Sprintf("%dm%ds", least / 60, least % 60);
  log::Infoln("[HealthCheck] computed min interval from %d groups: %s", groups, text);
  return std::chrono::seconds(least);
}

// "12.5ms", "1.2s", "350µs": the way durations are logged.
std::string DurationText(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return Sprintf("%dns", static_cast<std::int64_t>(ns));
  if (ns < 1e6) return Sprintf("%vµs", ns / 1e3);
  if (ns < 1e9) return Sprintf("%vms", ns / 1e6);
  return Sprintf("%vs", ns / 1e9);
}

std::string Trimmed(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return {};
  std::string s = n.Scalar();
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A provider's "health-check" mapping, or an undefined node. Subscriptions
// usually have none, and a missing key read through a const node is a node
// that throws when asked anything but whether it is defined.
YAML::Node HealthCheckOf(const YAML::Node& provider) {
  if (!provider.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (auto kv : provider)
    if (kv.first.IsScalar() && kv.first.Scalar() == "health-check" && kv.second.IsMap()) return kv.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// Groups and provider health checks without a test URL get the profile's
// most used one, or the global one.
void FillBlankTestURLs(YAML::Node doc, const std::string& global) {
  std::map<std::string, int> counts;
  YAML::Node groups = doc["proxy-groups"];
  YAML::Node providers = doc["proxy-providers"];
  if (groups.IsSequence()) {
    for (const auto& g : groups)
      if (g.IsMap())
        if (auto u = Trimmed(g["url"]); !u.empty()) ++counts[u];
  }
  if (providers.IsMap()) {
    for (const auto& p : providers)
      if (YAML::Node hc = HealthCheckOf(p.second); hc)
        if (auto u = Trimmed(hc["url"]); !u.empty()) ++counts[u];
  }
  std::string fill;
  int best = 0;
  for (const auto& [url, n] : counts)  // byte order: the first of equals wins
    if (n > best) best = n, fill = url;
  if (fill.empty()) {
    YAML::Node g(global);
    fill = Trimmed(g);
  }
  if (fill.empty()) return;
  static const char* kTested[] = {"select", "selector", "url-test", "fallback", "load-balance"};
  if (groups.IsSequence()) {
    for (auto g : groups) {
      if (!g.IsMap()) continue;
      std::string type = Trimmed(g["type"]);
      std::transform(type.begin(), type.end(), type.begin(), ::tolower);
      if (std::find(std::begin(kTested), std::end(kTested), type) == std::end(kTested)) continue;
      if (Trimmed(g["url"]).empty()) g["url"] = fill;
    }
  }
  if (providers.IsMap()) {
    for (auto p : providers) {
      YAML::Node hc = HealthCheckOf(p.second);
      if (hc && Trimmed(hc["url"]).empty()) hc["url"] = fill;
    }
  }
}

Result<YAML::Node> LoadNode(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Errorf("%s", e.what());
  }
}

// Every file and download provider tests its proxies once, in the
// background, so the UI sees delays without waiting for a first interval.
void StartInitialProviderChecks() {
  for (const auto& [name, p] : tunnel::Default().GetProviders()) {
    if (!dynamic_cast<provider::ProxySetProvider*>(p.get())) continue;
    // The provider rides along as an argument: it lives as long as its check.
    auto check = [](ProxyProviderPtr p) -> boost::asio::awaitable<void> { co_await p->HealthCheck(); };
    boost::asio::co_spawn(Runtime::Get().Executor(), check(p), boost::asio::detached);
  }
}

// Re-creates the listeners from the loaded profile while listening.
void RefreshListeners() {
  auto& p = Current();
  if (!State().listening || !p.current) return;
  executor::UpdateListeners(*p.current, true);
}

}  // namespace

namespace methods {

boost::asio::awaitable<void> SetupConfig(Call& c) {
  auto& p = Current();
  Error answer;
  YAML::Node doc;
  std::map<std::string, std::string> selected;
  std::string test_url;
  // YAML reads the JSON argument too, and keeps every number as its text.
  auto params = LoadNode(c.Text());
  if (params && !params->IsMap() && !params->IsNull()) params = Errorf("setup parameters are not an object");
  if (!params) {
    log::Errorln("unmarshalRawConfig error %v", params.error());
    answer = params.error();
  } else if (params->IsMap()) {
    try {
      doc = (*params)["config"];
      if (auto m = (*params)["selected-map"]; m.IsMap())
        for (const auto& kv : m) selected[kv.first.Scalar()] = kv.second.Scalar();
      if (auto u = (*params)["test-url"]; u.IsScalar()) test_url = u.Scalar();
    } catch (const YAML::Exception& e) {
      answer = Errorf("%s", e.what());
      log::Errorln("unmarshalRawConfig error %v", answer);
      doc = YAML::Node();
      selected.clear();
      test_url.clear();
    }
  }

  co_await p.lock.Lock();
  AsyncMutex::Guard unlock(p.lock);
  executor::Install();
  if (!test_url.empty()) p.test_url = test_url;
  if (!doc.IsMap()) doc = YAML::Node(YAML::NodeType::Map);
  {
    auto descriptions = Descriptions(doc);
    std::unique_lock lock(p.descriptions_mu);
    p.descriptions = std::move(descriptions);
  }
  p.min_interval = MinHealthCheckInterval(doc);
  ClearSentDelays();
  FillBlankTestURLs(doc, p.test_url);

  auto start = std::chrono::steady_clock::now();
  YAML::Emitter out;
  out << doc;
  auto text = std::string(out.c_str());
  auto parsed = co_await Blocking([text] { return config::Parse(text); });
  if (!parsed) {
    log::Errorln("[Config] ParseRawConfig failed, falling back to default: %v", parsed.error());
    if (!answer) answer = parsed.error();
    parsed = co_await Blocking([] { return config::ParseRawConfig(config::DefaultRawConfig()); });
  }
  log::Infoln("[Setup] ParseRawConfig took %s", DurationText(std::chrono::steady_clock::now() - start));
  if (!parsed) {  // the built-in profile always parses; nothing to apply otherwise
    co_await c.Reply(json::string(parsed.error().Message()));
    co_return;
  }
  p.current = std::move(parsed).value();
  auto& cfg = *p.current;

  State().want_tun = cfg.General.Tun.Enable;
  if (!State().listening) cfg.General.Tun.Enable = false;
  start = std::chrono::steady_clock::now();
  co_await executor::ApplyConfig(cfg, true);
  log::Infoln("[Setup] executor.ApplyConfig took %s", DurationText(std::chrono::steady_clock::now() - start));
  boost::asio::post(Runtime::Get().BlockingPool(), [] { ReleaseFreeMemory(); });
  cfg.General.Tun.Enable = State().want_tun;

  if (!selected.empty()) {
    for (const auto& [name, proxy] : tunnel::Default().GetProxies()) {
      auto it = selected.find(name);
      if (it == selected.end()) continue;
      if (auto* s = outboundgroup::AsSelectAble(proxy)) s->ForceSet(it->second);
    }
  }
  RefreshListeners();
  StartInitialProviderChecks();
  StartDelayForwarder(p.min_interval);
  co_await Channel::Get().SendEvent("loaded", json::string("all"));
  co_await c.Reply(json::string(answer ? answer.Message() : ""));
}

boost::asio::awaitable<void> StartListener(Call& c) {
  auto& p = Current();
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    if (!State().listening) {
      State().listening = true;
      if (p.current) p.current->General.Tun.Enable = State().want_tun;
      RefreshListeners();
    }
  }
  co_await c.Reply(true);
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    if (State().listening && p.current) StartDelayForwarder(p.min_interval);
  }
  if (State().ui_active) StartRequestForwarder();
}

boost::asio::awaitable<void> StopListener(Call& c) {
  auto& p = Current();
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    State().listening = false;
    StopRequestForwarder();
    executor::StopListeners();
  }
  co_await c.Reply(true);
}

boost::asio::awaitable<void> ValidateConfig(Call& c) {
  std::string text(c.Text());
  auto raw = co_await Blocking([text] { return config::UnmarshalRawConfig(text); });
  co_await c.Reply(json::string(raw ? "" : raw.error().Message()));
}

boost::asio::awaitable<void> UpdateConfig(Call& c) {
  auto doc = json::Parse(c.Text());
  if (!doc || !doc->is_object()) {
    co_await c.Reply(json::string(doc ? "json: cannot unmarshal into the update parameters" : doc.error().Message()));
    co_return;
  }
  const auto& o = doc->get_object();
  // Every enumeration is read before anything changes: one bad value
  // leaves the whole update unapplied.
  std::optional<tunnel::TunnelMode> mode;
  std::optional<FindProcessMode> fpm;
  std::optional<log::Level> level;
  std::optional<TUNStack> stack;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* v = json::Find(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  auto flag = [&](const json::object& obj, const char* key) -> std::optional<bool> {
    const auto* v = json::Find(obj, key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
  };
  if (auto t = text("mode")) {
    auto m = tunnel::ParseTunnelMode(*t);
    if (!m) {
      co_await c.Reply(json::string(m.error().Message()));
      co_return;
    }
    mode = *m;
  }
  if (auto t = text("find-process-mode")) {
    auto m = ParseFindProcessMode(*t);
    if (!m) {
      co_await c.Reply(json::string(m.error().Message()));
      co_return;
    }
    fpm = *m;
  }
  if (auto t = text("log-level")) {
    auto m = log::ParseLevel(*t);
    if (!m) {
      co_await c.Reply(json::string(m.error().Message()));
      co_return;
    }
    level = *m;
  }
  const json::object* tun = nullptr;
  if (const auto* v = json::Find(o, "tun"); v && v->is_object()) {
    tun = &v->get_object();
    if (const auto* s = json::Find(*tun, "stack"); s && s->is_string()) {
      auto m = ParseTUNStack(std::string(s->get_string()));
      if (!m) {
        co_await c.Reply(json::string(m.error().Message()));
        co_return;
      }
      stack = *m;
    }
  }

  auto& p = Current();
  co_await p.lock.Lock();
  AsyncMutex::Guard unlock(p.lock);
  if (!p.current) {
    co_await c.Reply(json::string(""));
    co_return;
  }
  auto& g = p.current->General;
  auto& t = tunnel::Default();
  if (const auto* v = json::Find(o, "mixed-port"); v && v->is_number()) g.MixedPort = v->to_number<std::int64_t>();
  if (auto b = flag(o, "sniffing")) {
    g.Sniffing = *b;
    t.SetSniffing(*b);
  }
  if (fpm) {
    g.FindProcessMode = *fpm;
    t.SetFindProcessMode(*fpm);
  }
  if (auto b = flag(o, "tcp-concurrent")) {
    g.TCPConcurrent = *b;
    dialer::SetTcpConcurrent(*b);
  }
  if (auto s = text("interface-name")) {
    g.Interface = *s;
    dialer::SetDefaultInterface(*s);
  }
  if (auto b = flag(o, "unified-delay")) {
    g.UnifiedDelay = *b;
    adapter::SetUnifiedDelay(*b);
  }
  if (mode) {
    g.Mode = *mode;
    t.SetMode(*mode);
  }
  if (level) {
    g.LogLevel = *level;
    log::SetLevel(*level);
  }
  if (auto b = flag(o, "ipv6")) g.IPv6 = *b;
  if (auto s = text("external-controller")) p.current->Controller.ExternalController = *s;
  if (tun) {
    g.Tun.Enable = flag(*tun, "enable").value_or(false);
    State().want_tun = g.Tun.Enable;
    if (auto b = flag(*tun, "auto-route")) g.Tun.AutoRoute = *b;
    if (const auto* d = json::Find(*tun, "device"); d && d->is_string()) g.Tun.Device = std::string(d->get_string());
    if (stack) g.Tun.Stack = *stack;
  }
  RefreshListeners();
  co_await c.Reply(json::string(""));
}

boost::asio::awaitable<void> SetState(Call& c) {
  if (auto err = ui::MergeIntoCurrent(c.Text())) log::Warnln("[State] unmarshal failed: %v", err);
  co_await c.Reply(true);
}

boost::asio::awaitable<void> ShutdownKernel() {
  auto& p = Current();
  co_await p.lock.Lock();
  AsyncMutex::Guard unlock(p.lock);
  StopDelayForwarder();
  StopRequestForwarder();
  executor::StopListeners();
  executor::Shutdown();
  p.current.reset();
}

}  // namespace methods
}  // namespace vornik::core
