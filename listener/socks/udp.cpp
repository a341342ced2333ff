// The SOCKS5 UDP relay. Datagrams are read into pooled buffers and handed on
// as pooled packet objects, so a steady flow allocates nothing per datagram
// on the relay's side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "component/dialer/listen.h"
#include "listener/inbound.h"
#include "listener/udp_pool.h"

namespace vornik::inbound {

namespace {

using udp = asio::ip::udp;

// Carries one datagram together with its way back: the socket it came in on and the client that
// sent it. ReadLoop sets out and client_ep before the packet leaves, because InAddr and
// WriteBackTo use them without a check.
class RelayPacket final : public PooledPacket {
 public:
  std::shared_ptr<ReplySocket> out;

  SocketAddr InAddr() const override { return out->local; }
  Error WriteBackTo(std::span<const std::uint8_t> data, const SocketAddr& from) override {
    SocksAddr addr = SocksAddr::FromSocketAddr(from);
    if (addr.Empty()) return Error::New("address is invalid");
    // Sized for the longest address, so the header needs no heap. The leading zeros are RSV and
    // FRAG; from goes into the header as the apparent source, while client_ep decides where the
    // datagram is sent.
    std::array<std::uint8_t, 3 + SocksAddr::kMaxLen> header{0, 0, 0};
    std::copy(addr.Bytes().begin(), addr.Bytes().end(), header.begin() + 3);
    return SendReply(*out, header.data(), 3 + addr.Size(), data, client_ep);
  }

  udp::endpoint client_ep;
};

class SocksRelay final : public SocksUdpListener, public std::enable_shared_from_this<SocksRelay> {
 public:
  SocksRelay(std::string raw, udp::socket socket, TunnelPtr tunnel, Additions additions, UdpConfig config)
      : raw_(std::move(raw)),
        tunnel_(std::move(tunnel)),
        additions_(std::move(additions)),
        config_(std::move(config)) {
    out_ = std::make_shared<ReplySocket>(std::move(socket));
  }
  ~SocksRelay() override { Close(); }

  const std::string& RawAddress() const override { return raw_; }
  SocketAddr LocalAddr() const override { return out_->local; }
  void Close() override { out_->Close(); }

  asio::awaitable<void> ReadLoop();

 private:
  bool Admit(const SocketAddr& sender, std::string& user) const;

  std::string raw_;
  TunnelPtr tunnel_;
  Additions additions_;
  UdpConfig config_;
  std::shared_ptr<ReplySocket> out_;
  PacketPool<RelayPacket> pool_;
};

// Without an association list, a sender that passes the LAN check is let in and user stays empty.
// With a list and an authenticator, it needs an association from the same IP, whatever its port,
// or an exemption from IsSkipAuth. A found user is reported even when no login is demanded.
bool SocksRelay::Admit(const SocketAddr& sender, std::string& user) const {
  if (config_.lan_check && !IsLanAllowed(sender)) return false;
  if (!config_.associations) return true;
  // With users, only clients that keep an authenticated association open.
  auto found = config_.associations->Find(sender.ip);
  if (found) user = std::move(*found);
  if (!config_.store || !config_.store->Authenticator()) return true;
  return found.has_value() || IsSkipAuth(sender);
}

asio::awaitable<void> SocksRelay::ReadLoop() {
  auto self = shared_from_this();
  PooledBuffer buf = AcquireBuffer();
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await out_->AsyncReceive(asio::buffer(buf.get(), kUdpBufferSize), from,
                                                            asio::as_tuple(asio::use_awaitable));
    // Tested before ec, because closing ends a pending receive with an error and the continue
    // below would then loop on a closed socket.
    if (out_->Closed()) co_return;
    if (ec) continue;  // ICMP errors of earlier replies and the like
    std::span<const std::uint8_t> datagram(buf.get(), n);
    // RSV(2) FRAG(1) ADDR; shorter, reserved bits, fragments or bad
    // addresses are dropped without a word.
    if (n < 5 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0) continue;
    auto target = SocksAddr::Read(datagram.subspan(3));
    if (!target) continue;
    SocketAddr sender = FromUdpEndpoint(from);
    std::string user;
    if (!Admit(sender, user)) continue;
    // An IPv4 target takes 7 bytes (type, address, port), so head is 10 and a 60-byte datagram
    // leaves 50 bytes of payload.
    std::size_t head = 3 + target->Size();
    auto packet = pool_.Acquire();
    packet->out = out_;
    packet->client_ep = from;
    // This gives buf away, so a new one must be in place before the next receive. Datagrams
    // dropped earlier in the loop leave buf here to be reused.
    packet->Fill(std::move(buf), head, n - head, sender);
    buf = AcquireBuffer();
    Metadata m = NewPacket(*target, *packet, InboundType::SOCKS5, additions_);
    if (!user.empty()) m.InUser = std::move(user);
    tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
  }
}

}  // namespace

Result<SocksUdpListenerPtr> SocksUdpListener::Listen(const std::string& address, TunnelPtr tunnel,
                                                     Additions additions, UdpConfig config) {
  std::vector<dialer::Option> options;
  if (config.routing_mark != 0) options.push_back(dialer::WithRoutingMark(config.routing_mark));
  auto host = ListenHost("udp", address);
  if (!host) return host.error();
  auto socket = dialer::ListenPacket(Runtime::Get().Executor(), "udp", *host, SocketAddr{}, options);
  if (!socket) return socket.error();
  auto relay = std::make_shared<SocksRelay>(address, std::move(*socket), std::move(tunnel), std::move(additions),
                                       std::move(config));
  // The lambda holds the relay until ReadLoop takes its own reference, which lasts until the loop
  // ends. Dropping the returned pointer therefore does not stop the relay; Close does.
  asio::co_spawn(Runtime::Get().Executor(), [relay]() { return relay->ReadLoop(); }, asio::detached);
  return SocksUdpListenerPtr(relay);
}

}  // namespace vornik::inbound
