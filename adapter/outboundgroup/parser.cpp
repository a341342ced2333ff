/*
 * Builds proxy groups from configuration entries. An entry is decoded twice from the same mapping:
 * once for the options all kinds share and once, in BuildKind, for those of its own kind. In
 * between, the names it lists are resolved against the known proxies and providers, a provider is
 * made for its own proxies, and the result is gathered into one GroupOptions. The providers map is
 * written only after the group has been built, so an entry that fails leaves it as it was. The
 * GLOBAL selector takes a shorter path to the same GroupOptions.
 */
#include <algorithm>
#include <limits>

#include "adapter/outboundgroup/group_base.h"
#include "adapter/outboundgroup/options.h"
#include "adapter/provider/provider.h"
#include "common/structure/structure.h"
#include "log/log.h"

namespace vornik::outboundgroup {
namespace {

struct SelectorOption {
  std::string DefaultSelected;
  static constexpr auto Fields() {
    return std::tuple{structure::Field("default-selected,omitempty", &SelectorOption::DefaultSelected)};
  }
};

struct URLTestOption {
  std::uint16_t Tolerance = 0;
  static constexpr auto Fields() {
    return std::tuple{structure::Field("tolerance,omitempty", &URLTestOption::Tolerance)};
  }
};

struct LoadBalanceOption {
  std::string Strategy;
  std::string HashKey;
  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{Field("strategy,omitempty", &LoadBalanceOption::Strategy),
                      Field("hash-key,omitempty", &LoadBalanceOption::HashKey)};
  }
};

constexpr structure::Decoder kGroupDecoder(structure::Option{.weakly_typed_input = true});
// Takes the place of an interval of 0, but only for groups other than select that name proxies of
// their own.
constexpr unsigned kDefaultInterval = 300;
constexpr int kDefaultMaxFailedTimes = 5;
constexpr std::string_view kCompatibleName = "COMPATIBLE";

// A null proxy counts as no group. The test is on the wrapped adapter's dynamic type, so it holds
// for each group kind.
bool IsGroup(const ProxyPtr& p) {
  return p && dynamic_cast<const ProxyGroup*>(p->Adapter().get()) != nullptr;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<ProxyAdapterPtr> BuildKind(const YAML::Node& mapping, const std::string& type, GroupOptions options) {
  const std::string name = options.name;
  if (type == "select") {
    SelectorOption o;
    if (auto err = kGroupDecoder.Decode(mapping, o)) return err;
    return NewSelector(std::move(options), std::move(o.DefaultSelected));
  }
  if (type == "url-test") {
    URLTestOption o;
    if (auto err = kGroupDecoder.Decode(mapping, o)) return err;
    return NewURLTest(std::move(options), o.Tolerance);
  }
  if (type == "fallback") return NewFallback(std::move(options));
  if (type == "load-balance") {
    LoadBalanceOption o;
    if (auto err = kGroupDecoder.Decode(mapping, o)) return err;
    Strategy strategy;
    // An absent strategy means consistent hashing. Each branch either sets strategy or returns, so
    // it is never read unset.
    if (o.Strategy.empty() || o.Strategy == "consistent-hashing") strategy = Strategy::ConsistentHashing;
    else if (o.Strategy == "round-robin") strategy = Strategy::RoundRobin;
    else if (o.Strategy == "sticky-sessions") strategy = Strategy::StickySessions;
    else return Errorf("%w: %s", ErrUnsupportedStrategy, o.Strategy);
    if (!o.HashKey.empty() && o.HashKey != "in-user") return Errorf("%w: %s", ErrUnsupportedHashKey, o.HashKey);
    if (!o.HashKey.empty() && strategy == Strategy::RoundRobin)
      return Errorf("%w: round-robin does not hash", ErrUnsupportedHashKey);
    // "in-user" is the one hash key that gets this far, so a flag is enough to carry the choice.
    return NewLoadBalance(std::move(options), strategy, !o.HashKey.empty());
  }
  if (type == "relay")
    return Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
                  ErrUnsupportedType, name);
  return Errorf("%w: %s", ErrUnsupportedType, type);
}

// An unknown type maps to Selector here, which has no effect: BuildKind refuses that type before a
// group exists.
AdapterType KindType(const std::string& type) {
  if (type == "url-test") return AdapterType::URLTest;
  if (type == "fallback") return AdapterType::Fallback;
  if (type == "load-balance") return AdapterType::LoadBalance;
  return AdapterType::Selector;
}

}  // namespace

// The pointer is borrowed from the adapter inside proxy, so the caller has to keep the proxy alive
// while using it.
ProxyGroup* AsGroup(const ProxyPtr& proxy) {
  return proxy ? dynamic_cast<ProxyGroup*>(proxy->Adapter().get()) : nullptr;
}

