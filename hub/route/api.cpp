// The request/answer routes: configuration, proxies and groups, providers,
// rules, connections, caches, DNS, storage and restart.
#include <charconv>

#include <boost/url/pct_string_view.hpp>

#include "adapter/outboundgroup/outboundgroup.h"
#include "adapter/provider/sync.h"
#include "rules/provider/provider.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/timefmt.h"
#include "component/cachefile/cachefile.h"
#include "component/geodata/geodata.h"
#include "component/resolver/resolver.h"
#include "constant/path.h"
#include "dns/resolver.h"
#include "dns/service.h"
#include "hub/executor/executor.h"
#include "hub/route/exchange.h"
#include "hub/state.h"
#include "log/log.h"
#include "rules/wrapper.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace vornik::route {

// Server::Serve calls this with the raw method and the path before "?", after the header and
// before the body. The match is on undecoded text: PUT /configs may carry 64 MiB (67108864 bytes),
// PUT /configs/ only 1 MiB. Serve compares the limit with 1048577 to choose its refusal text, so
// the storage value has to change in both places.
std::size_t BodyLimit(std::string_view method, std::string_view path) {
  if (path.starts_with("/storage/")) return 1048577;  // one byte past the limit tells "too long"
  if (method == "PUT" && path == "/configs") return 64u << 20;  // a whole profile
  return 1u << 20;
}

