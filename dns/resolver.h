// The kernel's resolver: answer cache, single-flight, nameserver policies,
// main and fallback groups, and the address lookups every dial uses, hosts
// first. Applying a profile builds a set of resolvers and publishes them
// whole; a lookup keeps the set it started with.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "component/dialer/dialer.h"
#include "dns/client.h"
#include "dns/config.h"
#include "dns/msg.h"

namespace vornik::dns {

struct ResolverOptions {
  std::vector<ClientPtr> main;
  std::vector<ClientPtr> fallback;
  std::vector<IPMatcherPtr> fallback_ip_filters;
  std::vector<DomainMatcherPtr> fallback_domain_filters;
  bool fallback_lazy_query = false;
  struct PolicyEntry {
    // Either a pattern trie (index into lists) or one matcher for lists[0].
    std::shared_ptr<const void> trie;
    DomainMatcherPtr matcher;
    std::vector<std::vector<ClientPtr>> lists;
  };
  std::vector<PolicyEntry> policy;
  bool ipv6 = false;
  std::chrono::milliseconds ipv6_timeout{100};
  std::size_t cache_size = 4096;
  bool arc = false;
};

class Resolver final : public dialer::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  explicit Resolver(ResolverOptions options);
  ~Resolver() override;

  // The answer for the message's first question, from the cache when fresh.
  asio::awaitable<Result<Msg>> ExchangeContext(Msg query, net::Deadline deadline);
  asio::awaitable<Result<dialer::Addrs>> LookupIP(std::string host) override;
  asio::awaitable<Result<dialer::Addrs>> LookupIPv4(std::string host) override;
  asio::awaitable<Result<dialer::Addrs>> LookupIPv6(std::string host) override;
  asio::awaitable<Result<dialer::Addrs>> LookupIPPrimaryIPv4(std::string host);

  // The cached answer to an IN question written into out with this id and
  // its TTLs lowered to the time left: the answer's length, or 0 when the
  // question is not cached or out is too small. A hit takes nothing from
  // the heap; an expired answer (served for a bounded time) also starts a
  // refresh.
  std::size_t AnswerFromCache(std::string_view name, std::uint16_t qtype, std::uint16_t id,
                              std::span<std::uint8_t> out);

  bool Usable() const;
  void ClearCache();
  void ResetConnection();
  // Upstream exchanges made so far (cache misses that reached a client).
  std::uint64_t Exchanges() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// ---- the process-wide set ----

struct Resolvers {
  ResolverPtr default_resolver;
  ResolverPtr bootstrap;
  ResolverPtr proxy_server;  // null: the default resolver
  ResolverPtr direct;        // null: the default resolver
  bool use_system_hosts = true;
};
// Builds every resolver of a configuration.
std::shared_ptr<const Resolvers> BuildResolvers(const Config& config);
// nullptr when DNS is off: lookups then use hosts and the system.
void SetResolvers(std::shared_ptr<const Resolvers> resolvers);
std::shared_ptr<const Resolvers> CurrentResolvers();
void SetIPv6Disabled(bool disabled);
bool IPv6Disabled();

// Installs the kernel's lookups as the dialer's resolvers (default, proxy
// servers, DIRECT); idempotent.
void InstallDialerResolvers();

// Lookups with an explicit resolver (null or unusable: the system), hosts first.
asio::awaitable<Result<dialer::Addrs>> LookupIPWithResolver(ResolverPtr r, std::string host);
asio::awaitable<Result<dialer::Addrs>> LookupIPv4WithResolver(ResolverPtr r, std::string host);
asio::awaitable<Result<dialer::Addrs>> LookupIPv6WithResolver(ResolverPtr r, std::string host);
asio::awaitable<Result<IpAddr>> ResolveIPWithResolver(ResolverPtr r, std::string host);

// Drops upstream connections of every resolver, in the background.
void ResetConnection();
void ClearCache();

// IPv6 addresses 2001:0000::/32 carrying an IPv4 address and port, when
// "dialer-ip4p-convert" is on.
SocketAddr LookupIP4P(SocketAddr addr);

// Hosts lookups: the profile's table, then the system hosts file.
std::vector<IpAddr> SearchHosts(std::string_view host);
// The system hosts file's path (tests point it elsewhere).
void SetSystemHostsPath(std::string path);

}  // namespace vornik::dns
