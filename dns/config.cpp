/*
 * Turns the raw dns section into the Config record, stopping at the first error so that a
 * half-filled record never leaves ParseConfig. ParseConfig copies the plain settings, checks which
 * lists must be present, then sends server texts through ParseNameServers to ParseOne and policy
 * keys through ParsePolicies. Fake-ip settings come after that, because ParseSkipper reads the
 * parsed fallback servers, and the fallback filters come last. Domain tries, rules, rule sets and
 * address ranges sit behind the DomainMatcher and IPMatcher interfaces, so users of the record
 * need not know which kind they hold.
 */
#include "dns/config.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "component/trie/trie.h"
#include "component/fakeip/pool.h"
#include "config/config.h"
#include "dns/enhancer.h"
#include "rules/rules.h"
#include "log/log.h"
#include "rules/common/common.h"
#include "rules/common/rule_set.h"

namespace vornik::dns {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Takes the brackets off an IPv6 host before JoinHostPort, so a host gives the same result with or
// without them. With host "[::1]", no port and fallback "53", the call becomes JoinHostPort("::1",
// "53"). The empty test comes first because front() on an empty view is undefined.
std::string HostWithPort(std::string_view host, std::string_view port, std::string_view fallback_port) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return JoinHostPort(host, port.empty() ? fallback_port : port);
}

const char* const kRcodes[] = {"success", "format_error", "server_failure", "name_error", "not_implemented",
                               "refused"};