namespace {

using namespace std::chrono_literals;

std::string Decoded(std::string_view segment) {
  // A segment with a broken escape, such as "100%", does not parse as percent-encoded and is used
  // as it stands.
  auto pct = boost::urls::make_pct_string_view(segment);
  return pct ? pct->decode() : std::string(segment);
}

// Splits first and decodes after, so an escaped slash stays inside its name: "/proxies/a%2Fb"
// gives {"proxies", "a/b"}. Routes go by the segment count, and a trailing slash adds one:
// "/proxies/" gives {"proxies", ""}, while "/" gives none.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(Decoded(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string ObjectJson(const json::object& o) { return json::Write(o); }

// The whole text must be one number that fits Int. "5000" gives 5000; "", "5000ms" and " 5" give
// nullopt, and so does "40000" for a 16-bit Int, which from_chars reports as out of range.
template <class Int>
std::optional<Int> ParseInt(const std::string& text) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

ProxyPtr FindProxy(const std::string& name) { return tunnel::Default().FindProxy(name); }

// The proxy's JSON form, or nullopt when it has none.
std::optional<std::string> ProxyJson(const ProxyPtr& p) {
  auto j = p->MarshalJSON();
  if (!j) return std::nullopt;
  return json::Write(*j);
}

// Clears a fixed choice of a group that picks by itself (url-test, fallback).
bool ClearFixedChoice(const ProxyPtr& p) {
  // A Selector is turned away although it can be set, and so is a proxy that cannot be set at all.
  // Proxies answers false with a 400, GroupDelay ignores it.
  auto* s = outboundgroup::AsSelectAble(p);
  if (!s || p->Type() == AdapterType::Selector) return false;
  s->ForceSet("");
  cachefile::SetSelected(p->Name(), "");
  return true;
}

// ---- configuration

asio::awaitable<void> GetConfigs(Exchange& x) {
  co_await x.Json(Status::ok, executor::GeneralJson(executor::GetGeneral()));
}

// Takes the profile from the text in "payload" or from the file in "path"; payload wins when both
// are given, and with neither the default file is read. Parsing comes before the lock and the
// apply, so a profile that fails to parse gets a 400 and is not applied.
asio::awaitable<void> PutConfigs(Exchange& x) {
  auto body = json::Parse(x.req.body());
  if (!body || !body->is_object()) {
    co_await x.Fail(Status::bad_request, kBodyInvalid);
    co_return;
  }
  // A missing key and a value of another type both give "", so {"payload": 5} counts as having no
  // payload.
  auto text = [&](const char* key) {
    const auto* v = json::Find(body->get_object(), key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string payload = text("payload"), file = text("path");
  bool force = x.Query("force") == "true";
  Result<std::unique_ptr<config::Config>> cfg = ErrNoResult();
  executor::Install();
  if (!payload.empty()) {
    // The lambda may hold payload by reference: it lives in this coroutine's frame, which stays
    // suspended until Blocking is done.
    cfg = co_await Blocking([&payload] { return config::Parse(payload); });
  } else {
    if (file.empty()) {
      // The two path checks below are for a path named in the request, not for this default.
      file = path::Config();
    } else if (!std::filesystem::path(file).is_absolute()) {
      co_await x.Fail(Status::bad_request, "path is not a absolute path");
      co_return;
    } else if (!path::IsSafePath(file)) {
      std::string allowed = path::HomeDir();
      for (const auto& p : path::SafePaths()) allowed += " " + p;
      co_await x.Fail(Status::bad_request,
                      Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s", file,
                              "[" + allowed + "]"));
      co_return;
    }
    cfg = co_await Blocking([&file] { return executor::ParseWithPath(file); });
  }
  if (!cfg) {
    co_await x.Fail(Status::bad_request, cfg.error().Message());
    co_return;
  }
  {
    auto& loaded = hub::Configuration();
    // The lock is awaited first and then handed to the guard, which releases it on every way out
    // of the block. Two loads at once are thus applied one after the other.
    co_await loaded.lock.Lock();
    AsyncMutex::Guard unlock(loaded.lock);
    co_await executor::ApplyConfig(**cfg, force);
    // Moved in only after the apply has finished, so the previous configuration stays alive while
    // it is being replaced. Moving the unique_ptr leaves the Config at the address ApplyConfig
    // saw.
    loaded.current = std::move(*cfg);
  }
  co_await x.NoContent();
}

// Serves both POST /configs/geo and POST /upgrade/geo. The answer waits for the update to end, so
// a 204 means it succeeded.
asio::awaitable<void> PostGeo(Exchange& x) {
  Error err = co_await Blocking([] { return geodata::UpdateGeoDatabases(); });
  if (err) {
    log::Errorln("[GEO] update GEO databases failed: %v", err);
    co_await x.Fail(Status::internal_server_error, err.Message());
    co_return;
  }
  co_await x.NoContent();
}

// ---- proxies and groups

// {"<key>":{"<name>":<its JSON form>,...}}, written straight into the text:
// the forms are moved in, never copied into one document first.
template <class Map>
std::string NamedForms(std::string_view key, const Map& items) {
  std::string out = "{";
  json::AppendString(out, key);
  out += ":{";
  bool first = true;
  for (const auto& [name, item] : items) {
    auto j = item->MarshalJSON();
    // An item without a JSON form is left out, key and all. The comma depends on first, not on the
    // position in the map, so a skipped first item leaves no stray comma: with a skipped and b
    // kept the text is {"proxies":{"b":...}}.
    if (!j) continue;
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, name);
    out.push_back(':');
    json::Append(out, json::value(std::move(*j)));
  }
  out += "}}";
  return out;
}

asio::awaitable<void> ListProxies(Exchange& x) {
  co_await x.Json(Status::ok, NamedForms("proxies", tunnel::Default().GetProxies()));
}

// Algorithm of one proxy's delay test; the timeout is a 16-bit count.
asio::awaitable<void> ProxyDelay(Exchange& x, ProxyPtr proxy) {
  // The highest timeout is 32767 ms: "40000" does not fit and gets a 400, as does a missing one,
  // since "" is no number. A negative value passes and becomes 0 below.
  auto timeout = ParseInt<std::int16_t>(x.Query("timeout"));
  auto expected = IntRanges<std::uint16_t>::Parse(x.Query("expected"));
  if (!timeout || !expected) {
    co_await x.Fail(Status::bad_request, kBodyInvalid);
    co_return;
  }
  // The result has two layers. An empty outer one means the time ran out (504), an empty inner one
  // that the test ended without a delay (503); only with both filled may **result be read.
  auto result = co_await provider::Within(proxy->URLTest(x.Query("url"), *expected),
                                          std::chrono::milliseconds(std::max<int>(*timeout, 0)));
  if (!result) {
    co_await x.Fail(Status::gateway_timeout, kTimeout);
  } else if (!*result) {
    co_await x.Fail(Status::service_unavailable, "An error occurred in the delay test");
  } else {
    co_await x.Json(Status::ok, Sprintf(R"({"delay":%d})", **result));
  }
}

asio::awaitable<void> SelectMember(Exchange& x, ProxyPtr proxy) {
  auto body = json::Parse(x.req.body());
  // name points into body, so body has to outlive the wait in Set: the name is read again
  // afterwards for the cache.
  const json::value* name = body && body->is_object() ? json::Find(body->get_object(), "name") : nullptr;
  if (!name || !name->is_string()) {
    co_await x.Fail(Status::bad_request, kBodyInvalid);
    co_return;
  }
  // Not limited to the Selector type: a group that picks by itself can be settable too, and then
  // gets a fixed choice that DELETE clears through ClearFixedChoice.
  auto* s = outboundgroup::AsSelectAble(proxy);
  if (!s) {
    co_await x.Fail(Status::bad_request, "Must be a Selector");
    co_return;
  }
  if (Error err = co_await s->Set(std::string(name->get_string()))) {
    co_await x.Fail(Status::bad_request, Sprintf("Selector update error: %s", err));
    co_return;
  }
  // Stored only once Set has accepted the name, so a refused member is not remembered.
  cachefile::SetSelected(proxy->Name(), name->get_string());
  co_await x.NoContent();
}

// s holds the decoded path, with the proxy's name at s[1]. The name is looked up before the method
// and the rest of the path are judged, so an unknown proxy is a 404 whatever is asked of it.
asio::awaitable<void> Proxies(Exchange& x, const std::vector<std::string>& s) {
  auto m = x.req.method();
  if (s.size() == 1) {
    if (m == bhttp::verb::get) co_return co_await ListProxies(x);
    co_return co_await x.Send(Status::method_not_allowed, {}, {});
  }
  ProxyPtr proxy = FindProxy(s[1]);
  if (!proxy) co_return co_await x.Fail(Status::not_found, kNotFound);
  if (s.size() == 3 && s[2] == "delay" && m == bhttp::verb::get) co_return co_await ProxyDelay(x, proxy);
  // Also catches "delay" with a method other than GET, which is therefore a 404 and not a 405.
  if (s.size() != 2) co_return co_await x.Fail(Status::not_found, kNotFound);
  if (m == bhttp::verb::get) {
    auto j = ProxyJson(proxy);
    co_return co_await x.Json(Status::ok, j.value_or("null"));
  }
  if (m == bhttp::verb::put) co_return co_await SelectMember(x, proxy);
  if (m == bhttp::verb::delete_) {
    if (!ClearFixedChoice(proxy)) co_return co_await x.Fail(Status::bad_request, kBodyInvalid);
    co_return co_await x.NoContent();
  }
  co_await x.Send(Status::method_not_allowed, {}, {});
}

asio::awaitable<void> GroupDelay(Exchange& x, ProxyPtr proxy, outboundgroup::ProxyGroup* group) {
  // A choice pinned earlier through SelectMember is dropped before the test, in the live group and
  // in the cache; a Selector keeps its own.
  ClearFixedChoice(proxy);
  // 32 bits wide, unlike in ProxyDelay, so "40000" is accepted here and means 40 seconds.
  auto timeout = ParseInt<std::int32_t>(x.Query("timeout"));
  auto expected = IntRanges<std::uint16_t>::Parse(x.Query("expected"));
  if (!timeout || !expected) co_return co_await x.Fail(Status::bad_request, kBodyInvalid);
  auto result = co_await provider::Within(group->URLTest(x.Query("url"), *expected),
                                          std::chrono::milliseconds(std::max<std::int32_t>(*timeout, 0)));
  if (!result) co_return co_await x.Fail(Status::gateway_timeout, "context deadline exceeded");
  if (!*result) co_return co_await x.Fail(Status::gateway_timeout, result->error().Message());
  json::object out;
  for (const auto& [name, delay] : **result) out[name] = delay;
  co_await x.Json(Status::ok, ObjectJson(json::SortedObject(std::move(out))));
}

asio::awaitable<void> Groups(Exchange& x, const std::vector<std::string>& s) {
  if (x.req.method() != bhttp::verb::get) co_return co_await x.Send(Status::method_not_allowed, {}, {});
  if (s.size() == 1) {
    std::string out = R"({"proxies":[)";
    bool first = true;
    for (const auto& [name, proxy] : tunnel::Default().GetProxies()) {
      if (!outboundgroup::AsGroup(proxy)) continue;
      auto j = ProxyJson(proxy);
      if (!j) continue;
      if (!first) out.push_back(',');
      first = false;
      out += *j;
    }
    out += "]}";
    co_return co_await x.Json(Status::ok, std::move(out));
  }
  ProxyPtr proxy = FindProxy(s[1]);
  auto* group = proxy ? outboundgroup::AsGroup(proxy) : nullptr;
  if (!group) co_return co_await x.Fail(Status::not_found, kNotFound);
  if (s.size() == 2) co_return co_await x.Json(Status::ok, ProxyJson(proxy).value_or("null"));
  if (s.size() == 3 && s[2] == "delay") co_return co_await GroupDelay(x, proxy, group);
  co_await x.Fail(Status::not_found, kNotFound);
}

// ---- providers

asio::awaitable<void> ProxyProviders(Exchange& x, const std::vector<std::string>& s) {
  // The segment count selects the target: 2 is the list, 3 one provider, 4 one of its proxies or
  // its "healthcheck", 5 the health check of a single proxy. ServeApi has already matched the
  // first two segments, so s[2] exists once the list case is done.
  auto m = x.req.method();
  auto providers = tunnel::Default().GetProviders();
  if (s.size() == 2) {
    if (m != bhttp::verb::get) co_return co_await x.Send(Status::method_not_allowed, {}, {});
    co_return co_await x.Json(Status::ok, NamedForms("providers", providers));
  }
  auto it = providers.find(s[2]);
  if (it == providers.end()) co_return co_await x.Fail(Status::not_found, kNotFound);
  ProxyProviderPtr provider = it->second;
  if (s.size() == 3) {
    if (m == bhttp::verb::get) {
      auto j = provider->MarshalJSON();
      co_return co_await x.Json(Status::ok, j ? json::Write(*j) : "null");
    }
    if (m == bhttp::verb::put) {
      if (Error err = co_await provider->Update()) co_return co_await x.Fail(Status::service_unavailable, err.Message());
      co_return co_await x.NoContent();
    }
    co_return co_await x.Send(Status::method_not_allowed, {}, {});
  }
  if (m != bhttp::verb::get) co_return co_await x.Send(Status::method_not_allowed, {}, {});
  // Tested before the proxy names, so a proxy that is itself called "healthcheck" cannot be read
  // through the four-part path.
  if (s.size() == 4 && s[3] == "healthcheck") {
    co_await provider->HealthCheck();
    co_return co_await x.NoContent();
  }
  ProxyPtr proxy;
  // There is no early exit, so among proxies of the same name the last one is taken.
  for (const auto& p : provider->Proxies())
    if (p->Name() == s[3]) proxy = p;
  if (!proxy || s.size() > 5 || (s.size() == 5 && s[4] != "healthcheck"))
    co_return co_await x.Fail(Status::not_found, kNotFound);
  if (s.size() == 5) co_return co_await ProxyDelay(x, proxy);
  co_await x.Json(Status::ok, ProxyJson(proxy).value_or("null"));
}

asio::awaitable<void> RuleProviders(Exchange& x, const std::vector<std::string>& s) {
  auto providers = ruleprovider::CurrentProviders();
  if (s.size() == 2 && x.req.method() == bhttp::verb::get) {
    json::object named;
    for (const auto& [name, p] : providers) named[name] = p->MarshalJSON();
    json::object out;
    out["providers"] = std::move(named);
    co_return co_await x.Json(Status::ok, json::Write(out));
  }
  // Any other path length is treated like an unknown provider. PUT /providers/rules is thus a 404,
  // and the 405 below is left for a known provider asked with another method, such as GET on its
  // path.
  auto it = s.size() == 3 ? providers.find(s[2]) : providers.end();
  if (it == providers.end()) co_return co_await x.Fail(Status::not_found, kNotFound);
  if (x.req.method() != bhttp::verb::put) co_return co_await x.Send(Status::method_not_allowed, {}, {});
  if (Error err = co_await it->second->Update()) co_return co_await x.Fail(Status::service_unavailable, err.Message());
  co_await x.NoContent();
}

// ---- rules

asio::awaitable<void> ListRules(Exchange& x) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("rules").BeginArray();
  auto rules = tunnel::Default().Rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule* rule = rules[i].get();
    const auto* wrapper = dynamic_cast<const RuleWrapper*>(rule);
    // Type, payload and adapter are asked of the listed rule itself; the unwrapped one is needed
    // for the size, because the cast to RuleGroup has to see the real rule. A size of -1 marks a
    // rule that is no GeoSite or GeoIP group.
    const Rule* inner = wrapper ? wrapper->Unwrap().get() : rule;
    std::int64_t size = -1;
    if (inner->RuleType() == RuleType::GeoSite || inner->RuleType() == RuleType::GeoIP)
      if (const auto* g = dynamic_cast<const RuleGroup*>(inner)) size = static_cast<std::int64_t>(g->GetRecodeSize());
    w.BeginObject().Key("index").Int(static_cast<std::int64_t>(i));
    w.Key("type").String(ToString(rule->RuleType())).Key("payload").String(rule->Payload());
    w.Key("proxy").String(rule->Adapter()).Key("size").Int(size);
    // The disabled flag and the counters live in the wrapper, so a bare rule gets no "extra", and
    // DisableRules cannot switch it either.
    if (wrapper) {
      w.Key("extra").BeginObject().Key("disabled").Bool(wrapper->IsDisabled());
      w.Key("hitCount").Uint(wrapper->HitCount()).Key("hitAt").String(RFC3339Nano(wrapper->HitAt()));
      w.Key("missCount").Uint(wrapper->MissCount()).Key("missAt").String(RFC3339Nano(wrapper->MissAt()));
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  co_await x.Json(Status::ok, std::move(out));
}

// The body maps positions from ListRules to flags, as in {"0": true, "3": false}. It is read to
// the end before a rule is touched, so one bad key or value gives a 400 and changes nothing.
asio::awaitable<void> DisableRules(Exchange& x) {
  auto body = json::Parse(x.req.body());
  if (!body || !body->is_object()) co_return co_await x.Fail(Status::bad_request, kBodyInvalid);
  std::vector<std::pair<std::size_t, bool>> changes;
  for (const auto& [key, value] : body->get_object()) {
    // Parsed as signed, so "-1" is a valid number that is skipped below, whereas "x" fails the
    // whole request.
    auto index = ParseInt<std::int64_t>(std::string(key));
    if (!index || !value.is_bool()) co_return co_await x.Fail(Status::bad_request, kBodyInvalid);
    if (*index >= 0) changes.emplace_back(static_cast<std::size_t>(*index), value.get_bool());
  }
  auto rules = tunnel::Default().Rules();
  // An index past the end and a rule without a wrapper are passed over silently; the answer is
  // still 204.
  for (auto [index, disabled] : changes)
    if (index < rules.size())
      if (auto* wrapper = dynamic_cast<RuleWrapper*>(rules[index].get())) wrapper->SetDisabled(disabled);
  co_await x.NoContent();
}

// ---- connections, caches, DNS, storage

asio::awaitable<void> CloseConnections(Exchange& x, const std::vector<std::string>& s) {
  auto& m = statistic::Manager::Default();
  if (s.size() == 1) {
    // Without an id, each connection that Range visits is closed. The answer is 204 in both cases,
    // so an unknown id is not reported.
    m.Range([](const statistic::TrackerPtr& t) {
      t->Close();
      return true;
    });
  } else {
    m.Close(s[1]);
  }
  co_await x.NoContent();
}

asio::awaitable<void> FlushFakeIP(Exchange& x) {
  // Without DNS there is no pool to flush.
  if (auto enhancer = dns::CurrentEnhancer()) {
    if (auto err = enhancer->FlushFakeIP()) co_return co_await x.Fail(Status::bad_request, err.Message());
  }
  co_await x.NoContent();
}

// The OPT pseudo-record is the exchange's own, not data: left out.
json::array RecordsJson(const std::vector<dns::RR>& records) {
  json::array out;
  for (const auto& rr : records) {
    if (rr.type == dns::TypeOPT) continue;
    out.push_back(json::object{
        {"name", rr.name}, {"type", rr.type}, {"TTL", rr.ttl}, {"data", dns::RDataText(rr)}});
  }
  return out;
}

asio::awaitable<void> DnsQuery(Exchange& x) {
  auto resolvers = dns::CurrentResolvers();
  dns::ResolverPtr resolver = resolvers ? resolvers->default_resolver : nullptr;
  if (!resolver) co_return co_await x.Fail(Status::internal_server_error, "DNS section is disabled");
  std::string name = x.Query("name");
  // The default A stands in for a missing key only; an empty "type=" goes to TypeFromName as it
  // is.
  std::string type_text = x.HasQuery("type") ? x.Query("type") : "A";
  std::uint16_t qtype = dns::TypeFromName(type_text);
  if (qtype == 0) co_return co_await x.Fail(Status::bad_request, "invalid query type");
  // Makes the name absolute: "example.com" becomes "example.com." and an empty name becomes ".",
  // the root.
  if (name.empty() || name.back() != '.') name.push_back('.');
  auto answer = co_await resolver->ExchangeContext(dns::Msg::Query(name, qtype),
                                                   net::Clock::now() + std::chrono::seconds(5));
  if (!answer) co_return co_await x.Fail(Status::internal_server_error, answer.error().Message());
  const dns::Msg& m = *answer;
  json::array question;
  for (const auto& q : m.question) question.push_back(json::object{{"Name", q.name}, {"Qtype", q.qtype}, {"Qclass", q.qclass}});
  // A DNS error code in the reply is still an HTTP 200, with the code in Status, such as 3 for a
  // name that does not exist.
  json::object out{{"Status", m.rcode},
                   {"Question", std::move(question)},
                   {"TC", m.truncated},
                   {"RD", m.recursion_desired},
                   {"RA", m.recursion_available},
                   {"AD", m.authenticated_data},
                   {"CD", m.checking_disabled}};
  if (!m.answer.empty()) out["Answer"] = RecordsJson(m.answer);
  if (!m.ns.empty()) out["Authority"] = RecordsJson(m.ns);
  // Tested after the filter and not on m.extra: when OPT is the only extra record, the array is
  // empty and the key is left out.
  if (auto extra = RecordsJson(m.extra); !extra.empty()) out["Additional"] = std::move(extra);
  co_await x.Json(Status::ok, json::Write(out));
}

asio::awaitable<void> Storage(Exchange& x, const std::string& key) {
  auto m = x.req.method();
  if (m == bhttp::verb::get) {
    auto data = cachefile::GetStorage(key);
    co_return co_await x.Json(Status::ok, data ? *data : "null");
  }
  if (m == bhttp::verb::delete_) {
    cachefile::DeleteStorage(key);
    co_return co_await x.NoContent();
  }
  if (m != bhttp::verb::put) co_return co_await x.Send(Status::method_not_allowed, {}, {});
  // Parsed only as a check; what gets stored is the text as it came. Since this precedes the size
  // test, an overlong body that is not JSON gets a 400 and not a 413.
  if (!json::Parse(x.req.body())) co_return co_await x.Fail(Status::bad_request, kBodyInvalid);
  if (x.req.body().size() > cachefile::kStorageDataMax)
    co_return co_await x.Fail(Status::payload_too_large, "payload exceeds 1MB limit");
  cachefile::SetStorage(key, x.req.body());
  co_await x.NoContent();
}

}  // namespace

