// Inbound listeners: the local proxy ports (HTTP, SOCKS, mixed, redir,
// TProxy), named listeners and port forwards, the LAN admission rules they
// obey, and the inner entry through which the kernel routes its own
// connections. Everything accepted here goes to a Tunnel with a Metadata.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace YAML {
class Node;
}

namespace vornik {

using TunnelPtr = std::shared_ptr<Tunnel>;

// ---- LAN settings ---------------------------------------------------------------------

struct LanSettings {
  bool allow_lan = false;
  std::string bind_address = "*";
  std::vector<IpPrefix> lan_allowed_ips = {*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")};
  std::vector<IpPrefix> lan_disallowed_ips;
  std::vector<IpPrefix> skip_auth_prefixes;
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
};

// Read at listen and accept time, so prefix changes apply to the next client.
LanSettings CurrentLanSettings();
void SetAllowLan(bool on);
void SetBindAddress(std::string address);
void SetLanAllowedIPs(std::vector<IpPrefix> prefixes);
void SetLanDisallowedIPs(std::vector<IpPrefix> prefixes);
void SetSkipAuthPrefixes(std::vector<IpPrefix> prefixes);
void SetInboundTfo(bool on);
void SetInboundMPTCP(bool on);

// Admitted only when inside an allowed prefix and outside every disallowed
// one; IPv4-mapped clients count as IPv4.
bool IsLanAllowed(const SocketAddr& client);
bool IsSkipAuth(const SocketAddr& client);
// "127.0.0.1:port" without allow-lan, ":port" with bind-address "*", else
// "bind-address:port".
std::string ListenAddress(int port);

// ---- authentication -------------------------------------------------------------------

struct AuthUser {
  std::string username;
  std::string password;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(std::string_view user, std::string_view password) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// nullptr for an empty list.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);
// Accepts everything and lists nobody.
AuthenticatorPtr AlwaysValid();

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator);
// The store of the single-port listeners (the profile's "authentication").
const AuthStorePtr& DefaultAuthStore();
// Always none; setting is ignored.
const AuthStorePtr& NilAuthStore();

// ---- additions and SOCKS-form addresses -----------------------------------------------

using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;
Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
Addition WithDstAddr(SocketAddr addr);
Addition WithSrcAddr(SocketAddr addr);
Addition WithInAddr(SocketAddr addr);
void Apply(const Additions& additions, Metadata& metadata);

// A destination as SOCKS5 writes it: type byte (1, 3, 4), address, big-endian
// port. A fixed-size value, so per-datagram parsing never allocates.
class SocksAddr {
 public:
  static constexpr std::size_t kMaxLen = 1 + 1 + 255 + 2;

  SocksAddr() = default;
  // "host:port": an IP literal becomes type 1 or 4, anything else type 3.
  static Result<SocksAddr> Parse(std::string_view hostport);
  static SocksAddr FromSocketAddr(const SocketAddr& addr);
  // The address at the start of wire bytes; nullopt when short, of an
  // unknown type or naming something no host name may be. Size() is then the number of bytes it took.
  static std::optional<SocksAddr> Read(std::span<const std::uint8_t> wire);

  bool Empty() const { return len_ == 0; }
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  std::size_t Size() const { return len_; }
  vornik::AddrType Type() const { return static_cast<vornik::AddrType>(bytes_[0]); }
  std::uint16_t Port() const;
  std::string_view Domain() const;  // type 3 only
  IpAddr Ip() const;                // types 1 and 4; IPv4-mapped unmapped
  std::string String() const;       // "host:port", IPv6 bracketed
  // Destination of metadata: Host without a trailing "." or DstIP, and port.
  void ApplyTo(Metadata& metadata) const;