// Brings every spelling to URL form first, then picks Net and Addr by scheme. A bare IPv4 address,
// for example, becomes a udp URL and ends with Net empty and port 53 in Addr. The index i serves
// error messages only.
Result<NameServer> ParseOne(std::size_t i, std::string text, bool respect_rules, bool prefer_h3) {
  if (text == "system") {
    text = "system://";
  } else if (auto ip = IpAddr::Parse(text)) {
    // An IPv6 literal must be bracketed, or its colons would be read as the start of a port. The
    // address test also has to precede the "://" test, which would add the scheme without
    // brackets.
    text = ip->Is6() ? "udp://[" + text + "]" : "udp://" + text;
  } else if (text.find("://") == std::string::npos) {
    text = "udp://" + text;
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_scheme()) {
    return Errorf("DNS NameServer[%d] format error: %s", i, parsed ? "missing scheme" : parsed.error().message());
  }
  const auto& u = *parsed;
  NameServer ns;
  ns.PreferH3 = prefer_h3;
  // The fragment holds items separated by '&': one with '=' is a parameter, one without names the
  // proxy. "#p1&a=1&a=2" gives ProxyName "p1" and Params a = "2", since later items overwrite
  // earlier ones.
  if (u.has_fragment()) {
    std::string frag = u.fragment();
    std::size_t start = 0;
    while (start <= frag.size()) {
      std::size_t amp = frag.find('&', start);
      std::string item = frag.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      if (auto eq = item.find('='); eq != std::string::npos) {
        ns.Params[item.substr(0, eq)] = item.substr(eq + 1);
      } else if (!item.empty()) {
        ns.ProxyName = item;
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  std::string scheme = Lower(u.scheme());
  std::string host = u.host_address();
  std::string port = u.has_port() ? std::string(u.port()) : std::string();
  if (scheme == "udp") {
    ns.Addr = HostWithPort(host, port, "53");
  } else if (scheme == "tcp") {
    ns.Net = "tcp";
    ns.Addr = HostWithPort(host, port, "53");
  } else if (scheme == "tls") {
    ns.Net = "tls";
    ns.Addr = HostWithPort(host, port, "853");
  } else if (scheme == "https" || scheme == "http") {
    // Both web schemes share Net "https"; the real scheme survives inside Addr. The port is
    // written out even when it is the default, 443 or 80, because NameServer::HostPort reads it
    // back from this URL and has no default of its own. User info and path stay percent-encoded so
    // that the URL can be parsed again.
    ns.Net = "https";
    std::string addr = scheme + "://";
    if (u.has_userinfo()) addr += std::string(u.encoded_userinfo()) + "@";
    addr += HostWithPort(host, port, scheme == "https" ? "443" : "80");
    addr += std::string(u.encoded_path());
    ns.Addr = addr;
  } else if (scheme == "quic") {
    ns.Net = "quic";
    ns.Addr = HostWithPort(host, port, "853");
  } else if (scheme == "dhcp") {
    std::string rest = text.substr(text.find("://") + 3);
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    if (rest == "system") {
      ns.Net = "system";
    } else {
      ns.Net = "dhcp";
      ns.Addr = rest;
    }
  } else if (scheme == "system") {
    ns.Net = "system";
  } else if (scheme == "rcode") {
    ns.Net = "rcode";
    ns.Addr = host;
    if (std::find(std::begin(kRcodes), std::end(kRcodes), host) == std::end(kRcodes))
      return Errorf("unsupported RCode type: %s", host);
  } else if (scheme == "tailscale" || scheme == "ts") {
    ns.Net = "tailscale";
    ns.Addr = host;
    if (host.empty()) return Error::New("missing Tailscale proxy name");
  } else if (scheme == "easytier" || scheme == "et") {
    ns.Net = "easytier";
    ns.Addr = host;
    if (host.empty()) return Error::New("missing EasyTier proxy name");
  } else {
    return Errorf("DNS NameServer[%d] unsupport scheme: %s", i, scheme);
  }
  if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
  return ns;
}

class TrieMatcher final : public DomainMatcher {
 public:
  explicit TrieMatcher(DomainSet set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view name) const override { return set_.Has(name); }

 private:
  DomainSet set_;
};

// A geosite code, matched as a GEOSITE rule would.
class RuleMatcher final : public DomainMatcher {
 public:
  explicit RuleMatcher(RulePtr rule) : rule_(std::move(rule)) {}
  bool MatchDomain(std::string_view name) const override {
    // Only the host is known here, so the rule sees a Metadata whose other fields keep their
    // defaults. rule_ is dereferenced unchecked and must not be null.
    Metadata md;
    md.Host = std::string(name);
    return rule_->Match(md, {}).matched;
  }

 private:
  RulePtr rule_;
};

class RuleSetMatcher final : public DomainMatcher {
 public:
  explicit RuleSetMatcher(std::string name) : name_(std::move(name)) {}
  bool MatchDomain(std::string_view name) const override {
    // The registry is fetched on each call rather than kept, so a matcher follows a registry that
    // is replaced later. With no registry nothing matches.
    auto registry = CurrentRuleProviderRegistry();
    if (!registry) return false;
    Metadata md;
    md.Host = std::string(name);
    return registry->MatchRuleSet(name_, md, {});
  }

 private:
  std::string name_;
};

bool IsLan(const IpAddr& ip) {
  return ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast() || ip.IsUnspecified();
}

// Hits (use the fallback) for public addresses outside the country.
class GeoIPFilter final : public IPMatcher {
 public:
  GeoIPFilter(RulePtr rule) : rule_(std::move(rule)) {}
  bool MatchIP(const IpAddr& addr) const override {
    // An IPv4-mapped IPv6 address is judged as the IPv4 address inside it. Invalid and local
    // addresses then return false, so they do not call for the fallback whatever the rule says.
    IpAddr ip = addr.Unmap();
    if (!ip.Valid() || IsLan(ip)) return false;
    if (!rule_) return true;  // "lan": any public address
    Metadata md;
    md.DstIP = ip;
    return !rule_->Match(md, {}).matched;
  }

 private:
  RulePtr rule_;
};

// Hits when the address lies inside a listed prefix, with no exception for local addresses as in
// GeoIPFilter, so a private range can be listed to send such answers to the fallback.
class CIDRFilter final : public IPMatcher {
 public:
  explicit CIDRFilter(std::vector<IpPrefix> prefixes) : prefixes_(std::move(prefixes)) {}
  bool MatchIP(const IpAddr& ip) const override {
    IpAddr a = ip.Unmap();
    return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const IpPrefix& p) { return p.Contains(a); });
  }

 private:
  std::vector<IpPrefix> prefixes_;
};

bool PureIP(const std::string& entry) {
  if (entry == "system" || IpAddr::Parse(entry)) return true;
  std::string_view host, port;
  if (SplitHostPort(entry, host, port) && IpAddr::Parse(host)) return true;
  auto u = boost::urls::parse_uri_reference(entry);
  if (!u || !u->has_scheme()) return false;
  std::string h = u->host_address();
  if (!h.empty() && h.front() == '[') h = h.substr(1, h.size() - 2);
  return IpAddr::Parse(h).has_value();
}

}  // namespace

