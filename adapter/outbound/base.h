// What every outbound adapter shares: its name and server address, the common
// dialing options read from each proxy mapping, and the choice of dialer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/structure/structure.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"

namespace vornik::outbound {

// Dialing options of every proxy mapping.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;

  // Set by the parser before decoding; no mapping key reaches them.
  dialer::NetDialerPtr DialerForAPI;
  std::shared_ptr<const ProxyLookup> Tunnel;
  std::string ProviderName;

  static constexpr auto Fields() {
    using structure::Field;
    return std::tuple{
        Field("tfo,omitempty", &BasicOption::TFO),
        Field("mptcp,omitempty", &BasicOption::MPTCP),
        Field("interface-name,omitempty", &BasicOption::Interface),
        Field("routing-mark,omitempty", &BasicOption::RoutingMark),
        Field("ip-version,omitempty", &BasicOption::IPVersion),
        Field("dialer-proxy,omitempty", &BasicOption::DialerProxy),
    };
  }
};

struct BaseOption {
  std::string Name;
  std::string Addr;  // "server:port"
  AdapterType Type = AdapterType::Direct;
  bool UDP = false;
  bool XUDP = false;
  BasicOption Basic;
};

// "server:port", the server bracketed when it holds a colon.
std::string ServerAddr(std::string_view server, int port);

class Base : public ProxyAdapter {
 public:
  explicit Base(BaseOption option);

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  const std::string& Addr() const override { return addr_; }
  bool SupportUDP() const override { return udp_; }
  vornik::ProxyInfo ProxyInfo() const override;
  boost::asio::awaitable<Result<ConnPtr>> DialContext(Metadata& metadata) override;
  boost::asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& metadata) override;
  // {"type": ..., "id": ...}
  Result<boost::json::object> MarshalJSON() const override;

  const std::string& Id() const { return id_; }
  DNSPrefer Prefer() const { return prefer_; }

 protected:
  // The dialer for this adapter's own connections: the API dialer, a dialer
  // through the `dialer-proxy`, or the kernel's dialer with this adapter's
  // dialing options.
  const dialer::NetDialerPtr& Dialer() const { return dialer_; }
  // The kernel dialer's options for this adapter (interface, mark, family,
  // Fast Open, MPTCP).
  std::vector<dialer::Option> DialOptions() const;
  const BasicOption& Basic() const { return basic_; }

 private:
  std::string name_;
  std::string addr_;
  AdapterType type_;
  bool udp_;
  bool xudp_;
  BasicOption basic_;
  DNSPrefer prefer_;
  std::string id_;
  dialer::NetDialerPtr dialer_;
};

// Opens connections through another proxy or group, looked up by name at
// every dial, so proxies can be chained.
dialer::NetDialerPtr NewProxyDialer(std::shared_ptr<const ProxyLookup> tunnel, std::string proxy_name);

}  // namespace vornik::outbound
