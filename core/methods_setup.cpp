// Loading a profile into the kernel, switching listeners, live settings.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/outboundgroup.h"
#include "adapter/provider/provider.h"
#include "common/async_mutex.h"
#include "common/memory.h"
#include "common/runtime.h"
#include "common/yaml.h"
#include "config/config.h"
#include "component/dialer/dialer.h"
#include "dns/resolver.h"
#include "core/live.h"
#include "core/methods.h"
#include "core/profile.h"
#include "core/state.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace vornik::core {

// test_url starts at the default so that a health check requested before the first SetupConfig
// already has a URL to fall back on.
Profile::Profile()
    : lock(hub::Configuration().lock), current(hub::Configuration().current), test_url(outboundgroup::kDefaultTestURL) {}

Profile& Current() {
  // Created once and never deleted, so references handed out stay valid while background tasks
  // outlive main's static objects.
  static Profile* p = new Profile();
  return *p;
}

namespace {

// What the UI shows beside each proxy: its server description. Nodes are
// taken by value: yaml-cpp's const lookup of a missing key throws.
std::map<std::string, std::string> Descriptions(const std::vector<YAML::Node>& proxies) {
  std::map<std::string, std::string> out;
  for (YAML::Node p : proxies) {
    // Entries without a non-empty scalar name are skipped: the name is the key under which
    // GetProxies looks the description up.
    if (!p.IsMap() || !p["name"].IsScalar() || p["name"].Scalar().empty()) continue;
    // The first spelling with a non-empty value wins, so an empty "serverDescription" still lets
    // "server-description" count. If two nodes share a name, the later one overwrites the earlier.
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
std::chrono::seconds MinHealthCheckInterval(const std::vector<YAML::Node>& groups) {
  // Starting at the upper limit makes it the result when no group has a usable interval, and makes
  // longer ones lose the comparison below.
  std::int64_t least = 300;
  for (YAML::Node g : groups) {
    if (!g.IsMap() || !g["interval"].IsScalar()) continue;
    double v = 0;
    try {
      // stod reads a leading number and throws if there is none. "90.7" becomes 90 after the cast,
      // and "auto" becomes 0 and is ignored.
      v = std::stod(g["interval"].Scalar());
    } catch (const std::exception&) {
      v = 0;
    }
    auto secs = static_cast<std::int64_t>(v);
    if (secs > 0 && secs < least) least = secs;
  }
  // Applied after the loop, so the limits hold together: intervals of 600, 0 and 45 give 45, while
  // 600 and 10 give 30.
  least = std::max<std::int64_t>(least, 30);
  // Below a minute only seconds are shown: 45 gives "45s", 90 gives "1m30s" and 300 gives "5m0s".
  std::string text = least < 60 ? Sprintf("%ds", least) : Sprintf("%dm%ds", least / 60, least % 60);
  log::Infoln("[HealthCheck] computed min interval from %d groups: %s", groups.size(), text);
  return std::chrono::seconds(least);
}

// "12.5ms", "1.2s", "350µs": the way durations are logged.
std::string DurationText(std::chrono::nanoseconds d) {
  // Each test below is an upper limit, so the first that fits picks the unit: 12500000 ns is not
  // below 1e6 but is below 1e9, and is divided down to 12.5 ms.
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return Sprintf("%dns", static_cast<std::int64_t>(ns));
  if (ns < 1e6) return Sprintf("%vµs", ns / 1e3);
  if (ns < 1e9) return Sprintf("%vms", ns / 1e6);
  return Sprintf("%vs", ns / 1e9);
}

std::string Trimmed(const YAML::Node& n) {
  // IsDefined must be asked first: a missing key read through a const node gives a node on which
  // IsScalar throws.
  if (!n.IsDefined() || !n.IsScalar()) return {};
  std::string s = n.Scalar();
  auto first = s.find_first_not_of(" \t\r\n");
  // Text made only of blanks counts as empty, so a url of spaces is filled in like a missing one.
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A provider's "health-check" mapping, or an undefined node. Subscriptions
// usually have none, and a missing key read through a const node is a node
// that throws when asked anything but whether it is defined.
YAML::Node HealthCheckOf(const YAML::Node& provider) {
  if (!provider.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // Walking the pairs avoids the throwing lookup. The returned node is a handle on the same tree,
  // which is what lets FillBlankTestURLs write a URL into the provider through it.
  for (auto kv : provider)
    if (kv.first.IsScalar() && kv.first.Scalar() == "health-check" && kv.second.IsMap()) return kv.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// Groups and provider health checks without a test URL get the profile's
// most used one, or the global one.
void FillBlankTestURLs(std::vector<YAML::Node>& groups, std::map<std::string, YAML::Node>& providers,
                       const std::string& global) {
  std::map<std::string, int> counts;
  // Every group with a URL votes, whatever its type; only the filling below is limited to certain
  // types.
  for (const auto& g : groups)
    if (g.IsMap())
      if (auto u = Trimmed(g["url"]); !u.empty()) ++counts[u];
  for (const auto& [name, p] : providers)
    if (YAML::Node hc = HealthCheckOf(p); hc)
      if (auto u = Trimmed(hc["url"]); !u.empty()) ++counts[u];
  std::string fill;
  int best = 0;
  for (const auto& [url, n] : counts)  // byte order: the first of equals wins
    if (n > best) best = n, fill = url;
  if (fill.empty()) {
    // Wrapped in a node only so that Trimmed can strip it like the others.
    YAML::Node g(global);
    fill = Trimmed(g);
  }
  // With no URL in the profile and a blank global one, the blanks stay as they are.
  if (fill.empty()) return;
  static const char* kTested[] = {"select", "selector", "url-test", "fallback", "load-balance"};
  // Copying a YAML node copies a handle, not the content, so the assignment below changes the
  // profile's own tree.
  for (auto g : groups) {
    if (!g.IsMap()) continue;
    std::string type = Trimmed(g["type"]);
    // Makes "URL-Test" match "url-test"; the type in the profile itself is left as written.
    std::transform(type.begin(), type.end(), type.begin(), ::tolower);
    if (std::find(std::begin(kTested), std::end(kTested), type) == std::end(kTested)) continue;
    if (Trimmed(g["url"]).empty()) g["url"] = fill;
  }
  for (auto& [name, p] : providers) {
    YAML::Node hc = HealthCheckOf(p);
    if (hc && Trimmed(hc["url"]).empty()) hc["url"] = fill;
  }
}

// The JSON type of a value, as decoding failures name it.
std::string_view JsonKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "object";
    case YAML::NodeType::Sequence: return "array";
    case YAML::NodeType::Scalar:
      // A YAML scalar holds only text, so its tag has to tell the JSON types apart: the number tag
      // means number, "?" means true or false, and any other tag means a string.
      if (n.Tag() == kJsonNumberTag) return "number";
      return n.Tag() == "?" ? "bool" : "string";
    default: return "null";
  }
}

// Refuses 5 and true although YAML would hand out their text just as readily.
bool IsText(const YAML::Node& n) { return n.IsScalar() && JsonKind(n) == "string"; }

Error WrongType(const YAML::Node& n, std::string_view key, std::string_view want) {
  // For "config": [1] this gives: json: cannot unmarshal array into setup parameter "config" of
  // type object.
  return Errorf("json: cannot unmarshal %s into setup parameter %q of type %s", JsonKind(n), key, want);
}

// What the argument of SetupConfig decodes to. raw is optional so that SetupConfig can put the
// default profile in when it is empty, and can free the tree as soon as it has been parsed.
struct SetupParams {
  std::optional<config::RawConfig> raw;  // the profile over the defaults
  std::map<std::string, std::string> selected;
  // An absent or null "test-url" keeps this default. An empty string replaces it, and SetupConfig
  // then keeps the URL already in use.
  std::string test_url{outboundgroup::kDefaultTestURL};
};

// Reads the argument over the defaults. Keys are blind to letter case and
// the last of repeated keys wins; every value must have its own JSON type.
Result<SetupParams> DecodeSetupParams(std::string_view text) {
  auto root = LoadJson(text);
  if (!root) return root.error();
  SetupParams params;
  YAML::Node doc;
  // An empty or null argument is no error: it yields the defaults, with no selections.
  if (root->IsDefined() && !root->IsNull()) {
    if (!root->IsMap()) return Errorf("json: cannot unmarshal %s into the setup parameters", JsonKind(*root));
    auto is = [](const std::string& key, std::string_view name) {
      // Only the key is lowered, by adding 32 to A to Z ('C' is 67, 'c' is 99), so the names
      // compared with must be given in lower case.
      return key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
             });
    };
    for (const auto& kv : *root) {
      const std::string& key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      if (is(key, "config")) {
        if (!v.IsNull() && !v.IsMap()) return WrongType(v, "config", "object");
        // Only remembered here; decoding waits until the loop is over, so just the last "config"
        // is decoded.
        doc = v;
      } else if (is(key, "selected-map")) {
        if (!v.IsNull() && !v.IsMap()) return WrongType(v, "selected-map", "object");
        if (!v.IsMap()) continue;
        for (const auto& entry : v) {
          if (!entry.second.IsNull() && !IsText(entry.second))
            return WrongType(entry.second, "selected-map", "string");
          // Group name to member name. A null member is kept as an empty text, which SetupConfig
          // passes on to the group like any other choice. Entries of a repeated "selected-map" are
          // added to those already read.
          params.selected[entry.first.Scalar()] = entry.second.IsNull() ? "" : entry.second.Scalar();
        }
      } else if (is(key, "test-url")) {
        if (!v.IsNull() && !IsText(v)) return WrongType(v, "test-url", "string");
        if (!v.IsNull()) params.test_url = v.Scalar();
      }
    }
  }
  // With no "config" key, doc is still a null node here. A failure discards the selections and the
  // test URL as well, since only the error is returned.
  auto raw = config::DecodeRawConfig(doc, true);
  if (!raw) return raw.error();
  params.raw = std::move(raw).value();
  return params;
}

// Every file and download provider tests its proxies once, in the
// background, so the UI sees delays without waiting for a first interval.
void StartInitialProviderChecks() {
  for (const auto& [name, p] : tunnel::Default().GetProviders()) {
    // Providers of other kinds are passed over.
    if (!dynamic_cast<provider::ProxySetProvider*>(p.get())) continue;
    // The provider rides along as an argument: it lives as long as its check.
    auto check = [](ProxyProviderPtr p) -> boost::asio::awaitable<void> { co_await p->HealthCheck(); };
    // Detached, so setup neither waits for the checks nor sees their outcome. The lambda captures
    // nothing, so its coroutine may outlive it; whatever the coroutine needs has to be passed as a
    // parameter.
    boost::asio::co_spawn(Runtime::Get().Executor(), check(p), boost::asio::detached);
  }
}

// Re-creates the listeners from the loaded profile while listening.
void RefreshListeners() {
  auto& p = Current();
  // Call with the configuration lock held, as all callers do: p.current may otherwise be replaced
  // or dropped meanwhile. Before StartListener, or without a profile, this does nothing, so
  // callers need not check first.
  if (!State().listening || !p.current) return;
  executor::UpdateListeners(*p.current, true);
}

// The REST controller on the profile's address, with its secret.
void ReCreateController(const config::Config& cfg) {
  // SetupConfig calls this after applying a profile and UpdateConfig after changing the address;
  // the secret, UI path and allowed origins then come from the loaded profile again.
  const auto& c = cfg.Controller;
  route::SetUIPath(c.ExternalUI);
  route::ReCreateServer({c.ExternalController, c.Secret, c.Cors.AllowOrigins});
}

// The type each live setting must have; null counts as absent.
enum class Want { Bool, Int, Text, Texts, Object };

Error WrongUpdateType(const json::value& v, std::string_view key, Want want) {
  // CheckType lets null pass before it gets here, so what remains at the end of this chain is a
  // number.
  std::string_view got = v.is_object() ? "object"
                         : v.is_array() ? "array"
                         : v.is_string() ? "string"
                         : v.is_bool()   ? "bool"
                                         : "number";
  // Indexed by the value of Want, so the names must stay in the order of the enumerators.
  static constexpr std::string_view kNames[] = {"bool", "int", "string", "[]string", "object"};
  return Errorf("json: cannot unmarshal %s into update parameter %q of type %s", got, key,
                kNames[static_cast<int>(want)]);
}

Error CheckType(const json::object& o, std::string_view key, Want want) {
  const json::value* v = json::Find(o, key);
  // Absent and null both pass, and UpdateConfig then leaves that setting as it is.
  if (!v || v->is_null()) return {};
  bool ok = false;
  switch (want) {
    case Want::Bool: ok = v->is_bool(); break;
    // Whole numbers only, and only those that fit a signed 64-bit integer: 7890 passes, 7890.5 and
    // "7890" do not.
    case Want::Int: ok = v->is_int64() || (v->is_uint64() && v->get_uint64() <= INT64_MAX); break;
    case Want::Text: ok = v->is_string(); break;
    case Want::Object: ok = v->is_object(); break;
    case Want::Texts:
      // One item of another type refuses the whole list. An empty list passes, and so can be used
      // to clear a setting.
      ok = v->is_array() && std::all_of(v->get_array().begin(), v->get_array().end(),
                                        [](const json::value& item) { return item.is_string(); });
      break;
  }
  return ok ? Error() : WrongUpdateType(*v, key, want);
}

Error CheckUpdateTypes(const json::object& o) {
  // The readers in UpdateConfig skip a value of the wrong type without a word, so a setting added
  // there needs its row here for the caller to hear about the mistake.
  static const std::pair<std::string_view, Want> kTop[] = {
      {"tun", Want::Object},          {"allow-lan", Want::Bool},         {"mixed-port", Want::Int},
      {"find-process-mode", Want::Text}, {"mode", Want::Text},           {"log-level", Want::Text},
      {"ipv6", Want::Bool},           {"sniffing", Want::Bool},          {"tcp-concurrent", Want::Bool},
      {"external-controller", Want::Text}, {"interface-name", Want::Text}, {"unified-delay", Want::Bool},
  };
  static const std::pair<std::string_view, Want> kTun[] = {
      {"enable", Want::Bool}, {"device", Want::Text},       {"stack", Want::Text},
      {"dns-hijack", Want::Texts}, {"auto-route", Want::Bool}, {"route-address", Want::Texts},
  };
  // The first bad value in table order is the one reported, whatever the order of the keys in the
  // request.
  for (const auto& [key, want] : kTop)
    if (auto err = CheckType(o, key, want)) return err;
  // A "tun" that is neither an object nor null has already been refused by the table above.
  if (const auto* tun = json::Find(o, "tun"); tun && tun->is_object())
    for (const auto& [key, want] : kTun)
      if (auto err = CheckType(tun->get_object(), key, want)) return err;
  return {};
}

}  // namespace

namespace methods {

boost::asio::awaitable<void> SetupConfig(Call& c) {
  auto& p = Current();
  Error answer;
  std::string text(c.Text());
  // The lambda may refer to text because this coroutine keeps it alive while it waits. Decoding
  // happens before the lock is taken, so other methods need not wait for it.
  auto params = co_await Blocking([&text] { return DecodeSetupParams(text); });
  // Assigning a fresh string gives up the profile text, which may be large, before the parse needs
  // memory.
  text = std::string();
  if (!params) {
    log::Errorln("unmarshalRawConfig error %v", params.error());
    answer = params.error();
    // A bad argument does not stop the setup: it goes on with the default profile, and the first
    // error is kept for the reply.
    params = SetupParams{};
  }
  if (!params->raw) params->raw = config::DefaultRawConfig();
  config::RawConfig& raw = *params->raw;

  co_await p.lock.Lock();
  AsyncMutex::Guard unlock(p.lock);
  executor::Install();
  // An empty URL keeps the one from the previous setup. This must precede FillBlankTestURLs, which
  // gets p.test_url as its fallback.
  if (!params->test_url.empty()) p.test_url = params->test_url;
  {
    // Built before the lock is taken, so readers are shut out only for the move. The block ends
    // before the next co_await, after which the coroutine could be on another thread.
    auto descriptions = Descriptions(raw.Proxy);
    std::unique_lock lock(p.descriptions_mu);
    p.descriptions = std::move(descriptions);
  }
  // Kept in the profile because StartListener starts the delay forwarder with it again later.
  p.min_interval = MinHealthCheckInterval(raw.ProxyGroup);
  ClearSentDelays();
  // Changes the raw tree and so has to run before it is parsed.
  FillBlankTestURLs(raw.ProxyGroup, raw.ProxyProvider, p.test_url);

  auto start = std::chrono::steady_clock::now();
  auto parsed = co_await Blocking([&raw] { return config::ParseRawConfig(raw); });
  // raw refers into this optional and must not be used from here on.
  params->raw.reset();  // the document's tree goes before applying
  if (!parsed) {
    log::Errorln("[Config] ParseRawConfig failed, falling back to default: %v", parsed.error());
    // An earlier decoding error is the cause the caller should see, so it is not overwritten.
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

  // want_tun remembers what the profile asks for, while Enable is switched off for ApplyConfig
  // when nothing is listening. The wish is written back afterwards, so the loaded profile again
  // says what was asked for and StartListener can act on it.
  State().want_tun = cfg.General.Tun.Enable;
  if (!State().listening) cfg.General.Tun.Enable = false;
  start = std::chrono::steady_clock::now();
  co_await executor::ApplyConfig(cfg, true);
  log::Infoln("[Setup] executor.ApplyConfig took %s", DurationText(std::chrono::steady_clock::now() - start));
  // Left to the pool so that the rest of the setup does not wait for it.
  boost::asio::post(Runtime::Get().BlockingPool(), [] { ReleaseFreeMemory(); });
  cfg.General.Tun.Enable = State().want_tun;
  ReCreateController(cfg);

  // Selections go in after ApplyConfig, when the tunnel has the new groups. Names that match no
  // group, or one that cannot be selected, are ignored.
  if (const auto& selected = params->selected; !selected.empty()) {
    for (const auto& [name, proxy] : tunnel::Default().GetProxies()) {
      auto it = selected.find(name);
      if (it == selected.end()) continue;
      if (auto* s = outboundgroup::AsSelectAble(proxy)) s->ForceSet(it->second);
    }
  }
  // Needs the restored Tun.Enable from above, because it hands the loaded profile to the
  // listeners.
  RefreshListeners();
  StartInitialProviderChecks();
  StartDelayForwarder(p.min_interval);
  co_await Channel::Get().SendEvent("loaded", json::string("all"));
  // Empty means success. After an error the text is its message, though the kernel is running with
  // the default profile by then.
  co_await c.Reply(json::string(answer ? answer.Message() : ""));
}

boost::asio::awaitable<void> StartListener(Call& c) {
  auto& p = Current();
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    // A second start while already listening changes nothing but is still answered with true.
    if (!State().listening) {
      // Both assignments must precede RefreshListeners, which returns at once while listening is
      // false and reads Tun.Enable from the profile.
      State().listening = true;
      if (p.current) p.current->General.Tun.Enable = State().want_tun;
      RefreshListeners();
    }
  }
  co_await c.Reply(true);
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    // The lock was free during the reply, so StopListener or a shutdown may have run; both
    // conditions are checked afresh.
    if (State().listening && p.current) StartDelayForwarder(p.min_interval);
  }
  if (State().ui_active) StartRequestForwarder();
}

boost::asio::awaitable<void> StopListener(Call& c) {
  auto& p = Current();
  {
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    // Later calls of RefreshListeners now do nothing, so an update cannot reopen what is closed
    // here. want_tun is left alone, and the next start brings the tunnel device back if it was
    // wanted.
    State().listening = false;
    StopRequestForwarder();
    executor::StopListeners();
  }
  co_await c.Reply(true);
}

boost::asio::awaitable<void> ValidateConfig(Call& c) {
  std::string text(c.Text());
  // Goes only as far as decoding, not through ParseRawConfig, so an empty answer means the
  // document decodes. No shared state is touched, hence no lock.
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
  // Every value is checked before anything changes: one bad value leaves
  // the whole update unapplied.
  if (auto err = CheckUpdateTypes(o)) {
    co_await c.Reply(json::string(err.Message()));
    co_return;
  }
  // Texts with a fixed set of values are parsed into these before the lock is taken, so an unknown
  // mode or level returns while every setting is still unchanged.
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
  auto texts = [&](const json::object& obj, const char* key) -> std::optional<std::vector<std::string>> {
    const auto* v = json::Find(obj, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    // get_string relies on CheckUpdateTypes having refused lists with items of another type.
    for (const auto& item : v->get_array()) out.emplace_back(item.get_string());
    return out;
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
    // Points into doc, which lives in the coroutine until the method ends.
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
  // With no profile loaded the update is dropped and answered like a success.
  if (!p.current) {
    co_await c.Reply(json::string(""));
    co_return;
  }
  // Most settings below are written twice: into the loaded profile, which later calls read, and
  // into the running component, which takes effect at once. Keep both in step when adding one.
  auto& g = p.current->General;
  auto& t = tunnel::Default();
  // Has no setter of its own; the new port reaches the listeners through RefreshListeners at the
  // end.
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
  if (auto b = flag(o, "ipv6")) {
    g.IPv6 = *b;
    executor::SetIPv6(*b);
  }
  if (auto s = text("external-controller")) {
    p.current->Controller.ExternalController = *s;
    ReCreateController(*p.current);
  }
  if (tun) {
    // An absent "enable" counts as false, so {"tun":{"stack":"..."}} also switches the device off.
    // The other keys keep their old value when absent.
    g.Tun.Enable = flag(*tun, "enable").value_or(false);
    // StartListener copies want_tun over the profile's value, so without this line an update made
    // while stopped would be lost at the next start.
    State().want_tun = g.Tun.Enable;
    if (auto b = flag(*tun, "auto-route")) g.Tun.AutoRoute = *b;
    if (const auto* d = json::Find(*tun, "device"); d && d->is_string()) g.Tun.Device = std::string(d->get_string());
    if (stack) g.Tun.Stack = *stack;
    if (auto list = texts(*tun, "dns-hijack")) g.Tun.DNSHijack = std::move(*list);
    if (auto list = texts(*tun, "route-address")) g.Tun.RouteAddress = std::move(*list);
  }
  // Runs last, so the listeners are rebuilt once, with all the changes in place.
  RefreshListeners();
  co_await c.Reply(json::string(""));
}

boost::asio::awaitable<void> SetState(Call& c) {
  // A text that cannot be merged is only logged; the UI gets true either way.
  if (auto err = ui::MergeIntoCurrent(c.Text())) log::Warnln("[State] unmarshal failed: %v", err);
  co_await c.Reply(true);
}

boost::asio::awaitable<void> ShutdownKernel() {
  auto& p = Current();
  co_await p.lock.Lock();
  AsyncMutex::Guard unlock(p.lock);
  // The forwarders stop before the kernel does, and the profile is dropped last. From then on
  // HealthProbe and UpdateConfig find no profile and answer with an empty text.
  StopDelayForwarder();
  StopRequestForwarder();
  executor::StopListeners();
  executor::Shutdown();
  p.current.reset();
}

// The resolvers drop their upstream connections in the background; tracked
// connections stay.
boost::asio::awaitable<void> ResetConnections(Call& c) {
  auto& p = Current();
  // SetupConfig holds this lock to its end, so a reset does not fall into the middle of applying a
  // profile.
  co_await p.lock.Lock();
  AsyncMutex::Guard unlock(p.lock);
  dns::ResetConnection();
  co_await c.Reply(true);
}

}  // namespace methods
}  // namespace vornik::core
