// The "dns" section: server entries, nameserver policies, fallback filters
// and the checks a profile must pass, turned into the record the resolvers
// are built from.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "constant/adapters.h"
#include "constant/enums.h"

namespace vornik::config {
struct RawDNS;
}

namespace vornik::dns {

struct NameServer {
  std::string Net;   // "" (udp), "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale", "easytier"
  std::string Addr;  // host:port, a URL for https, an interface, an rcode or proxy name
  ProxyAdapterPtr ProxyAdapter;  // internal callers only
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool TransportEqual(const NameServer& o) const {
    return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
           PreferH3 == o.PreferH3;
  }
  friend bool operator==(const NameServer& a, const NameServer& b) {
    return a.TransportEqual(b) && a.Params == b.Params;
  }
  // The parameter, or "".
  std::string Param(std::string_view key) const;
  // host:port of Addr (for https the URL's).
  std::string HostPort() const;
};

// Names in a policy are matched by a domain pattern trie, a geosite code or
// a rule provider.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view name) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  // True means the answer should come from the fallback servers.
  virtual bool MatchIP(const IpAddr& ip) const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

struct Policy {
  std::string Domain;        // pattern, "geosite:code" or "rule-set:name"
  DomainMatcherPtr Matcher;  // geosite and rule-set entries
  std::vector<NameServer> NameServers;
};

class Skipper;

struct Config {
  bool Enable = false;
  bool PreferH3 = false;
  std::string Listen;
  std::int64_t ListenRoutingMark = 0;
  bool IPv6 = false;  // dns "ipv6" and top-level "ipv6"
  std::uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  std::vector<NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<dns::NameServer> DefaultNameserver;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerNameserverPolicy;
  bool DirectFollowPolicy = false;
  std::vector<IPMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  DNSMode EnhancedMode = DNSMode::Mapping;
  bool ArcCache = false;
  std::int64_t CacheMaxSize = 0;
  std::optional<IpPrefix> FakeIPRange;
  std::optional<IpPrefix> FakeIPRange6;
  std::shared_ptr<const Skipper> FakeIPSkipper;  // fake-ip mode only
  std::uint32_t FakeIPTTL = 1;
};

// One list of server texts; respect_rules gives entries without a proxy
// name the name "RULES".
Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers, bool respect_rules,
                                                 bool prefer_h3);
// A policy map; values are one server text or a list (YAML nodes).
struct RawPolicy {
  std::string key;
  std::vector<std::string> servers;
};
Result<std::vector<Policy>> ParsePolicies(const std::vector<RawPolicy>& policy, std::string_view context,
                                          const std::set<std::string>& rule_providers, bool respect_rules,
                                          bool prefer_h3);
// The whole section, checked in order. general_ipv6 is the top-level "ipv6".
Result<std::shared_ptr<const Config>> ParseConfig(const config::RawDNS& raw, bool general_ipv6,
                                                  const std::set<std::string>& rule_providers);

}  // namespace vornik::dns