// SelectAble is unrelated to ProxyAdapter, so this is a cross-cast that succeeds only when the
// concrete group derives from both.
SelectAble* AsSelectAble(const ProxyPtr& proxy) {
  return proxy ? dynamic_cast<SelectAble*>(proxy->Adapter().get()) : nullptr;
}

Result<ProxyAdapterPtr> ParseProxyGroup(const YAML::Node& mapping, const std::map<std::string, ProxyPtr>& proxies,
                                        std::map<std::string, ProxyProviderPtr>& providers,
                                        const std::vector<std::string>& all_proxies,
                                        const std::vector<std::string>& all_providers) {
  GroupCommonOption opt;
  // Keeps the later casts to int and unsigned lossless: 2147483647 passes, while -1 and 2147483648
  // make the entry a format error.
  auto fits = [](std::int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); };
  if (kGroupDecoder.Decode(mapping, opt) || opt.Name.empty() || opt.Type.empty() || !fits(opt.Interval) ||
      !fits(opt.Timeout) || !fits(opt.MaxFailedTimes))
    return ErrFormat;
  const std::string& name = opt.Name;

  static constexpr std::pair<const char*, const char*> kRemovedKeys[] = {
      {"routing-mark", "The group [%s] with routing-mark configuration was removed, please set it directly on the "
                       "proxy instead"},
      {"interface-name", "The group [%s] with interface-name configuration was removed, please set it directly on "
                         "the proxy instead"},
      {"dialer-proxy", "The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the "
                       "proxy instead"},
  };
  // These keys are only reported; the group is still built without them. The const lookup does not
  // add the key to the node.
  for (const auto& [key, message] : kRemovedKeys)
    if (mapping[key]) log::Errorln(message, name);

  if (opt.EmptyFallback.empty()) opt.EmptyFallback = kCompatibleName;
  // Even the default has to be present in proxies. A group is refused as the fallback with the
  // same message as a missing name.
  auto fallback = proxies.find(opt.EmptyFallback);
  if (fallback == proxies.end() || IsGroup(fallback->second))
    return Errorf("%s: empty fallback proxy '%s' not found", name, opt.EmptyFallback);

  // Patterns first: nothing is registered anywhere for a group that fails.
  auto filters = provider::CompilePatterns(opt.Filter);
  if (!filters) return Errorf("%s: invalid filter regex: %w", name, filters.error());
  auto exclude_filters = provider::CompilePatterns(opt.ExcludeFilter);
  if (!exclude_filters) return Errorf("%s: invalid exclude-filter regex: %w", name, exclude_filters.error());

  if (opt.IncludeAll) opt.IncludeAllProxies = opt.IncludeAllProviders = true;
  // Replaces whatever `use` listed, while the proxies below are appended after those the entry
  // names.
  if (opt.IncludeAllProviders) opt.Use = all_providers;
  if (opt.IncludeAllProxies) {
    if (!filters->empty()) {
      for (const auto& proxy : all_proxies)
        for (const auto& f : *filters)
          if (f.Match(proxy)) opt.Proxies.push_back(proxy);
    } else {
      opt.Proxies.insert(opt.Proxies.end(), all_proxies.begin(), all_proxies.end());
    }
    // When include-all-proxies yields nothing, for example because the filter matches no name, the
    // fallback becomes the member and the check below does not fail.
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {opt.EmptyFallback};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return Errorf("%s: %w", name, ErrMissProxy);

  auto expected = IntRanges<std::uint16_t>::Parse(opt.ExpectedStatus);
  if (!expected) return Errorf("%s: %w", name, expected.error());
  std::string expected_text(Trim(opt.ExpectedStatus));
  if (expected_text.empty()) expected_text = "*";

  std::vector<ProxyProviderPtr> used;
  for (const auto& pname : opt.Use) {
    auto it = providers.find(pname);
    if (it == providers.end()) return Errorf("%s: %w", name, Errorf("'%s' not found", pname));
    // Keeps `use` from naming a provider that was made for another group's own proxies.
    if (it->second->VehicleType() == VehicleType::Compatible)
      return Errorf("%s: %w", name, Errorf("proxy group %s can't contains in `use`", pname));
    used.push_back(it->second);
  }
  // Must be read before URL is filled in below, since only a URL written in the entry is
  // registered with the used providers at the end.
  const bool own_url = !opt.URL.empty();
  if (!used.empty() && !own_url) {
    // The first used provider that has a test URL lends it, in the order of `use`.
    for (const auto& p : used) {
      if (!p->HealthCheckURL().empty()) {
        opt.URL = p->HealthCheckURL();
        break;
      }
    }
    if (opt.URL.empty()) opt.URL = kDefaultTestURL;
  }

  ProxyProviderPtr own;
  if (!opt.Proxies.empty()) {
    std::vector<ProxyPtr> members;
    for (const auto& pname : opt.Proxies) {
      auto it = proxies.find(pname);
      if (it == proxies.end()) return Errorf("%s: %w", name, Errorf("'%s' not found", pname));
      members.push_back(it->second);
    }
    if (providers.count(name)) return Errorf("%s: %w", name, ErrDuplicateProvider);
    // Only a group without `use` can still lack a URL here.
    if (opt.URL.empty()) opt.URL = kDefaultTestURL;
    if (opt.Type != "select" && opt.Interval == 0) opt.Interval = kDefaultInterval;
    // Has to come before the next statement, which moves members away.
    auto hc = provider::NewHealthCheck(members, opt.URL, static_cast<unsigned>(opt.Timeout),
                                       static_cast<unsigned>(opt.Interval), opt.Lazy, *expected);
    auto pd = provider::NewCompatibleProvider(name, std::move(members), std::move(hc));
    if (!pd) return Errorf("%s: %w", name, pd.error());
    own = std::move(pd).value();
  }

  GroupOptions g;
  g.name = name;
  g.type = KindType(opt.Type);
  g.filters = std::move(filters).value();
  g.exclude_filters = std::move(exclude_filters).value();
  g.exclude_types = provider::SplitList(opt.ExcludeType, '|');
  if (own) g.providers.push_back(own);
  g.providers.insert(g.providers.end(), used.begin(), used.end());
  // Zero means "not set" for both the timeout and the failure count, so neither can be configured
  // as zero.
  g.timeout = std::chrono::milliseconds(opt.Timeout == 0 ? std::int64_t{provider::kDefaultTestTimeoutMs} : opt.Timeout);
  g.max_failed_times = opt.MaxFailedTimes == 0 ? kDefaultMaxFailedTimes : static_cast<int>(opt.MaxFailedTimes);
  g.empty_fallback = fallback->second;
  g.hidden = opt.Hidden;
  g.icon = opt.Icon;
  g.disable_udp = opt.DisableUDP;
  // Not empty by now: the URL was written, borrowed from a provider or set to the default, since
  // the group has proxies or providers.
  g.test_url = opt.URL;
  g.expected_text = expected_text;
  g.expected = *expected;
  // The last step that can fail, ahead of the changes to the providers below.
  auto group = BuildKind(mapping, opt.Type, std::move(g));
  if (!group) return group.error();

  // A borrowed or default URL is not registered. The interval may be 0 here, as the default
  // applies only to groups with proxies of their own.
  if (own_url)
    for (const auto& p : used)
      p->RegisterHealthCheckTask(opt.URL, *expected, opt.Filter, static_cast<unsigned>(opt.Interval));
  if (own) providers[name] = own;
  return group;
}