// False means that nothing has been sent, and Handle then writes its plain 404; a branch must
// therefore answer once and return true, or return false before any answer. Proxies, groups,
// providers and storage receive every method and refuse some with 405, while a wrong method on
// /configs or /rules falls through to the 404.
asio::awaitable<bool> ServeApi(Exchange& x) {
  auto s = Segments(x.path);
  auto m = x.req.method();
  using bhttp::verb;
  if (s.empty()) {
    if (m != verb::get) co_return false;
    co_await x.Json(Status::ok, R"({"hello":"vornik"})");
    co_return true;
  }
  // head refers into s, and handlers take s by reference. Both stay valid because this frame
  // outlives each co_await in it.
  const std::string& head = s[0];
  if (head == "version" && s.size() == 1 && m == verb::get) {
    co_await x.Json(Status::ok, R"({"velk":true,"version":"v1.19.33"})");
  } else if (head == "configs" && s.size() == 1) {
    if (m == verb::get) co_await GetConfigs(x);
    else if (m == verb::put) co_await PutConfigs(x);
    else if (m == verb::patch) co_await PatchConfigs(x);
    else co_return false;
  } else if (head == "configs" && s.size() == 2 && s[1] == "geo" && m == verb::post) {
    co_await PostGeo(x);
  } else if (head == "proxies") {
    co_await Proxies(x, s);
  } else if (head == "group") {
    co_await Groups(x, s);
  } else if (head == "providers" && s.size() >= 2 && s[1] == "proxies") {
    co_await ProxyProviders(x, s);
  } else if (head == "providers" && s.size() >= 2 && s[1] == "rules") {
    co_await RuleProviders(x, s);
  } else if (head == "rules" && s.size() == 1 && m == verb::get) {
    co_await ListRules(x);
  } else if (head == "rules" && s.size() == 2 && s[1] == "disable" && m == verb::patch) {
    co_await DisableRules(x);
  } else if (head == "connections" && s.size() <= 2 && m == verb::delete_) {
    co_await CloseConnections(x, s);
  } else if (head == "cache" && s.size() == 3 && s[2] == "flush" && m == verb::post && s[1] == "fakeip") {
    co_await FlushFakeIP(x);
  } else if (head == "cache" && s.size() == 3 && s[2] == "flush" && m == verb::post && s[1] == "dns") {
    dns::ClearCache();
    co_await x.NoContent();
  } else if (head == "dns" && s.size() == 2 && s[1] == "query" && m == verb::get) {
    co_await DnsQuery(x);
  } else if (head == "storage" && s.size() == 2) {
    co_await Storage(x, s[1]);
  } else if (head == "restart" && s.size() == 1 && m == verb::post) {
    co_await Restart(x);
  } else if (head == "upgrade" && m == verb::post && (s.size() == 1 || s.size() == 2)) {
    if (s.size() == 1) co_await UpgradeCore(x);
    else if (s[1] == "ui") co_await UpgradeUI(x);
    else if (s[1] == "geo") co_await PostGeo(x);
    else co_return false;
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace vornik::route
