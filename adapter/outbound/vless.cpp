#include "adapter/outbound/vless.h"

#include <utility>

#include "adapter/outbound/server.h"
#include "adapter/outbound/socks5_client.h"
#include "adapter/outbound/vmess.h"
#include "transport/vless/vless.h"

namespace vornik::outbound {

namespace asio = boost::asio;

namespace {

// One destination per stream; replies come from the address last written to.
class VlessFraming final : public PacketFraming {
 public:
  explicit VlessFraming(SocketAddr destination) : destination_(destination) {}
  asio::awaitable<PacketConn::ReadResult> Read(net::Stream& s, asio::mutable_buffer into) override {
    auto [ec, n] = co_await vless::ReadPacket(s, into);
    co_return PacketConn::ReadResult{ec, n, destination_};
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> Write(net::Stream& s, asio::const_buffer data,
                                                                  SocketAddr to) override {
    if (to.Valid()) destination_ = to;
    return vless::WritePacket(s, data);
  }

 private:
  SocketAddr destination_;
};

class Vless final : public Base {
 public:
  Vless(BaseOption base, vless::UserID id, Carrier carrier, bool packet_udp)
      : Base(std::move(base)), id_(id), carrier_(std::move(carrier)), packet_udp_(packet_udp) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Dial(md));
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Listen(md));
  }

 private:
  asio::awaitable<Result<net::StreamPtr>> Open(const Metadata& md, vless::Command command) {
    auto carrier = co_await DialCarrier(Dialer(), Addr(), carrier_);
    if (!carrier) co_return carrier.error();
    if (co_await socks5::Cancelled()) {
      (*carrier)->Close();
      co_return Aborted();
    }
    co_return co_await vless::Client(std::move(carrier).value(), id_, command, TargetOf<vless::Target>(md));
  }

  asio::awaitable<Result<ConnPtr>> Dial(Metadata& md) {
    if (!md.Valid()) co_return Errorf("vless: no destination address");
    auto stream = co_await Open(md, vless::Command::TCP);
    if (!stream) co_return stream.error();
    co_return NewConn(std::move(stream).value(), md.RemoteAddress(), /*need_handshake=*/true);
  }

  asio::awaitable<Result<PacketConnPtr>> Listen(Metadata& md) {
    if (!SupportUDP()) co_return Errorf("vless %s: udp is not enabled: %w", Name(), ErrNotSupport);
    if (packet_udp_) co_return Errorf("vless: packet-addr and xudp are not supported yet: %w", ErrNotSupport);
    if (!md.Valid()) co_return Errorf("vless: no destination address");
    auto stream = co_await Open(md, vless::Command::UDP);
    if (!stream) co_return stream.error();
    co_return NewStreamPacketConn(std::move(stream).value(), std::make_unique<VlessFraming>(md.AddrPort()), Prefer(),
                                  md.RemoteAddress());
  }

  vless::UserID id_;
  Carrier carrier_;
  bool packet_udp_;
};

}  // namespace

Result<ProxyAdapterPtr> NewVless(VlessOption option) {
  // Loaded all the same, so the rest of the profile runs; dials fail.
  std::string pending;
  if (!option.Flow.empty()) pending = "flow " + option.Flow;
  else if (!option.Encryption.empty() && option.Encryption != "none") pending = "encryption " + option.Encryption;
  else if (option.TLS) pending = PendingTLSOption(option.ECHOpts, option.ShadowTLSOpts, option.ClientFingerprint);
  auto id = vmess::ParseUserID(option.UUID);
  if (!id) return id.error();
  // `ws-headers` is the older spelling of ws-opts' headers.
  for (const auto& [name, value] : option.WSHeaders) option.WSOpts.Headers.emplace(name, value);
  auto carrier = MakeCarrier(CarrierOptions{
      .kind = "vless",
      .server = option.Server,
      .network = option.Network,
      .tls = option.TLS,
      .server_name = option.ServerName,
      .alpn = option.ALPN,
      .cert = &option.Cert,
      .ws = &option.WSOpts,
      .reality = option.RealityOpts.has_value(),
      .proxy = option.Name,
      .pending = std::move(pending),
  });
  if (!carrier) return carrier.error();
  bool xudp = option.XUDP || option.PacketEncoding == "xudp";
  bool packet_udp = xudp || option.PacketAddr || option.PacketEncoding == "packetaddr";
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Vless, option.UDP, xudp,
                  std::move(option.Basic)};
  return ProxyAdapterPtr(std::make_shared<Vless>(std::move(base), *id, std::move(carrier).value(), packet_udp));
}

}  // namespace vornik::outbound
