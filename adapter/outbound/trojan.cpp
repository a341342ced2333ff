/*
 * Builds the Trojan outbound from its options and supplies the two parts the carrier proxy works
 * with. NewTrojan checks the options, makes the carrier and pairs it with a TrojanProtocol holding
 * the derived key. Open turns a carrier stream into a Trojan stream, through a Shadowsocks layer
 * when one is set, and Framing gives a new TrojanFraming for datagrams.
 */
#include "adapter/outbound/trojan.h"

#include <cctype>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/carrier.h"
#include "transport/shadowsocks/shadowsocks.h"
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
    // The target is a member because Write is no coroutine: the awaitable it returns starts only
    // when awaited, after a local would be gone. Each call overwrites it, so writes on one framing
    // must not overlap.
    to_.ip = to.ip;
    to_.port = to.port;
    return trojan::WritePacket(s, data, to_);
  }

 private:
  trojan::Target to_;
};

class TrojanProtocol final : public CarrierProtocol {
 public:
  TrojanProtocol(std::string key, shadowsocks::MethodPtr ss) : key_(std::move(key)), ss_(std::move(ss)) {}
  std::string_view Kind() const override { return "trojan"; }
  asio::awaitable<Result<net::StreamPtr>> Open(net::StreamPtr carrier, bool udp, const Metadata& md) const override {
    // `ss-opts`: trojan-go's AEAD Shadowsocks layer between the carrier and
    // the Trojan request; it names no destination of its own.
    if (ss_) carrier = shadowsocks::NewClientStream(std::move(carrier), ss_, shadowsocks::Socksaddr{});
    co_return co_await trojan::Client(std::move(carrier), key_, udp ? trojan::Command::UDP : trojan::Command::TCP,
                                      TargetOf<trojan::Target>(md));
  }
  std::unique_ptr<PacketFraming> Framing(const Metadata&) const override { return std::make_unique<TrojanFraming>(); }

 private:
  std::string key_;
  // Null when ss-opts is off, which Open tests before wrapping the carrier.
  shadowsocks::MethodPtr ss_;
};

// `ss-opts` {enabled, method, password}; nothing when not enabled.
Result<shadowsocks::MethodPtr> SsOptsMethod(const YAML::Node& ss) {
  auto text = [&](const char* key) { return ss[key].IsScalar() ? ss[key].Scalar() : std::string(); };
  // Only the exact text true turns the layer on, and the map test comes first because text()
  // indexes the node. The null method returned here is a success, not an error.
  if (!ss.IsMap() || text("enabled") != "true") return shadowsocks::MethodPtr();
  std::string method = text("method");
  if (method.empty()) method = "AES-128-GCM";
  // Names are matched in lower case, so AES-256-GCM passes as aes-256-gcm. The cast to unsigned
  // char is needed because tolower is undefined for negative values.
  for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (method != "aes-128-gcm" && method != "aes-256-gcm" && method != "chacha20-ietf-poly1305")
    return Errorf("ss-opts: unsupported method: %s", method);
  return shadowsocks::Method::New(method, text("password"));
}

}  // namespace

Result<ProxyAdapterPtr> NewTrojan(TrojanOption option) {
  std::vector<std::string> alpn = option.ALPN;
  if (alpn.empty()) alpn = {"h2", "http/1.1"};
  std::string pending = PendingTLSOption(option.ECHOpts, option.ShadowTLSOpts, option.ClientFingerprint);
  auto ss = SsOptsMethod(option.SSOpts);
  if (!ss) return Errorf("trojan %s initialize error: %w", option.Name, ss.error());
  // The pointers refer to option, which ends with this call, so nothing may keep them beyond it.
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
                         std::make_unique<TrojanProtocol>(trojan::Key(option.Password), std::move(ss).value()));
}

}  // namespace vornik::outbound
