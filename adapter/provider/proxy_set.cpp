// The `http`, `file` and `inline` proxy providers and their options.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <yaml-cpp/yaml.h>

#include "adapter/provider/payload.h"
#include "adapter/provider/provider.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/structure/structure.h"
#include "common/timefmt.h"
#include "component/cachefile/cachefile.h"
#include "component/resource/fetcher.h"
#include "constant/path.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::provider {

namespace asio = boost::asio;
using resource::SystemTime;

namespace {

// Stands for a default SystemTime in the JSON, which would otherwise show the clock's epoch as if
// it were a real update.
constexpr std::string_view kNeverUpdated = "0001-01-01T00:00:00Z";

// Interval and Timeout are signed here, so negative input survives decoding and ParseProxyProvider
// can replace it before the cast to unsigned.
struct HealthCheckOption {
  bool Enable = false;
  std::string URL;
  std::int64_t Interval = 0;
  std::int64_t Timeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static constexpr auto Fields() {
    using structure::Field;
    using H = HealthCheckOption;
    return std::tuple{
        Field("enable,omitempty", &H::Enable),
        Field("url,omitempty", &H::URL),
        Field("interval,omitempty", &H::Interval),
        Field("timeout,omitempty", &H::Timeout),
        Field("lazy,omitempty", &H::Lazy),
        Field("expected-status,omitempty", &H::ExpectedStatus),
    };
  }
};

// Fields ties each member to its key. A new option needs a member, a Field entry and a use in
// ParseProxyProvider, which copies the values on one by one.
struct ProxyProviderOption {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  std::int64_t SizeLimit = 0;
  // The whole list for an inline provider; for the other types, the list held until a load
  // replaces it.
  std::vector<YAML::Node> Payload;
  std::string AgeSecretKey;
  HealthCheckOption HealthCheck;
  YAML::Node Override;
  std::map<std::string, std::vector<std::string>> Header;
  static constexpr auto Fields() {
    using structure::Field;
    using P = ProxyProviderOption;
    return std::tuple{
        Field("type", &P::Type),
        Field("path,omitempty", &P::Path),
        Field("url,omitempty", &P::URL),
        Field("proxy,omitempty", &P::Proxy),
        Field("interval,omitempty", &P::Interval),
        Field("filter,omitempty", &P::Filter),
        Field("exclude-filter,omitempty", &P::ExcludeFilter),
        Field("exclude-type,omitempty", &P::ExcludeType),
        Field("dialer-proxy,omitempty", &P::DialerProxy),
        Field("size-limit,omitempty", &P::SizeLimit),
        Field("payload,omitempty", &P::Payload),
        Field("age-secret-key,omitempty", &P::AgeSecretKey),
        Field("health-check,omitempty", &P::HealthCheck),
        Field("override,omitempty", &P::Override),
        Field("header,omitempty", &P::Header),
    };
  }
};

// Keys copied into the proxy unchanged. An override key outside this list is either read by name
// in ReadOverrides or has no effect.
constexpr const char* kFixedOverrideKeys[] = {"tfo", "mptcp", "udp", "udp-over-tcp", "up", "down", "dialer-proxy",
                                              "skip-cert-verify", "name-cert-verify", "interface-name",
                                              "routing-mark", "ip-version"};

// An absent or null node gives overrides that change nothing. A node that is not a mapping, or an
// expression that does not compile, is an error, while a prefix, suffix or rule of the wrong shape
// is skipped.
Result<Overrides> ReadOverrides(const YAML::Node& node) {
  Overrides o;
  if (!node || node.IsNull()) return o;
  if (!node.IsMap()) return Error::New("override must be a mapping");
  o.fixed = YAML::Node(YAML::NodeType::Map);
  // The values still share data with the option tree; PayloadParser::Select clones them for each
  // proxy, so editing one proxy can't reach another.
  for (const char* key : kFixedOverrideKeys)
    if (auto v = node[key]) o.fixed[key] = v;
  if (auto v = node["additional-prefix"]; v && v.IsScalar()) o.prefix = v.Scalar();
  if (auto v = node["additional-suffix"]; v && v.IsScalar()) o.suffix = v.Scalar();
  if (auto list = node["proxy-name"]; list && list.IsSequence()) {
    for (const auto& e : list) {
      if (!e.IsMap() || !e["pattern"] || !e["pattern"].IsScalar()) continue;
      // A missing or non-scalar target becomes empty text, so the rule deletes what it matches.
      o.proxy_name.push_back({e["pattern"].Scalar(), e["target"] && e["target"].IsScalar() ? e["target"].Scalar() : ""});
    }
  }
  if (auto list = node["override-expr"]; list && list.IsSequence()) {
    std::vector<std::string> texts;
    // A non-scalar entry is passed on as empty text instead of being dropped, so the others keep
    // their positions.
    for (const auto& e : list) texts.push_back(e.IsScalar() ? e.Scalar() : std::string());
    auto exprs = CompileOverrides(texts);
    if (!exprs) return exprs.error();
    o.exprs = std::move(exprs).value();
  }
  return o;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The list, its version and the health check, shared by every kind; the
// fetcher's update action holds only this.
struct ListState {
  explicit ListState(HealthCheckPtr h) : hc(std::move(h)) {}
  // Replaces the whole list and raises the version under one lock. The lock is released before the
  // health check is called, so readers don't wait for it.
  void Set(std::vector<ProxyPtr> list) {
    {
      std::unique_lock lock(mu);
      proxies = list;
      ++version;
    }
    hc->SetProxies(std::move(list));
    // Tests the new proxies now instead of at the next round. The check is detached, so Set
    // returns without waiting, and the coroutine's own pointer keeps the health check alive even
    // if this state goes first.
    if (hc->Interval().count() > 0)
      asio::co_spawn(Runtime::Get().Executor(), [h = hc]() -> asio::awaitable<void> { co_await h->Check(); },
                     asio::detached);
  }
  // Returns a copy, so callers can walk it without the lock while Set installs another list.
  std::vector<ProxyPtr> Get() const {
    std::shared_lock lock(mu);
    return proxies;
  }
  mutable std::shared_mutex mu;
  std::vector<ProxyPtr> proxies;
  // Grows with each Set, even if the new list equals the old one.
  std::uint32_t version = 0;
  // The pointer never changes after construction, so it is read without mu.
  const HealthCheckPtr hc;
};

// Provider JSON shared by the kinds.
Result<json::object> ProviderJSON(const ProxyProvider& p, const ListState& s, SystemTime updated) {
  json::array proxies;
  for (const auto& proxy : s.Get()) {
    auto j = proxy->MarshalJSON();
    // One proxy that can't be written fails the whole object instead of being left out.
    if (!j) return j.error();
    proxies.push_back(std::move(j).value());
  }
  json::object o;
  o["name"] = p.Name();
  o["type"] = ToString(p.Type());
  o["vehicleType"] = ToString(p.VehicleType());
  o["proxies"] = std::move(proxies);
  o["testUrl"] = s.hc->URL();
  o["expectedStatus"] = s.hc->ExpectedStatus().String();
  o["updatedAt"] = updated == SystemTime() ? std::string(kNeverUpdated) : RFC3339Nano(updated);
  return o;
}

// The operations every kind shares, over the list state.
template <class Base>
class ListProvider : public Base {
 public:
  ListProvider(std::string name, HealthCheckPtr hc) : name_(std::move(name)), s_(std::make_shared<ListState>(hc)) {}
  const std::string& Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override { return s_->Get(); }
  // Counts under the lock, since going through Get would copy the vector.
  std::size_t Count() const override {
    std::shared_lock lock(s_->mu);
    return s_->proxies.size();
  }
  std::uint32_t Version() const override {
    std::shared_lock lock(s_->mu);
    return s_->version;
  }
  void Touch() override { s_->hc->Touch(); }
  asio::awaitable<void> HealthCheck() override { return s_->hc->Check(); }
  const std::string& HealthCheckURL() const override { return s_->hc->URL(); }
  void RegisterHealthCheckTask(std::string url, IntRanges<std::uint16_t> expected, std::string filter,
                               unsigned interval_seconds) override {
    s_->hc->RegisterTask(url, std::move(expected), filter, interval_seconds);
  }

 protected:
  const std::string name_;
  std::shared_ptr<ListState> s_;
};

// The subscription header's raw text, written by the download callback.
struct SubscriptionText {
  // Guards raw, which the download callback may write while Initial or MarshalJSON reads it.
  std::mutex mu;
  std::string raw;
  std::string Get() {
    std::lock_guard lock(mu);
    return raw;
  }
  void Set(std::string text) {
    std::lock_guard lock(mu);
    raw = std::move(text);
  }
};

// New proxies take one route into the list: the fetcher obtains content, the parser turns it into
// proxies, and the install callback passes them to ListState::Set. The constructor only wires
// these parts together and installs the optional payload; Initial starts the health check and asks
// for the first load.
class ProxySetProviderImpl final : public ListProvider<ProxySetProvider> {
 public:
  ProxySetProviderImpl(std::string name, HealthCheckPtr hc, std::vector<ProxyPtr> initial, std::chrono::seconds interval,
                       resource::VehiclePtr vehicle, PayloadParser parser, std::shared_ptr<SubscriptionText> sub)
      : ListProvider(std::move(name), std::move(hc)), sub_(std::move(sub)) {
    // Skipped when there is no payload, so the version stays 0 until a load delivers a list.
    if (!initial.empty()) s_->Set(std::move(initial));
    auto parse = [parser](std::string_view content) { return parser.Parse(content); };
    // Captures the list state and not the provider: the provider owns the fetcher, so a shared
    // pointer back to it would keep both alive for good.
    auto install = [s = s_](const std::vector<ProxyPtr>& list) { s->Set(list); };
    fetcher_ = resource::Fetcher<std::vector<ProxyPtr>>::New(name_, interval, std::move(vehicle), nullptr,
                                                              std::move(parse), std::move(install));
  }
  // Close can therefore run twice, once through the owner and once here, so what it calls has to
  // allow that.
  ~ProxySetProviderImpl() override { Close(); }

  vornik::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }

  asio::awaitable<Error> Initial() override {
    // Comes before the fetch, so the health check is started even when the first load fails and
    // returns early.
    co_await s_->hc->Start();
    auto r = co_await fetcher_->Initial();
    if (!r) co_return r.error();
    // A header received during the fetch is newer than the stored one, so the store is read only
    // when there is none.
    if (sub_->Get().empty()) {
      std::string raw = co_await Blocking([name = name_] { return cachefile::GetSubscriptionInfo(name); });
      if (!raw.empty()) sub_->Set(std::move(raw));
    }
    // Reached only after a successful load, so a failed one leaves the old connections open.
    CloseOldConnections();
    co_return Error();
  }
  asio::awaitable<Error> Update() override { co_return (co_await fetcher_->Update()).err; }
  asio::awaitable<Error> SideUpdate(std::string content) override {
    co_return (co_await fetcher_->SideUpdate(std::move(content))).err;
  }
  const std::string& Path() const override { return fetcher_->GetVehicle().Path(); }
  SystemTime UpdatedAt() const override { return fetcher_->UpdatedAt(); }

  Result<json::object> MarshalJSON() const override {
    auto o = ProviderJSON(*this, *s_, UpdatedAt());
    if (!o) return o.error();
    // Parsed again on each call, so warnings are off; otherwise one bad header would be logged at
    // every request.
    if (auto info = ParseSubscriptionInfo(sub_->Get(), false)) {
      json::object sub;
      sub["Upload"] = info->Upload;
      sub["Download"] = info->Download;
      sub["Total"] = info->Total;
      sub["Expire"] = info->Expire;
      (*o)["subscriptionInfo"] = std::move(sub);
    }
    return json::SortedObject(std::move(*o));
  }

  void Close() override {
    s_->hc->Close();
    fetcher_->Close();
  }

 private:
  // Connections made through the previous profile's proxies of this name end.
  void CloseOldConnections() {
    const std::string& me = name_;
    statistic::Manager::Default().Range([&](const statistic::TrackerPtr& t) {
      for (const auto& p : t->ProviderChains())
        if (p == me) {
          t->Close();
          // One match is enough: without the break, a connection listing this name twice would be
          // closed twice.
          break;
        }
      return true;
    });
  }

  std::shared_ptr<resource::Fetcher<std::vector<ProxyPtr>>> fetcher_;
  std::shared_ptr<SubscriptionText> sub_;
};

// The list is installed once, by the constructor, and stays as it is: Update only moves the
// timestamp, and Initial only starts the health check.
class InlineProvider final : public ListProvider<ProxyProvider> {
 public:
  InlineProvider(std::string name, HealthCheckPtr hc, std::vector<ProxyPtr> proxies)
      : ListProvider(std::move(name), std::move(hc)), updated_(std::chrono::system_clock::now()) {
    // Called for an empty list too, so the version is 1 from the start.
    s_->Set(std::move(proxies));
  }
  ~InlineProvider() override { Close(); }
  vornik::VehicleType VehicleType() const override { return VehicleType::Inline; }
  asio::awaitable<Error> Initial() override {
    co_await s_->hc->Start();
    co_return Error();
  }
  asio::awaitable<Error> Update() override {
    updated_.store(std::chrono::system_clock::now());
    co_return Error();
  }
  Result<json::object> MarshalJSON() const override {
    auto o = ProviderJSON(*this, *s_, updated_.load());
    if (!o) return o.error();
    return json::SortedObject(std::move(*o));
  }
  void Close() override { s_->hc->Close(); }