std::string NameServer::Param(std::string_view key) const {
  auto it = Params.find(std::string(key));
  return it == Params.end() ? std::string() : it->second;
}

// Only https entries hold a URL that has to be taken apart. For the others Addr comes back
// unchanged even when it is not host:port, so a caller must cope with a split that fails.
std::string NameServer::HostPort() const {
  if (Net != "https") return Addr;
  auto u = boost::urls::parse_uri(Addr);
  if (!u) return Addr;
  return JoinHostPort(u->host_address(), u->port());
}

Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers, bool respect_rules,
                                                 bool prefer_h3) {
  std::vector<NameServer> out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto ns = ParseOne(i, servers[i], respect_rules, prefer_h3);
    if (!ns) return ns.error();
    // Duplicates are dropped and the first one keeps its place. Equality covers parameters and
    // proxy name too, so the same address through two proxies stays as two servers.
    if (std::find(out.begin(), out.end(), *ns) == out.end()) out.push_back(std::move(*ns));
  }
  return out;
}

// Works in two passes: the first splits each key into one Policy per comma-separated name, the
// second checks the names and attaches matchers. The key "geosite:a,b" becomes "geosite:a" and
// "geosite:b", each with its own copy of the servers. The index in errors from the second pass
// therefore counts split entries, not keys.
Result<std::vector<Policy>> ParsePolicies(const std::vector<RawPolicy>& policy, std::string_view context,
                                          const std::set<std::string>& rule_providers, bool respect_rules,
                                          bool prefer_h3) {
  std::vector<Policy> out;
  for (const auto& entry : policy) {
    auto servers = ParseNameServers(entry.servers, respect_rules, prefer_h3);
    if (!servers) return servers.error();
    std::string key = Lower(entry.key);
    auto add = [&](std::string domain) { out.push_back({std::move(domain), nullptr, *servers}); };
    for (std::string_view prefix : {"geosite:", "rule-set:"}) {
      if (!HasPrefix(key, prefix)) continue;
      std::string rest = key.substr(prefix.size());
      std::size_t start = 0;
      while (true) {
        std::size_t comma = rest.find(',', start);
        add(std::string(prefix) + rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // continue would only move to the next prefix, and the key would afterwards be split a
      // second time as plain domains.
      goto next;
    }
    {
      // The braces around this block keep start out of scope at the label below, since goto may
      // not jump past an initialised variable that is still in scope.
      std::size_t start = 0;
      while (true) {
        std::size_t comma = key.find(',', start);
        add(key.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  next:;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    Policy& p = out[i];
    if (HasPrefix(p.Domain, "rule-set:")) {
      // 9 is the length of "rule-set:", and 8 below that of "geosite:". The provider must be
      // declared up front, as the matcher looks it up by name only when MatchDomain is called.
      std::string name = p.Domain.substr(9);
      if (!rule_providers.count(name)) return Errorf("%s[%d]: rule-set [%s] not found", context, i, name);
      p.Matcher = std::make_shared<RuleSetMatcher>(name);
    } else if (HasPrefix(p.Domain, "geosite:")) {
      auto rule = rules::NewGeoSite(p.Domain.substr(8), "");
      if (!rule) return Errorf("%s[%d]: %w", context, i, rule.error());
      p.Matcher = std::make_shared<RuleMatcher>(std::move(*rule));
    } else if (auto ok = ValidAndSplitDomain(p.Domain); !ok) {
      return Errorf("%s[%d]: %w", context, i, ok.error());
    }
  }
  return out;
}

namespace {
// A value that is neither a list nor a scalar yields a policy with no servers. as<std::string>()
// throws on an item such as a nested list, so the call must stay inside the try block of
// ParseConfig.
std::vector<RawPolicy> RawPolicies(const config::OrderedMap<YAML::Node>& map) {
  std::vector<RawPolicy> out;
  for (const auto& [key, node] : map) {
    RawPolicy p{key, {}};
    if (node.IsSequence()) {
      for (const auto& item : node) p.servers.push_back(item.as<std::string>());
    } else if (node.IsScalar()) {
      p.servers.push_back(node.as<std::string>());
    }
    out.push_back(std::move(p));
  }
  return out;
}
}  // namespace

namespace {

// Empty text is a success without a prefix, so a caller must tell three outcomes apart: error, no
// range and a range.
Result<std::optional<IpPrefix>> ParseRange(std::string_view text, bool v4) {
  if (text.empty()) return std::optional<IpPrefix>();
  auto p = IpPrefix::Parse(text);
  if (!p) return Errorf("netip.ParsePrefix(%q): invalid prefix", text);
  if (p->addr.Is4() != v4)
    return Error::New(v4 ? "dns.fake-ip-range must be a IPv4 prefix" : "dns.fake-ip-range6 must be a IPv6 prefix");
  return std::optional<IpPrefix>(*p);
}

// Returns at least one item and keeps empty ones: "a," gives "a" and "", and an empty text gives a
// single "".
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Builds what Skipper::ShouldSkipped consults. Rule mode keeps an ordered rule list; the list
// modes collect matchers in host, where one hit is enough. cfg.Fallback must already be filled.
Result<std::shared_ptr<const Skipper>> ParseSkipper(const config::RawDNS& raw, const Config& cfg,
                                                    const std::set<std::string>& rule_providers) {
  auto skipper = std::make_shared<Skipper>();
  constexpr std::string_view ctx = "dns.fake-ip-filter";
  if (raw.FakeIPFilterMode == FilterMode::Rule) {
    skipper->mode = Skipper::Mode::Rule;
    for (std::size_t i = 0; i < raw.FakeIPFilter.size(); ++i) {
      const auto& line = raw.FakeIPFilter[i];
      auto parsed = ParseRulePayload(line, true);
      std::string action = Lower(parsed.target);
      if (action != "fake-ip" && action != "real-ip")
        return Errorf("dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'", i,
                      line, parsed.target);
      // The lower-cased action takes the place of the rule's proxy name; ShouldSkipped reads it
      // back through Adapter() and compares it with "real-ip".
      auto rule = ParseRule(parsed.type, parsed.payload, action, parsed.params);
      if (!rule) return Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, line, rule.error());
      // ShouldSkipped knows nothing but the host name, so a rule that looks at addresses, ports or
      // the like could not be judged and is refused.
      switch ((*rule)->RuleType()) {
        case RuleType::Domain: case RuleType::DomainSuffix: case RuleType::DomainKeyword:
        case RuleType::DomainRegex: case RuleType::DomainWildcard: case RuleType::GeoSite:
        case RuleType::MATCH:
          break;
        case RuleType::RuleSet:
          if (!rule_providers.count((*rule)->Payload()))
            return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", i, line, (*rule)->Payload());
          break;
        default:
          return Errorf("dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based rules allowed",
                        i, line, ToString((*rule)->RuleType()));
      }
      skipper->rules.push_back(std::move(*rule));
    }
    return std::shared_ptr<const Skipper>(std::move(skipper));
  }
  skipper->mode = raw.FakeIPFilterMode == FilterMode::WhiteList ? Skipper::Mode::Whitelist : Skipper::Mode::Blacklist;
  DomainSetBuilder patterns;
  bool any_pattern = false;
  // Fallback servers named by host must resolve to real addresses.
  for (const auto& ns : cfg.Fallback) {
    std::string_view host, port;
    std::string hp = ns.HostPort();
    if (!SplitHostPort(hp, host, port)) host = hp;
    if (host.empty() || IpAddr::Parse(host)) continue;
    // A fallback host that is no valid pattern is only logged, while a bad entry written in the
    // filter itself fails the profile.
    if (auto err = patterns.Insert(std::string(host))) {
      log::Warnln("skip fallback nameserver in fake-ip filter: %s", err);
    } else {
      any_pattern = true;
    }
  }
  for (std::size_t i = 0; i < raw.FakeIPFilter.size(); ++i) {
    const auto& entry = raw.FakeIPFilter[i];
    std::string lower = Lower(entry);
    if (HasPrefix(lower, "geosite:")) {
      for (const auto& code : SplitComma(std::string_view(lower).substr(8))) {
        auto rule = rules::NewGeoSite(code, "");
        if (!rule) return Errorf("%s[%d] %q: %w", ctx, i, entry, rule.error());
        skipper->host.push_back(std::make_shared<RuleMatcher>(std::move(*rule)));
      }
    } else if (HasPrefix(lower, "rule-set:")) {
      // The name is cut from entry, not lower, so it keeps its case for the provider lookup. The
      // offset fits both, as Lower does not change the length.
      for (const auto& name : SplitComma(std::string_view(entry).substr(9))) {
        if (!rule_providers.count(name))
          return Errorf("%s[%d] %q: %w", ctx, i, entry, Errorf("rule-set [%s] not found", name));
        skipper->host.push_back(std::make_shared<RuleSetMatcher>(name));
      }
    } else {
      if (auto err = patterns.Insert(entry)) return Errorf("%s[%d]: %w", ctx, i, err);
      any_pattern = true;
    }
  }
  if (any_pattern) skipper->host.push_back(std::make_shared<TrieMatcher>(patterns.Build()));
  return std::shared_ptr<const Skipper>(std::move(skipper));
}

// Ranges are parsed in every mode, so a malformed one fails the profile even when fake-ip is off;
// the skipper and the ranges are stored only in fake-ip mode.
Error ParseFakeIP(const config::RawDNS& raw, Config& cfg, const std::set<std::string>& rule_providers) {
  auto range = ParseRange(raw.FakeIPRange, true);
  if (!range) return range.error();
  auto range6 = ParseRange(raw.FakeIPRange6, false);
  if (!range6) return range6.error();
  // Clamps to 1..INT32_MAX before narrowing: 0 becomes 1 and 5000000000 becomes 2147483647.
  cfg.FakeIPTTL = raw.FakeIPTTL <= 0 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(raw.FakeIPTTL, INT32_MAX));
  if (raw.EnhancedMode != DNSMode::FakeIP) return {};
  auto skipper = ParseSkipper(raw, cfg, rule_providers);
  if (!skipper) return skipper.error();
  cfg.FakeIPSkipper = std::move(*skipper);
  // The pools themselves are built when the profile is applied (they may
  // open the cache file); a range they could not use fails here.
  for (const auto& r : {*range, *range6}) {
    if (!r) continue;
    if (auto pool = fakeip::Pool::New({*r, false}); !pool) return pool.error();
  }
  cfg.FakeIPRange = *range;
  cfg.FakeIPRange6 = *range6;
  if (!cfg.FakeIPRange && !cfg.FakeIPRange6)
    return Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  return {};
}

}  // namespace

Result<std::shared_ptr<const Config>> ParseConfig(const config::RawDNS& raw, bool general_ipv6,
                                                  const std::set<std::string>& rule_providers) {
  auto cfg = std::make_shared<Config>();
  cfg->Enable = raw.Enable;
  cfg->PreferH3 = raw.PreferH3;
  cfg->Listen = raw.Listen;
  cfg->ListenRoutingMark = raw.ListenRoutingMark;
  cfg->IPv6 = raw.IPv6 && general_ipv6;
  cfg->IPv6Timeout = raw.IPv6Timeout;
  cfg->UseHosts = raw.UseHosts;
  cfg->UseSystemHosts = raw.UseSystemHosts;
  cfg->EnhancedMode = raw.EnhancedMode;
  cfg->ArcCache = raw.CacheAlgorithm == "arc";
  cfg->CacheMaxSize = raw.CacheMaxSize;
  cfg->DirectFollowPolicy = raw.DirectNameServerFollowPolicy;

  if (raw.Enable && raw.NameServer.empty())
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  if (raw.RespectRules && raw.ProxyServerNameserver.empty())
    return Error::New("if \xE2\x80\x9Crespect-rules\xE2\x80\x9D is turned on, \xE2\x80\x9Cproxy-server-nameserver\xE2\x80\x9D cannot be empty");

  if (!raw.ProxyServerNameserverPolicy.empty() && raw.ProxyServerNameserver.empty())
    return Error::New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  // Required even when the section is disabled, unlike the main servers above.
  if (raw.DefaultNameserver.empty()) return Error::New("default nameserver should have at least one nameserver");
  for (const auto& entry : raw.DefaultNameserver)
    if (!PureIP(entry)) return Error::New("default nameserver should be pure IP");
  try {
    auto main = ParseNameServers(raw.NameServer, raw.RespectRules, raw.PreferH3);
    if (!main) return main.error();
    cfg->NameServer = std::move(*main);
    auto fallback = ParseNameServers(raw.Fallback, raw.RespectRules, raw.PreferH3);
    if (!fallback) return fallback.error();
    cfg->Fallback = std::move(*fallback);
    // respect_rules is passed as false for these servers: routed by the rules, a lookup of a
    // proxy's host name could end up needing that same proxy.
    auto proxy = ParseNameServers(raw.ProxyServerNameserver, false, raw.PreferH3);
    if (!proxy) return proxy.error();
    cfg->ProxyServerNameserver = std::move(*proxy);
    auto direct = ParseNameServers(raw.DirectNameServer, false, raw.PreferH3);
    if (!direct) return direct.error();
    cfg->DirectNameServer = std::move(*direct);
    auto policy = ParsePolicies(RawPolicies(raw.NameServerPolicy), "dns.nameserver-policy", rule_providers,
                                raw.RespectRules, raw.PreferH3);
    if (!policy) return policy.error();
    cfg->NameServerPolicy = std::move(*policy);
    auto proxy_policy = ParsePolicies(RawPolicies(raw.ProxyServerNameserverPolicy),
                                      "dns.proxy-server-nameserver-policy", rule_providers, false, raw.PreferH3);
    if (!proxy_policy) return proxy_policy.error();
    cfg->ProxyServerNameserverPolicy = std::move(*proxy_policy);
  } catch (const YAML::Exception& e) {
    return Errorf("dns: %s", e.what());
  }
  auto bootstrap = ParseNameServers(raw.DefaultNameserver, false, raw.PreferH3);
  if (!bootstrap) return bootstrap.error();
  cfg->DefaultNameserver = std::move(*bootstrap);

  if (auto err = ParseFakeIP(raw, *cfg, rule_providers)) return err;

  // Without fallback servers the filter section is neither checked nor built, and
  // FallbackLazyQuery keeps its default of false.
  if (!raw.Fallback.empty()) {
    const auto& f = raw.FallbackFilter;
    if (f.GeoIP) {
      std::string code = Lower(f.GeoIPCode);
      RulePtr rule;
      // No rule is loaded for "lan"; the null pointer is what GeoIPFilter::MatchIP tests for.
      if (code != "lan") {
        auto r = rules::NewGeoIP(code, "", rules::IpOptions{false, true});
        if (!r) return Errorf("load GeoIP dns fallback filter error, %w", r.error());
        rule = std::move(*r);
      }
      cfg->FallbackIPFilter.push_back(std::make_shared<GeoIPFilter>(std::move(rule)));
    }
    if (!f.IPCIDR.empty()) {
      std::vector<IpPrefix> prefixes;
      for (std::size_t i = 0; i < f.IPCIDR.size(); ++i) {
        auto p = IpPrefix::Parse(f.IPCIDR[i]);
        if (!p) return Errorf("DNS FallbackIP[%d] format error: %w", i, Errorf("invalid CIDR address: %s", f.IPCIDR[i]));
        prefixes.push_back(*p);
      }
      cfg->FallbackIPFilter.push_back(std::make_shared<CIDRFilter>(std::move(prefixes)));
    }
    // Tested for presence, not for content: a list that is present but empty still adds a matcher,
    // built from no patterns.
    if (f.Domain) {
      DomainSetBuilder builder;
      for (std::size_t i = 0; i < f.Domain->size(); ++i)
        if (auto err = builder.Insert((*f.Domain)[i])) return Errorf("DNS FallbackDomain[%d] format error: %w", i, err);
      cfg->FallbackDomainFilter.push_back(std::make_shared<TrieMatcher>(builder.Build()));
    }
    if (!f.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (std::size_t i = 0; i < f.GeoSite.size(); ++i) {
        auto r = rules::NewGeoSite(f.GeoSite[i], "");
        if (!r) return Errorf("DNS FallbackGeosite[%d] format error: %w", i, r.error());
        cfg->FallbackDomainFilter.push_back(std::make_shared<RuleMatcher>(std::move(*r)));
      }
    }
    cfg->FallbackLazyQuery = raw.FallbackLazyQuery;
  }
  return std::shared_ptr<const Config>(std::move(cfg));
}

}  // namespace vornik::dns