Result<ProxyAdapterPtr> NewGlobalSelector(const std::vector<std::string>& names,
                                          const std::map<std::string, ProxyPtr>& proxies,
                                          std::map<std::string, ProxyProviderPtr>& providers) {
  std::vector<ProxyPtr> members;
  for (const auto& n : names) {
    auto it = proxies.find(n);
    if (it == proxies.end()) return Errorf("GLOBAL: %w", Errorf("'%s' not found", n));
    auto type = it->second->Type();
    if (type == AdapterType::Pass || type == AdapterType::PassRule) continue;
    members.push_back(it->second);
  }
  // Looked up even when members exist, so GLOBAL cannot be built without COMPATIBLE in proxies.
  auto fallback = proxies.find(std::string(kCompatibleName));
  if (fallback == proxies.end())
    return Errorf("GLOBAL: empty fallback proxy '%s' not found", kCompatibleName);
  // No test URL and no interval: it never tests by itself.
  auto hc = provider::NewHealthCheck(members, "", provider::kDefaultTestTimeoutMs, 0, true, {});
  auto pd = provider::NewCompatibleProvider("default", std::move(members), std::move(hc));
  if (!pd) return Errorf("GLOBAL: %w", pd.error());
  GroupOptions g;
  g.name = "GLOBAL";
  g.type = AdapterType::Selector;
  // Copies the pointer, since the original is moved into the map below once the group is built.
  g.providers = {*pd};
  g.empty_fallback = fallback->second;
  auto global = NewSelector(std::move(g), "");
  providers["default"] = std::move(pd).value();
  return global;
}

}  // namespace vornik::outboundgroup
