#include "adapter/outbound/trojan.h"

#include <utility>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/carrier.h"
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

class TrojanProtocol final : public CarrierProtocol {
 public:
  explicit TrojanProtocol(std::string key) : key_(std::move(key)) {}
  std::string_view Kind() const override { return "trojan"; }
  asio::awaitable<Result<net::StreamPtr>> Open(net::StreamPtr carrier, bool udp, const Metadata& md) const override {
    co_return co_await trojan::Client(std::move(carrier), key_, udp ? trojan::Command::UDP : trojan::Command::TCP,
                                      TargetOf<trojan::Target>(md));
  }
  std::unique_ptr<PacketFraming> Framing(const Metadata&) const override { return std::make_unique<TrojanFraming>(); }

 private:
  std::string key_;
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
      .grpc = &option.GrpcOpts,
      .reality = option.RealityOpts.has_value(),
      .proxy = option.Name,
      .pending = std::move(pending),
  });
  if (!carrier) return carrier.error();
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Trojan, option.UDP, false,
                  std::move(option.Basic)};
  return NewCarrierProxy(std::move(base), std::move(carrier).value(),
                         std::make_unique<TrojanProtocol>(trojan::Key(option.Password)));
}

}  // namespace vornik::outbound