 private:
  // Atomic because Update may store a new time while MarshalJSON reads it.
  std::atomic<SystemTime> updated_;
};

// The payload written as a `proxies` document.
std::string PayloadDocument(const std::vector<YAML::Node>& payload) {
  // Going through text lets PayloadParser::Parse handle a payload exactly like loaded content,
  // with the same filters and overrides.
  YAML::Node doc(YAML::NodeType::Map);
  for (const auto& p : payload) doc["proxies"].push_back(p);
  YAML::Emitter e;
  e << doc;
  return e.c_str();
}

}  // namespace

// Spaces are removed and letters lowered first, so "Upload = 1" reads as "upload=1". When a key
// comes twice, the last good value stays. Non-empty text without any usable pair gives four zeros,
// not nullopt.
std::optional<SubscriptionInfo> ParseSubscriptionInfo(std::string_view raw, bool warn) {
  if (raw.empty()) return std::nullopt;
  std::string text;
  for (char c : raw)
    if (c != ' ') text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SubscriptionInfo info;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    // The last part has no semicolon after it; rest is then emptied, which ends the loop.
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq);
    std::string value(part.substr(eq + 1));
    std::int64_t* field = key == "upload"     ? &info.Upload
                          : key == "download" ? &info.Download
                          : key == "total"    ? &info.Total
                          : key == "expire"   ? &info.Expire
                                              : nullptr;
    if (!field) continue;
    char* end = nullptr;
    // strtoll sets errno when a number is out of range but doesn't clear it on success, so an old
    // value would spoil the test below.
    errno = 0;
    long long v = std::strtoll(value.c_str(), &end, 10);
    // The number must fill the whole value. For "1.5e3" strtoll stops at the point, so the value
    // goes on to strtod, which gives 1500. Empty text needs its own test, because end then points
    // at the terminator as well.
    if (!value.empty() && *end == '\0' && errno == 0) {
      *field = v;
      continue;
    }
    double d = std::strtod(value.c_str(), &end);
    if (!value.empty() && *end == '\0' && std::isfinite(d)) {
      *field = static_cast<std::int64_t>(d);
      continue;
    }
    if (warn) log::Warnln("[Provider] get subscription-userinfo: %s", Errorf("failed to parse value '%s'", value));
  }
  return info;
}

