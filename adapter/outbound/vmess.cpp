/*
 * Builds a VMess proxy from parsed options and supplies the protocol part that a generic carrier
 * proxy drives. NewVmess checks the user id and cipher, makes the carrier, then hands both base
 * data and protocol object to NewCarrierProxy. For each stream the protocol runs the VMess
 * handshake over an already opened carrier stream. UDP takes the same path with a different
 * command, and its framing maps single reads and writes to datagrams of one destination.
 */
#include "adapter/outbound/vmess.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/carrier.h"
#include "transport/vmess/vmess.h"

namespace vornik::outbound {

namespace asio = boost::asio;

namespace {

// One destination per stream, each chunk one datagram. Replies come from
// the destination the header named.
class VmessFraming final : public PacketFraming {
 public:
  explicit VmessFraming(SocketAddr destination) : destination_(destination) {}
  asio::awaitable<PacketConn::ReadResult> Read(net::Stream& s, asio::mutable_buffer into) override {
    auto [ec, n] = co_await s.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    co_return PacketConn::ReadResult{ec, n, destination_};
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> Write(net::Stream& s, asio::const_buffer data,
                                                                  SocketAddr to) override {
    // An address that is not valid leaves the field unset, so the next write tries again. Once set
    // it stays, and a later write to another address does not change where replies seem to come
    // from.
    if (!destination_.Valid()) destination_ = to;  // a destination the header named by its host
    if (data.size() == 0) co_return std::tuple{net::error_code(), std::size_t{0}};
    // Called once and not in a loop: the rest of a datagram sent by a second call would go out as
    // a chunk, and so a datagram, of its own.
    auto [ec, n] = co_await s.async_write_some(data, asio::as_tuple(asio::use_awaitable));
    co_return std::tuple{ec, n};
  }

 private:
  SocketAddr destination_;
};

class VmessProtocol final : public CarrierProtocol {
 public:
  VmessProtocol(vmess::ClientOptions client, bool packet_udp) : client_(client), packet_udp_(packet_udp) {}
  std::string_view Kind() const override { return "vmess"; }
  // Holds this object and md by reference, so both must live until the coroutine ends.
  asio::awaitable<Result<net::StreamPtr>> Open(net::StreamPtr carrier, bool udp, const Metadata& md) const override {
    // A coroutine of its own: the header's target must outlive the handshake.
    co_return co_await vmess::Client(std::move(carrier), client_, udp ? vmess::Command::UDP : vmess::Command::TCP,
                                     TargetOf<vmess::Target>(md));
  }
  // When md has no valid address yet, the framing starts without one and learns it from its first
  // write.
  std::unique_ptr<PacketFraming> Framing(const Metadata& md) const override {
    return std::make_unique<VmessFraming>(md.AddrPort());
  }
  bool OneDestinationPerStream() const override { return true; }
  // Asking for a packet encoding does not make NewVmess fail; the reason is reported here, for UDP
  // alone.
  std::string UdpPending() const override {
    return packet_udp_ ? "packet-addr and xudp are not supported yet" : std::string();
  }

 private:
  vmess::ClientOptions client_;
  bool packet_udp_;
};

}  // namespace

Result<ProxyAdapterPtr> NewVmess(VmessOption option) {
  auto id = vmess::ParseUserID(option.UUID);
  if (!id) return id.error();
  auto security = vmess::ParseSecurity(option.Cipher);
  if (!security) return security.error();
  // The pointers refer to this function's own option and are good only until it returns. The TLS
  // extras are checked for pending features only when TLS is on.
  auto carrier = MakeCarrier(CarrierOptions{
      .kind = "vmess",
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
      .pending = option.TLS ? PendingTLSOption(option.ECHOpts, option.ShadowTLSOpts, option.ClientFingerprint) : "",
  });
  if (!carrier) return carrier.error();
  // Either spelling turns the feature on. With PacketEncoding "xudp" both flags become true; with
  // "packetaddr" only packet_udp does, so the base option still says no xudp.
  bool xudp = option.XUDP || option.PacketEncoding == "xudp";
  bool packet_udp = xudp || option.PacketAddr || option.PacketEncoding == "packetaddr";
  vmess::ClientOptions client{.id = *id, .security = *security, .global_padding = option.GlobalPadding};
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Vmess, option.UDP, xudp,
                  std::move(option.Basic)};
  return NewCarrierProxy(std::move(base), std::move(carrier).value(),
                         std::make_unique<VmessProtocol>(client, packet_udp));
}

}  // namespace vornik::outbound
