#include "adapter/outbound/vmess.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/server.h"
#include "adapter/outbound/socks5_client.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "transport/vmess/vmess.h"

namespace vornik::outbound {

namespace asio = boost::asio;

// ---- carrier ---------------------------------------------------------------------------

std::string PendingTLSOption(const ECHOptions& ech, const YAML::Node& shadow_tls, const std::string& fingerprint) {
  if (ech.Enable) return "ech-opts";
  if (shadow_tls.IsMap()) return "shadow-tls-opts";
  if (!fingerprint.empty() && fingerprint != "none") return "client-fingerprint " + fingerprint;
  return {};
}

void LogPending(const std::string& proxy, const std::string& what) {
  log::Warnln("[Proxy] %s: %s is not supported yet, the proxy refuses to connect", proxy, what);
}

Result<Carrier> MakeCarrier(const CarrierOptions& o) {
  Carrier carrier;
  std::string network = o.network.empty() ? "tcp" : o.network;
  if (network != "tcp" && network != "ws") {
    carrier.unsupported = "network " + network;
  } else if (o.reality) {
    carrier.unsupported = "reality-opts";
  } else if (!o.pending.empty()) {
    carrier.unsupported = o.pending;
  }
  if (network == "ws") {
    ws::Config config;
    const WSOptions empty;
    const WSOptions& w = o.ws ? *o.ws : empty;
    if (w.V2rayHttpUpgrade) carrier.unsupported = "v2ray-http-upgrade";
    config.path = w.Path.empty() ? "/" : w.Path;
    config.max_early_data = w.MaxEarlyData > 0 ? static_cast<std::size_t>(w.MaxEarlyData) : 0;
    config.early_data_header_name = w.EarlyDataHeaderName;
    for (const auto& [name, value] : w.Headers) {
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return Errorf("%s: invalid ws header %q", o.kind, name);
      bool host = name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
                    return (a | 0x20) == b;
                  });
      if (host) {
        config.host = value;
      } else {
        config.headers.emplace_back(name, value);
      }
    }
    if (config.host.empty()) config.host = o.tls && !o.server_name.empty() ? o.server_name : o.server;
    carrier.ws = std::move(config);
  }
  if (o.tls) {
    ca::ClientOptions tls{.server_name = o.server_name.empty() ? o.server : o.server_name, .alpn = o.alpn};
    // The upgrade is HTTP/1.1; a server that picked h2 would not understand it.
    if (carrier.ws) tls.alpn = {"http/1.1"};
    if (o.cert) {
      tls.skip_cert_verify = o.cert->SkipCertVerify;
      tls.fingerprint = o.cert->Fingerprint;
      tls.verify_name = o.cert->NameCertVerify;
      tls.certificate = o.cert->Certificate;
      tls.private_key = o.cert->PrivateKey;
    }
    auto config = ca::GetTLSConfig(tls);
    if (!config) return Errorf("%s: %w", o.kind, config.error());
    carrier.tls = std::move(config).value();
  }
  if (!carrier.unsupported.empty()) LogPending(o.proxy, carrier.unsupported);
  return carrier;
}

asio::awaitable<Result<net::StreamPtr>> DialCarrier(const dialer::NetDialerPtr& dialer, const std::string& addr,
                                                    const Carrier& carrier) {
  if (!carrier.unsupported.empty()) co_return Errorf("%s is not supported yet: %w", carrier.unsupported, ErrNotSupport);
  auto dialed = co_await DialServer(dialer, addr, carrier.tls);
  if (!dialed || !carrier.ws) co_return dialed;
  if (co_await socks5::Cancelled()) {
    (*dialed)->Close();
    co_return Aborted();
  }
  auto upgraded = co_await ws::Client(std::move(dialed).value(), *carrier.ws);
  if (!upgraded) co_return Errorf("%s %w", addr, upgraded.error());
  co_return upgraded;
}

// ---- UDP on a stream -----------------------------------------------------------------

namespace {


class StreamPacketConn final : public PacketConn {
 public:
  StreamPacketConn(net::StreamPtr stream, std::unique_ptr<PacketFraming> framing, DNSPrefer prefer)
      : stream_(std::move(stream)), framing_(std::move(framing)), prefer_(prefer) {}
  ~StreamPacketConn() override { stream_->Close(); }

  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer into) override { return framing_->Read(*stream_, into); }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    return framing_->Write(*stream_, data, to);
  }
  asio::awaitable<Error> ResolveUDP(Metadata& md) override { return ResolveDestination(md, prefer_); }
  void Close() override { stream_->Close(); }
  SocketAddr LocalAddr() const override { return stream_->LocalAddr(); }
  void SetReadDeadline(net::Deadline d) override { stream_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { stream_->SetWriteDeadline(d); }

 private:
  net::StreamPtr stream_;
  std::unique_ptr<PacketFraming> framing_;
  DNSPrefer prefer_;
};