 private:
  std::array<std::uint8_t, kMaxLen> bytes_{};
  std::uint16_t len_ = 0;
};

// ---- metadata builders ----------------------------------------------------------------

Metadata NewSocket(const SocksAddr& target, const net::Stream& conn, InboundType type, const Additions& additions);
// conn only supplies addresses; the stream handed on is the tunnel end of a pipe.
Metadata NewHTTP(const SocksAddr& target, const net::Stream& conn, const Additions& additions);
Metadata NewPacket(const SocksAddr& target, const UDPPacket& packet, InboundType type, const Additions& additions);

// ---- single-port listeners ------------------------------------------------------------

// Each brings its slot in line with the port and the LAN settings: an
// unchanged listen address keeps the running listener and its connections,
// port 0 stops it. Outcomes go to the log.
void ReCreateHTTP(int port, TunnelPtr tunnel);
void ReCreateSocks(int port, TunnelPtr tunnel);
void ReCreateMixed(int port, TunnelPtr tunnel);
void ReCreateRedir(int port, TunnelPtr tunnel);
void ReCreateTProxy(int port, TunnelPtr tunnel);
// Servers of protocols this build does not carry: an empty text empties the
// slot, anything else is logged as a start error.
void ReCreateShadowSocks(const std::string& config, TunnelPtr tunnel);
void ReCreateVmess(const std::string& config, TunnelPtr tunnel);
struct TuicServer {
  bool enable = false;
  std::string text;  // the settings' text form, compared between calls
};
void ReCreateTuic(const TuicServer& settings, TunnelPtr tunnel);

struct Ports {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  std::string ss_config;
  std::string vmess_config;
};
Ports GetPorts();

// Re-creates every kind with port 0 and forgets named listeners and forwards.
void StopAll();

// ---- named listeners ------------------------------------------------------------------

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual const std::string& Name() const = 0;
  virtual bool Equal(const InboundConfig& other) const = 0;
};

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual const std::string& Name() const = 0;
  virtual const InboundConfig& Config() const = 0;
  // The listening addresses, "ip:port" joined with ",".
  virtual std::string Address() const = 0;
  virtual std::string RawAddress() const = 0;
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual void Close() = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// One entry of the "listeners" section: "missing type", "unsupport proxy type:
// %s", or the decoder's failure.
Result<InboundListenerPtr> ParseListener(const YAML::Node& options);
// Keeps running listeners whose config is equal, replaces the others, and
// with drop_missing closes those not named.
void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& listeners, TunnelPtr tunnel,
                           bool drop_missing);
std::vector<InboundListenerPtr> NamedListeners();

// ---- port forwards ("tunnels") --------------------------------------------------------

struct TunnelEntry {
  std::vector<std::string> network;  // "tcp", "udp"
  std::string address;
  std::string target;
  std::string proxy;
};
void PatchTunnel(const std::vector<TunnelEntry>& entries, TunnelPtr tunnel);
// Running forwards as "network/address/target/proxy", for inspection.
std::vector<std::string> RunningTunnels();

// ---- the kernel's own connections -----------------------------------------------------

// The near end of a pipe whose far end goes through the tunnel as an Inner
// connection to address ("host:port"), via proxy when it is not empty.
Result<net::StreamPtr> HandleTcp(TunnelPtr tunnel, std::string_view address, std::string_view proxy);

// Datagrams through the tunnel as Inner packets. Replies queue up to 128 and
// are dropped beyond, so the tunnel never waits for the kernel's reader.
class InnerPacketConn {
 public:
  virtual ~InnerPacketConn() = default;
  // A reply into buffer: its length and source; a reply longer than the
  // buffer is cut and reported as "short buffer" alongside.
  struct Read {
    std::size_t n = 0;
    SocksAddr from;
    Error err;
  };
  virtual boost::asio::awaitable<Read> ReadFrom(std::span<std::uint8_t> buffer) = 0;
  virtual Error WriteTo(std::span<const std::uint8_t> payload, std::string_view to) = 0;
  virtual void SetReadDeadline(net::Deadline deadline) = 0;
  virtual std::string LocalAddr() const = 0;  // "inner-udp-N"
  virtual void Close() = 0;
};
using InnerPacketConnPtr = std::shared_ptr<InnerPacketConn>;
Result<std::pair<InnerPacketConnPtr, SocksAddr>> HandleUdp(TunnelPtr tunnel, std::string_view network,
                                                           std::string_view address, std::string_view proxy);

}  // namespace vornik
