// The switchboard: every inbound connection and datagram is routed here by
// mode and rules to an outbound proxy, dialled with retries, tracked, logged
// and relayed. One tunnel per process (Default()); its state is replaced as a
// whole when a configuration is applied.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "constant/provider.h"
#include "constant/rule.h"
#include "constant/tunnel.h"

namespace vornik::tunnel {

using vornik::ParseTunnelMode;
using vornik::TunnelMode;

enum class TunnelStatus : std::uint8_t { Suspend, Inner, Running };
std::string_view ToString(TunnelStatus s);  // "suspend", "inner", "running"

using Proxies = std::map<std::string, ProxyPtr, std::less<>>;
using Providers = std::map<std::string, ProxyProviderPtr, std::less<>>;
using SubRules = std::unordered_map<std::string, std::vector<RulePtr>>;

// What the tunnel decided for one connection.
struct Decision {
  ProxyPtr proxy;
  RulePtr rule;  // none for special proxies and the global and direct modes
};

class Tunnel final : public vornik::Tunnel, public ProxyLookup {
 public:
  Tunnel();
  ~Tunnel() override;

  // ---- inbound side
  boost::asio::awaitable<void> HandleTCPConn(net::StreamPtr conn, Metadata metadata) override;
  boost::asio::awaitable<net::StreamPtr> DialTCPConn(Metadata metadata, std::span<const std::uint8_t> first) override;
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override;

  // ---- configuration
  void UpdateRules(std::vector<RulePtr> rules, std::shared_ptr<const SubRules> sub_rules);
  void UpdateProxies(Proxies proxies, Providers providers);
  void UpdateSniffer(std::shared_ptr<SnifferDispatcher> dispatcher);
  void SetSniffing(bool on);
  bool IsSniffing() const;

  TunnelMode Mode() const { return mode_.load(std::memory_order_relaxed); }
  void SetMode(TunnelMode m) { mode_.store(m, std::memory_order_relaxed); }
  TunnelStatus Status() const { return status_.load(std::memory_order_acquire); }
  void SetStatus(TunnelStatus s) { status_.store(s, std::memory_order_release); }
  FindProcessMode FindProcess() const { return find_process_.load(std::memory_order_relaxed); }
  void SetFindProcessMode(FindProcessMode m) { find_process_.store(m, std::memory_order_relaxed); }

  // Snapshots, safe to keep while the tunnel is reconfigured.
  Proxies GetProxies() const;
  Providers GetProviders() const;
  std::vector<RulePtr> Rules() const;
  std::shared_ptr<const SubRules> GetSubRules() const;
  ProxyPtr FindProxy(std::string_view name) const override;
  // dialer-proxy hops are kernel-own connections: tracked, listed, logged.
  dialer::NetDialerPtr InnerDialer(ProxyPtr proxy) const override;

  // Routing alone, for a copy of metadata already pre-handled: the proxy
  // and rule a connection would use now. Lazy lookups happen as in real use.
  boost::asio::awaitable<Result<Decision>> ResolveMetadata(Metadata& metadata);
  // Fake-IP reverse lookup and hosts aliases; "fake DNS record %s missing".
  static Error PreHandleMetadata(Metadata& metadata);

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<TunnelMode> mode_{TunnelMode::Rule};
  std::atomic<TunnelStatus> status_{TunnelStatus::Suspend};
  std::atomic<FindProcessMode> find_process_{FindProcessMode::Strict};
};

// The process's tunnel.
Tunnel& Default();

// Hard failures that end the retries at once, recognised when wrapped.
bool IsHardDialError(const Error& err);
// The pause before retry number n (0-based): 10 ms × 2ⁿ, a uniform draw
// between 10 ms and that, at most 1 s.
std::chrono::milliseconds RetryBackoff(unsigned attempt);

// Opens connections for the DNS resolver's upstreams, through a proxy, the
// rules ("RULES"), or directly (an interface name or nothing).
class DNSDialer final : public dialer::NetDialer {
 public:
  DNSDialer(dialer::ResolverPtr resolver, ProxyAdapterPtr adapter, std::string proxy_name);
  boost::asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address) override;
  boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(std::string network, std::string address);

 private:
  dialer::ResolverPtr resolver_;
  ProxyAdapterPtr adapter_;
  std::string proxy_name_;
};

}  // namespace vornik::tunnel
