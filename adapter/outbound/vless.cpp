/*
 * Builds the VLESS outbound from its options and supplies the protocol and datagram framing for
 * the carrier proxy. NewVless gathers unsupported settings as pending text, parses the user ID,
 * makes the carrier and hands it on with a VlessProtocol. The destination is named once, when Open
 * starts the stream, so VlessFraming has to remember it and report it as the source of each reply.
 */
#include "adapter/outbound/vless.h"

#include <utility>

#include "adapter/outbound/carrier.h"
#include "transport/vless/vless.h"
#include "transport/vmess/vmess.h"

namespace vornik::outbound {

namespace asio = boost::asio;

namespace {

// One destination per stream; replies come from the destination the header named.
class VlessFraming final : public PacketFraming {
 public:
  explicit VlessFraming(SocketAddr destination) : destination_(destination) {}
  asio::awaitable<PacketConn::ReadResult> Read(net::Stream& s, asio::mutable_buffer into) override {
    auto [ec, n] = co_await vless::ReadPacket(s, into);
    // destination_ is read after the await, so an address learned by a Write in the meantime is
    // the one reported.
    co_return PacketConn::ReadResult{ec, n, destination_};
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> Write(net::Stream& s, asio::const_buffer data,
                                                                  SocketAddr to) override {
    // Set only while invalid: later writes leave it alone, and to isn't passed on with the packet.
    if (!destination_.Valid()) destination_ = to;  // a destination the header named by its host
    return vless::WritePacket(s, data);
  }

 private:
  SocketAddr destination_;
};

class VlessProtocol final : public CarrierProtocol {
 public:
  VlessProtocol(vless::UserID id, bool packet_udp) : id_(id), packet_udp_(packet_udp) {}
  std::string_view Kind() const override { return "vless"; }
  asio::awaitable<Result<net::StreamPtr>> Open(net::StreamPtr carrier, bool udp, const Metadata& md) const override {
    co_return co_await vless::Client(std::move(carrier), id_, udp ? vless::Command::UDP : vless::Command::TCP,
                                     TargetOf<vless::Target>(md));
  }
  std::unique_ptr<PacketFraming> Framing(const Metadata& md) const override {
    return std::make_unique<VlessFraming>(md.AddrPort());
  }
  // Packets carry no address, so a second destination needs a stream of its own.
  bool OneDestinationPerStream() const override { return true; }
  std::string UdpPending() const override {
    return packet_udp_ ? "packet-addr and xudp are not supported yet" : std::string();
  }

 private:
  vless::UserID id_;
  bool packet_udp_;
};

}  // namespace

Result<ProxyAdapterPtr> NewVless(VlessOption option) {
  // Loaded all the same, so the rest of the profile runs; dials fail.
  std::string pending;
  // The first match wins: with both a flow and an encryption set, only the flow is named. TLS
  // options are looked at just when TLS is on, and an encryption of none leaves nothing pending.
  if (!option.Flow.empty()) pending = "flow " + option.Flow;
  else if (!option.Encryption.empty() && option.Encryption != "none") pending = "encryption " + option.Encryption;
  else if (option.TLS) pending = PendingTLSOption(option.ECHOpts, option.ShadowTLSOpts, option.ClientFingerprint);
  auto id = vmess::ParseUserID(option.UUID);
  if (!id) return id.error();
  // `ws-headers` is the older spelling of ws-opts' headers.
  for (const auto& [name, value] : option.WSHeaders) option.WSOpts.Headers.emplace(name, value);
  // The ws-headers merge has to come first, as ws points at option.WSOpts. These pointers are good
  // only until this call returns.
  auto carrier = MakeCarrier(CarrierOptions{
      .kind = "vless",
      .server = option.Server,
      .network = option.Network,
      .tls = option.TLS,
      .server_name = option.ServerName,
      .alpn = option.ALPN,
      .cert = &option.Cert,
      .ws = &option.WSOpts,
      .h2 = &option.HTTP2Opts,
      .grpc = &option.GrpcOpts,
      .http = &option.HTTPOpts,
      .reality = option.RealityOpts.has_value(),
      .proxy = option.Name,
      .pending = std::move(pending),
  });
  if (!carrier) return carrier.error();
  bool xudp = option.XUDP || option.PacketEncoding == "xudp";
  // Wider than xudp: an encoding of packetaddr sets packet_udp alone, while xudp sets both. The
  // base options receive only xudp.
  bool packet_udp = xudp || option.PacketAddr || option.PacketEncoding == "packetaddr";
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Vless, option.UDP, xudp,
                  std::move(option.Basic)};
  return NewCarrierProxy(std::move(base), std::move(carrier).value(), std::make_unique<VlessProtocol>(*id, packet_udp));
}

}  // namespace vornik::outbound
