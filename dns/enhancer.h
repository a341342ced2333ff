// The DNS enhancer: the fake-IP pools and the address -> host mapping that
// let a connection that arrives with only an address be routed by its name.
// The routing core and the TUN inbound see it through resolver::Enhancer
// (IsFakeIP, FindHostByIP); the DNS service uses the rest.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/addr.h"
#include "component/fakeip/pool.h"
#include "component/resolver/resolver.h"
#include "constant/enums.h"
#include "constant/rule.h"
#include "dns/config.h"

namespace vornik::dns {

// Which names get real answers instead of fake addresses.
class Skipper {
 public:
  enum class Mode { Blacklist, Whitelist, Rule };
  Mode mode = Mode::Blacklist;
  std::vector<DomainMatcherPtr> host;  // blacklist and whitelist
  std::vector<RulePtr> rules;          // rule mode: target "fake-ip" or "real-ip"
  bool ShouldSkipped(std::string_view host) const;
};

struct EnhancerOptions {
  bool ipv6 = false;
  DNSMode mode = DNSMode::Normal;
  std::shared_ptr<fakeip::Pool> pool;   // IPv4, or none
  std::shared_ptr<fakeip::Pool> pool6;  // kept only with ipv6
  std::shared_ptr<const Skipper> skipper;
  std::uint32_t fake_ip_ttl = 1;
  bool use_hosts = true;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  explicit ResolverEnhancer(EnhancerOptions options);
  ~ResolverEnhancer() override;

  bool FakeIPEnabled() const { return options_.mode == DNSMode::FakeIP; }
  bool MappingEnabled() const override;
  bool IsFakeIP(const IpAddr& ip) const override;
  bool IsExistFakeIP(const IpAddr& ip) const;
  bool IsFakeBroadcastIP(const IpAddr& ip) const;
  std::optional<std::string> FindHostByIP(const IpAddr& ip) const override;
  // Kept until pushed out; expiring pairs go through InsertMapping.
  void InsertHostByIP(const IpAddr& ip, std::string_view host) const;
  void InsertMapping(const IpAddr& ip, std::string_view host, std::chrono::seconds ttl) const;
  Error FlushFakeIP() const;
  // Takes over the previous enhancer's mapping and pools.
  void PatchFrom(const ResolverEnhancer& previous) const;
  void StoreFakePoolState() const;

  const EnhancerOptions& Options() const { return options_; }

 private:
  struct Mapping;
  EnhancerOptions options_;
  std::unique_ptr<Mapping> mapping_;  // null in normal mode
};

// Builds the enhancer of a parsed "dns" section; persist is the profile's
// "store-fake-ip". A pool of previous built from the same range and store
// is kept as it is (reopening a stored pool would read it as stale).
Result<std::shared_ptr<ResolverEnhancer>> NewEnhancer(const Config& config, bool persist,
                                                      const ResolverEnhancer* previous = nullptr);

// The published enhancer, as the DNS service uses it (null when DNS is off).
std::shared_ptr<const ResolverEnhancer> CurrentEnhancer();
// Publishes (and hands to the routing core's seam); null clears.
void SetEnhancer(std::shared_ptr<const ResolverEnhancer> enhancer);

}  // namespace vornik::dns