// Options are checked before the type is looked at, so a bad filter is reported even for an
// unknown type. The name is copied into the parser options and the download callback first; only
// the final return of each branch moves it.
Result<ProxyProviderPtr> ParseProxyProvider(std::string name, const YAML::Node& mapping,
                                            std::shared_ptr<const ProxyLookup> tunnel) {
  static const structure::Decoder decoder{structure::Option{.weakly_typed_input = true}};
  ProxyProviderOption o;
  if (auto e = decoder.Decode(mapping, o)) return e;
  IntRanges<std::uint16_t> expected;
  if (!o.HealthCheck.ExpectedStatus.empty()) {
    auto r = IntRanges<std::uint16_t>::Parse(o.HealthCheck.ExpectedStatus);
    if (!r) return r.error();
    expected = std::move(r).value();
  }
  unsigned hc_interval = 0;
  // Zero means no periodic loop. With an interval of 60, a disabled check gets 0 and an enabled
  // one 60; an enabled one with 0 or a negative number gets 300.
  if (o.HealthCheck.Enable) hc_interval = o.HealthCheck.Interval > 0 ? static_cast<unsigned>(o.HealthCheck.Interval) : 300;
  // Created without proxies, which ListState::Set hands over later. A negative timeout becomes 0
  // and so selects the default.
  auto hc = NewHealthCheck({}, std::string(TrimSpaces(o.HealthCheck.URL)),
                           static_cast<unsigned>(std::max<std::int64_t>(o.HealthCheck.Timeout, 0)), hc_interval,
                           o.HealthCheck.Lazy, expected);

  auto overrides = ReadOverrides(o.Override);
  if (!overrides) return overrides.error();
  PayloadOptions po;
  po.filter = o.Filter;
  po.exclude_filter = o.ExcludeFilter;
  po.exclude_type = o.ExcludeType;
  po.dialer_proxy = o.DialerProxy;
  po.overrides = std::move(overrides).value();
  po.age_secret_key = o.AgeSecretKey;
  po.provider_name = name;
  po.tunnel = std::move(tunnel);
  auto parser = PayloadParser::New(std::move(po));
  if (!parser) return parser.error();

  if (o.Type == "inline") {
    std::vector<ProxyPtr> proxies;
    if (!o.Payload.empty()) {
      // A payload whose proxies are all filtered out is an error in Parse, so creation fails; an
      // empty payload skips Parse and gives a provider without proxies.
      auto list = parser->Parse(PayloadDocument(o.Payload));
      if (!list) return list.error();
      proxies = std::move(list).value();
    }
    return ProxyProviderPtr(std::make_shared<InlineProvider>(std::move(name), std::move(hc), std::move(proxies)));
  }

  // Shared by the callback that writes it and the provider that reads it. It points back to
  // neither, so it makes no ownership cycle.
  auto sub = std::make_shared<SubscriptionText>();
  auto on_read = [name, sub](const http::Response& res) {
    auto h = res.Header("subscription-userinfo");
    // A response without the header leaves the earlier text in place.
    if (!h || h->empty()) return;
    std::string raw(*h);
    // Updated in memory first, so MarshalJSON can show the new text before the store has been
    // written.
    sub->Set(raw);
    ParseSubscriptionInfo(raw);  // warns of bad values once per download
    // The store writes to disk: not on this I/O thread.
    asio::post(Runtime::Get().BlockingPool(), [name, raw] { cachefile::SetSubscriptionInfo(name, raw); });
  };
  auto vehicle = resource::NewProviderVehicle({o.Type, o.Path, o.URL, o.Proxy, o.Header, o.SizeLimit}, "proxies",
                                              std::move(on_read));
  if (!vehicle) return vehicle.error();
  // A successful result can still hold a null vehicle, which is reported here as an unsupported
  // type.
  if (!*vehicle) return Errorf("unsupport vehicle type: %s", o.Type);
  std::vector<ProxyPtr> initial;
  if (!o.Payload.empty()) {
    auto list = parser->Parse(PayloadDocument(o.Payload));
    if (!list) return list.error();
    initial = std::move(list).value();
  }
  return ProxyProviderPtr(std::make_shared<ProxySetProviderImpl>(
      std::move(name), std::move(hc), std::move(initial), std::chrono::seconds(std::max<std::int64_t>(o.Interval, 0)),
      std::move(vehicle).value(), std::move(parser).value(), std::move(sub)));
}

}  // namespace vornik::provider
