#include "adapter/outbound/trojan.h"

#include <utility>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/server.h"
#include "adapter/outbound/socks5_client.h"
#include "adapter/outbound/vmess.h"
#include "transport/trojan/trojan.h"

namespace vornik::outbound {

namespace asio = boost::asio;

namespace {

// Every datagram carries its own address.
class TrojanFraming final : public PacketFraming {
 public:
  asio::awaitable<PacketConn::ReadResult> Read(net::Stream& s, asio::mutable_buffer into) override {
    return trojan::ReadPacket(s, into);
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> Write(net::Stream& s, asio::const_buffer data,
                                                                  SocketAddr to) override {
    to_.ip = to.ip;
    to_.port = to.port;
    return trojan::WritePacket(s, data, to_);
  }

 private:
  trojan::Target to_;
};

class Trojan final : public Base {
 public:
  Trojan(BaseOption base, std::string key, Carrier carrier)
      : Base(std::move(base)), key_(std::move(key)), carrier_(std::move(carrier)) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Dial(md));
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Listen(md));
  }

 private:
  asio::awaitable<Result<net::StreamPtr>> Open(const Metadata& md, trojan::Command command) {
    auto carrier = co_await DialCarrier(Dialer(), Addr(), carrier_);
    if (!carrier) co_return carrier.error();
    if (co_await socks5::Cancelled()) {
      (*carrier)->Close();
      co_return Aborted();
    }
    co_return co_await trojan::Client(std::move(carrier).value(), key_, command, TargetOf<trojan::Target>(md));
  }

  asio::awaitable<Result<ConnPtr>> Dial(Metadata& md) {
    if (!md.Valid()) co_return Errorf("trojan: no destination address");
    auto stream = co_await Open(md, trojan::Command::TCP);
    if (!stream) co_return stream.error();
    co_return NewConn(std::move(stream).value(), md.RemoteAddress(), /*need_handshake=*/true);
  }

  asio::awaitable<Result<PacketConnPtr>> Listen(Metadata& md) {
    if (!SupportUDP()) co_return Errorf("trojan %s: udp is not enabled: %w", Name(), ErrNotSupport);
    if (!md.Valid()) co_return Errorf("trojan: no destination address");
    auto stream = co_await Open(md, trojan::Command::UDP);
    if (!stream) co_return stream.error();
    co_return NewStreamPacketConn(std::move(stream).value(), std::make_unique<TrojanFraming>(), Prefer(),
                                  md.RemoteAddress());
  }

  std::string key_;
  Carrier carrier_;
};

}  // namespace

Result<ProxyAdapterPtr> NewTrojan(TrojanOption option) {
  std::vector<std::string> alpn = option.ALPN;
  if (alpn.empty()) alpn = {"h2", "http/1.1"};
  std::string pending = PendingTLSOption(option.ECHOpts, option.ShadowTLSOpts, option.ClientFingerprint);
  if (YAML::Node ss = option.SSOpts; pending.empty() && ss.IsMap() && ss["enabled"].IsScalar() &&
                                     ss["enabled"].Scalar() == "true")
    pending = "ss-opts";
  auto carrier = MakeCarrier(CarrierOptions{
      .kind = "trojan",
      .server = option.Server,
      .network = option.Network,
      .tls = true,
      .server_name = option.SNI,
      .alpn = std::move(alpn),
      .cert = &option.Cert,
      .ws = &option.WSOpts,
      .reality = option.RealityOpts.has_value(),
      .proxy = option.Name,
      .pending = std::move(pending),
  });
  if (!carrier) return carrier.error();
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Trojan, option.UDP, false,
                  std::move(option.Basic)};
  return ProxyAdapterPtr(
      std::make_shared<Trojan>(std::move(base), trojan::Key(option.Password), std::move(carrier).value()));
}

}  // namespace vornik::outbound
