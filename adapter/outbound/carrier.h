// What the v2ray-family outbounds (vmess, vless, trojan) share: the carrier
// to their server (TCP, TLS, WebSocket), UDP framed on one proxy stream, and
// the proxy itself, which differs between them only in its handshake and
// its datagram framing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapter/outbound/base.h"
#include "adapter/outbound/options.h"
#include "common/error.h"
#include "component/ca/ca.h"
#include "constant/adapters.h"
#include "transport/grpc/gun.h"
#include "transport/h2/h2.h"
#include "transport/httpheader/httpheader.h"
#include "transport/ws/ws.h"

namespace vornik::outbound {

// How a connection to the server is layered: TCP, TLS when set, then
// WebSocket, an HTTP/2 request (h2, grpc) or an HTTP header disguise when
// set. unsupported names a network or option that has no wire code yet:
// dials fail with it, parsing does not.
struct Carrier {
  std::optional<ca::ClientConfig> tls;
  std::optional<ws::Config> ws;
  bool http_upgrade = false;  // ws: v2ray's HTTP upgrade, no WebSocket frames
  std::optional<h2::Request> h2;  // one request per connection, its body the stream
  std::vector<std::string> h2_hosts;  // h2: the authority, one picked per connection
  bool gun = false;                   // h2: the request is a gRPC gun call
  std::optional<httpheader::Config> http;
  std::string unsupported;
};

struct CarrierOptions {
  std::string kind;     // "vmess", ...
  std::string server;
  std::string network;  // "", "tcp", "ws", "h2", "grpc" or "http"
  bool tls = false;
  std::string server_name;  // SNI; empty: the server
  std::vector<std::string> alpn;
  const CertOption* cert = nullptr;
  const WSOptions* ws = nullptr;
  const HTTP2Options* h2 = nullptr;
  const GrpcOptions* grpc = nullptr;
  const HTTPOptions* http = nullptr;
  bool reality = false;
  std::string proxy;    // the proxy's name, for the log
  std::string pending;  // an option of the proxy this build cannot honour yet
};
// A carrier with something unsupported is logged once here, at load.
Result<Carrier> MakeCarrier(const CarrierOptions& options);

// The first of the TLS options that this build cannot honour yet and that
// the proxy turns on, "" for none. A proxy asking for one must not go out
// without it.
std::string PendingTLSOption(const ECHOptions& ech, const YAML::Node& shadow_tls, const std::string& fingerprint);
// Says once, at load, that a proxy will refuse to dial and why.
void LogPending(const std::string& proxy, const std::string& what);

boost::asio::awaitable<Result<net::StreamPtr>> DialCarrier(const dialer::NetDialerPtr& dialer,
                                                           const std::string& addr, const Carrier& carrier);

// Datagrams on a stream to the proxy server, in the protocol's framing.
class PacketFraming {
 public:
  virtual ~PacketFraming() = default;
  virtual boost::asio::awaitable<PacketConn::ReadResult> Read(net::Stream& stream,
                                                              boost::asio::mutable_buffer into) = 0;
  virtual boost::asio::awaitable<std::tuple<net::error_code, std::size_t>> Write(net::Stream& stream,
                                                                                 boost::asio::const_buffer data,
                                                                                 SocketAddr to) = 0;
};
PacketConnPtr NewStreamPacketConn(net::StreamPtr stream, std::unique_ptr<PacketFraming> framing, DNSPrefer prefer,
                                  std::string remote_destination);

// Where a protocol header sends md: its host when it has one, else its IP.
template <class Target>
Target TargetOf(const Metadata& md) {
  Target t;
  if (!md.Host.empty()) {
    t.host = md.Host;
  } else {
    t.ip = md.DstIP.Unmap();
  }
  t.port = md.DstPort;
  return t;
}

// What one protocol does on a carrier that is up.
class CarrierProtocol {
 public:
  virtual ~CarrierProtocol() = default;
  // "vmess", "vless", "trojan": the start of its error texts.
  virtual std::string_view Kind() const = 0;
  // The request header for a TCP stream (udp false) or a UDP one to md's
  // destination; the stream that carries the payload afterwards.
  virtual boost::asio::awaitable<Result<net::StreamPtr>> Open(net::StreamPtr carrier, bool udp,
                                                              const Metadata& md) const = 0;
  virtual std::unique_ptr<PacketFraming> Framing(const Metadata& md) const = 0;
  // True when a UDP stream's header names its one destination (VMess,
  // VLESS): each destination then needs a stream of its own.
  virtual bool OneDestinationPerStream() const { return false; }
  // Set when this proxy's UDP needs wire code the build does not have yet.
  virtual std::string UdpPending() const { return {}; }
};

ProxyAdapterPtr NewCarrierProxy(BaseOption base, Carrier carrier, std::unique_ptr<const CarrierProtocol> protocol);

}  // namespace vornik::outbound