// One destination per stream, each chunk one datagram. Replies come from
// the destination: the address last written to.
class VmessFraming final : public PacketFraming {
 public:
  explicit VmessFraming(SocketAddr destination) : destination_(destination) {}
  asio::awaitable<PacketConn::ReadResult> Read(net::Stream& s, asio::mutable_buffer into) override {
    auto [ec, n] = co_await s.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    co_return PacketConn::ReadResult{ec, n, destination_};
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> Write(net::Stream& s, asio::const_buffer data,
                                                                  SocketAddr to) override {
    if (to.Valid()) destination_ = to;
    if (data.size() == 0) co_return std::tuple{net::error_code(), std::size_t{0}};
    auto [ec, n] = co_await s.async_write_some(data, asio::as_tuple(asio::use_awaitable));
    co_return std::tuple{ec, n};
  }

 private:
  SocketAddr destination_;
};

}  // namespace

PacketConnPtr NewStreamPacketConn(net::StreamPtr stream, std::unique_ptr<PacketFraming> framing, DNSPrefer prefer,
                                  std::string remote_destination) {
  auto conn = std::make_shared<StreamPacketConn>(std::move(stream), std::move(framing), prefer);
  conn->SetRemoteDestination(std::move(remote_destination));
  return conn;
}

// ---- vmess -----------------------------------------------------------------------------

namespace {

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, vmess::ClientOptions client, Carrier carrier, bool packet_udp)
      : Base(std::move(base)), client_(client), carrier_(std::move(carrier)), packet_udp_(packet_udp) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Dial(md));
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Listen(md));
  }

 private:
  asio::awaitable<Result<net::StreamPtr>> Open(const Metadata& md, vmess::Command command) {
    auto carrier = co_await DialCarrier(Dialer(), Addr(), carrier_);
    if (!carrier) co_return carrier.error();
    if (co_await socks5::Cancelled()) {
      (*carrier)->Close();
      co_return Aborted();
    }
    co_return co_await vmess::Client(std::move(carrier).value(), client_, command, TargetOf<vmess::Target>(md));
  }

  asio::awaitable<Result<ConnPtr>> Dial(Metadata& md) {
    if (!md.Valid()) co_return Errorf("vmess: no destination address");
    auto stream = co_await Open(md, vmess::Command::TCP);
    if (!stream) co_return stream.error();
    co_return NewConn(std::move(stream).value(), md.RemoteAddress(), /*need_handshake=*/true);
  }

  asio::awaitable<Result<PacketConnPtr>> Listen(Metadata& md) {
    if (!SupportUDP()) co_return Errorf("vmess %s: udp is not enabled: %w", Name(), ErrNotSupport);
    if (packet_udp_) co_return Errorf("vmess: packet-addr and xudp are not supported yet: %w", ErrNotSupport);
    if (!md.Valid()) co_return Errorf("vmess: no destination address");
    auto stream = co_await Open(md, vmess::Command::UDP);
    if (!stream) co_return stream.error();
    co_return NewStreamPacketConn(std::move(stream).value(), std::make_unique<VmessFraming>(md.AddrPort()), Prefer(),
                                  md.RemoteAddress());
  }

  vmess::ClientOptions client_;
  Carrier carrier_;
  bool packet_udp_;
};

}  // namespace

Result<ProxyAdapterPtr> NewVmess(VmessOption option) {
  auto id = vmess::ParseUserID(option.UUID);
  if (!id) return id.error();
  auto security = vmess::ParseSecurity(option.Cipher);
  if (!security) return security.error();
  auto carrier = MakeCarrier(CarrierOptions{
      .kind = "vmess",
      .server = option.Server,
      .network = option.Network,
      .tls = option.TLS,
      .server_name = option.ServerName,
      .alpn = option.ALPN,
      .cert = &option.Cert,
      .ws = &option.WSOpts,
      .reality = option.RealityOpts.has_value(),
      .proxy = option.Name,
      .pending = option.TLS ? PendingTLSOption(option.ECHOpts, option.ShadowTLSOpts, option.ClientFingerprint) : "",
  });
  if (!carrier) return carrier.error();
  bool xudp = option.XUDP || option.PacketEncoding == "xudp";
  bool packet_udp = xudp || option.PacketAddr || option.PacketEncoding == "packetaddr";
  vmess::ClientOptions client{.id = *id, .security = *security, .global_padding = option.GlobalPadding};
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Vmess, option.UDP, xudp,
                  std::move(option.Basic)};
  return ProxyAdapterPtr(
      std::make_shared<Vmess>(std::move(base), client, std::move(carrier).value(), packet_udp));
}

}  // namespace vornik::outbound
