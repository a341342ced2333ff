/*
 * Holds the state and dialing setup that outbound adapters inherit, and a dialer that reaches a
 * server through another proxy. The Base constructor picks one dialer for the adapter's lifetime:
 * the API's, one through the named dialer-proxy, or the kernel's with options from DialOptions.
 * The proxy dialer looks its target up at dial time and walks the chain of dialer-proxies for a
 * loop before it connects. Dialing on Base itself reports that it is not supported, so an adapter
 * overrides what it can do.
 */
#include "adapter/outbound/base.h"

#include "common/uuid.h"

#include <unordered_set>

#include <fmt/format.h>

namespace vornik::outbound {

std::string ServerAddr(std::string_view server, int port) { return JoinHostPort(server, std::to_string(port)); }

namespace {

class ProxyDialer final : public dialer::NetDialer {
 public:
  ProxyDialer(std::shared_ptr<const ProxyLookup> tunnel, std::string name)
      : tunnel_(std::move(tunnel)), name_(std::move(name)) {}

  boost::asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address) override {
    // Without a tunnel the lookup counts as not found. Past the next check tunnel_ is therefore
    // non-null, which CheckLoop relies on.
    ProxyPtr proxy = tunnel_ ? tunnel_->FindProxy(name_) : nullptr;
    if (!proxy) co_return Errorf("proxyName[%s] not found", name_);
    if (auto err = CheckLoop()) co_return err;
    // An inner dialer, if the tunnel offers one, takes any network. The path below builds TCP
    // metadata, so UDP is refused there.
    if (auto inner = tunnel_->InnerDialer(proxy)) co_return co_await inner->DialContext(network, address);
    if (network.find("udp") != std::string::npos) co_return ErrNotSupport;
    Metadata md;
    md.Type = InboundType::INNER;
    md.NetWork = NetWork::TCP;
    if (auto err = md.SetRemoteAddress(address)) co_return err;
    auto conn = co_await proxy->DialContext(md);
    if (!conn) co_return conn.error();
    co_return net::StreamPtr(std::move(conn).value());
  }

 private:
  // Groups can close a loop only at run time (A dials through a group whose
  // pick dials through A), so every dial walks the current chain first.
  Error CheckLoop() const {
    // If A dials through B and B through A, the walk visits A, then B, and fails on meeting A
    // again with the path "A -> B -> A".
    std::unordered_set<std::string> seen;
    std::string path = name_;
    std::string next = name_;
    Metadata probe;
    for (int hops = 0; !next.empty(); ++hops) {
      if (!seen.insert(next).second || hops > 32) return Errorf("dialer-proxy loop: %s", path);
      ProxyPtr p = tunnel_->FindProxy(next);
      // An unknown name ends the walk without an error, since it cannot close a loop.
      if (!p) return {};
      // Follows groups down to the proxy they currently pick, as that one's dialer-proxy is the
      // next hop. The limit of 32 ends the descent if groups nest in a circle.
      for (int depth = 0; depth < 32; ++depth) {
        ProxyPtr inner = p->Unwrap(probe, false);
        if (!inner) break;
        p = std::move(inner);
      }
      next = p->ProxyInfo().DialerProxy;
      if (!next.empty()) path += " -> " + next;
    }
    return {};
  }

  std::shared_ptr<const ProxyLookup> tunnel_;
  std::string name_;
};

}  // namespace

dialer::NetDialerPtr NewProxyDialer(std::shared_ptr<const ProxyLookup> tunnel, std::string proxy_name) {
  return std::make_shared<ProxyDialer>(std::move(tunnel), std::move(proxy_name));
}

// prefer_ is parsed from basic_, so basic_ must stay declared before it. The dialer is chosen in
// the body because DialOptions reads type_, prefer_ and basic_.
Base::Base(BaseOption option)
    : name_(std::move(option.Name)),
      addr_(std::move(option.Addr)),
      type_(option.Type),
      udp_(option.UDP),
      xudp_(option.XUDP),
      basic_(std::move(option.Basic)),
      prefer_(ParseDNSPrefer(basic_.IPVersion)),
      id_(NewUUID()) {
  if (basic_.DialerForAPI) {
    dialer_ = basic_.DialerForAPI;
  } else if (!basic_.DialerProxy.empty()) {
    dialer_ = NewProxyDialer(basic_.Tunnel, basic_.DialerProxy);
  } else {
    dialer_ = dialer::NewDialer(DialOptions());
  }
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!basic_.Interface.empty()) opts.push_back(dialer::WithInterface(basic_.Interface));
  // A mark of 0 means unset and leaves the dialer's default.
  if (basic_.RoutingMark != 0) opts.push_back(dialer::WithRoutingMark(basic_.RoutingMark));
  switch (prefer_) {
    case DNSPrefer::IPv4Only: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case DNSPrefer::IPv6Only: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case DNSPrefer::IPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case DNSPrefer::IPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    case DNSPrefer::DualStack: break;
  }
  if (basic_.TFO) opts.push_back(dialer::WithTFO(true));
  if (basic_.MPTCP) opts.push_back(dialer::WithMPTCP(true));
  // DIRECT resolves destinations, every other adapter its server's name.
  opts.push_back(dialer::WithResolver(type_ == AdapterType::Direct ? dialer::DirectResolver()
                                                                     : dialer::ProxyServerResolver()));
  return opts;
}

// Leaves SMUX at its default; the wrapper used for multiplexing sets it on top.
vornik::ProxyInfo Base::ProxyInfo() const {
  vornik::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = basic_.TFO;
  info.MPTCP = basic_.MPTCP;
  info.Interface = basic_.Interface;
  info.RoutingMark = basic_.RoutingMark;
  info.ProviderName = basic_.ProviderName;
  info.DialerProxy = basic_.DialerProxy;
  return info;
}

boost::asio::awaitable<Result<ConnPtr>> Base::DialContext(Metadata&) { co_return ErrNotSupport; }

boost::asio::awaitable<Result<PacketConnPtr>> Base::ListenPacketContext(Metadata&) { co_return ErrNotSupport; }

// The id is drawn once per object, so parsing the same mapping again gives a new one. ProxyImpl
// adds its own fields to this object.
Result<boost::json::object> Base::MarshalJSON() const {
  boost::json::object o;
  o["type"] = ToString(type_);
  o["id"] = id_;
  return o;
}

}  // namespace vornik::outbound
