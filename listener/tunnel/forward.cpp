// Port forwards: everything arriving on a local address goes to one fixed
// target, over TCP or UDP, optionally through a named proxy.
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "component/dialer/listen.h"
#include "listener/tunnel/forward.h"
#include "listener/udp_pool.h"
#include "log/log.h"

namespace vornik::inbound {

namespace {

using udp = asio::ip::udp;

// A datagram from one client on its way into the tunnel. It shares ownership of the reply socket,
// so an answer may still be tried after the forward is gone; SendReply then finds the socket
// closed and returns an error.
class ForwardPacket final : public PooledPacket {
 public:
  std::shared_ptr<ReplySocket> out;
  udp::endpoint client_ep;

  SocketAddr InAddr() const override { return out->local; }
  // The client talks to the forward, not to the target: no header.
  Error WriteBackTo(std::span<const std::uint8_t> data, const SocketAddr&) override {
    return SendReply(*out, nullptr, 0, data, client_ep);
  }
};

// ReadLoop holds a shared_ptr to its own object, so once it runs, letting go of the last
// ForwardPtr does not end it: Close has to be called to stop the loop and free the port.
class UdpForward final : public Forward, public std::enable_shared_from_this<UdpForward> {
 public:
  UdpForward(std::string raw, udp::socket socket, SocksAddr target, TunnelPtr tunnel, Additions additions)
      : raw_(std::move(raw)),
        out_(std::make_shared<ReplySocket>(std::move(socket))),
        target_(target),
        tunnel_(std::move(tunnel)),
        additions_(std::move(additions)) {}
  ~UdpForward() override { Close(); }

  std::string Address() const override { return out_->local.String(); }
  void Close() override { out_->Close(); }

  asio::awaitable<void> ReadLoop() {
    auto self = shared_from_this();
    PooledBuffer buf = AcquireBuffer();
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await out_->AsyncReceive(asio::buffer(buf.get(), kUdpBufferSize), from,
                                                              asio::as_tuple(asio::use_awaitable));
      // Tested ahead of ec because a receive on a closed socket also reports an error, and the
      // continue below would then spin forever. After other errors buf is still in hand and is
      // received into again.
      if (out_->Closed()) co_return;
      if (ec) continue;
      auto packet = pool_.Acquire();
      packet->out = out_;
      packet->client_ep = from;
      packet->Fill(std::move(buf), 0, n, FromUdpEndpoint(from));
      // Fill took the old buffer along, so the next receive needs another one; the packet keeps
      // its payload while the loop goes on.
      buf = AcquireBuffer();
      // The metadata reads *packet, so it is built in its own statement before the packet is moved
      // away.
      Metadata m = NewPacket(target_, *packet, InboundType::TUNNEL, additions_);
      tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
    }
  }

 private:
  std::string raw_;
  std::shared_ptr<ReplySocket> out_;
  SocksAddr target_;
  TunnelPtr tunnel_;
  Additions additions_;
  PacketPool<ForwardPacket> pool_;
};

class TcpForward final : public Forward {
 public:
  explicit TcpForward(TcpListenerPtr l) : l_(std::move(l)) {}
  ~TcpForward() override { Close(); }
  std::string Address() const override { return l_->Address(); }
  void Close() override { l_->Close(); }

 private:
  TcpListenerPtr l_;
};

}  // namespace

// The target is parsed before anything is opened, so a bad one costs no socket. Any network other
// than "tcp" takes the UDP branch, which spawns the read loop on the runtime's executor.
Result<ForwardPtr> NewForward(std::string_view network, const std::string& address, const std::string& target,
                              const std::string& proxy, TunnelPtr tunnel, Additions additions) {
  auto to = SocksAddr::Parse(target);
  if (!to) return Errorf("invalid target address %s", target);
  if (!proxy.empty()) additions.insert(additions.begin(), WithSpecialProxy(proxy));
  if (network == "tcp") {
    auto shared = std::make_shared<const Additions>(std::move(additions));
    SocksAddr dst = *to;
    // Nothing of this lambda needs to outlive the call: the listener may go
    // before its connections.
    Serve serve = [dst, shared, tunnel](net::StreamPtr conn, AuthStorePtr) {
      Metadata m = NewSocket(dst, *conn, InboundType::TUNNEL, *shared);
      return WithTunnel(tunnel, tunnel->HandleTCPConn(std::move(conn), std::move(m)));
    };
    // Forwards are not subject to LAN admission.
    auto l = TcpListener::Listen(address, {.lan_check = false, .store = NilAuthStore()}, std::move(serve));
    if (!l) return l.error();
    return ForwardPtr(std::make_shared<TcpForward>(std::move(*l)));
  }
  auto host = ListenHost("udp", address);
  if (!host) return host.error();
  auto socket = dialer::ListenPacket(Runtime::Get().Executor(), "udp", *host, SocketAddr{});
  if (!socket) return socket.error();
  auto f = std::make_shared<UdpForward>(address, std::move(*socket), *to, std::move(tunnel), std::move(additions));
  asio::co_spawn(Runtime::Get().Executor(), [f]() { return f->ReadLoop(); }, asio::detached);
  return ForwardPtr(f);
}

}  // namespace vornik::inbound

namespace vornik {

namespace {

struct Forwards {
  std::mutex mu;
  std::map<std::string, inbound::ForwardPtr> tcp;  // "address/target/proxy"
  std::map<std::string, inbound::ForwardPtr> udp;
};
// Allocated once and not destroyed, so code still running at process exit can use the maps.
Forwards& Registry() {
  static auto* r = new Forwards();
  return *r;
}

struct Element {
  std::string network, address, target, proxy;
  std::string Key() const { return address + "/" + target + "/" + proxy; }
  bool operator==(const Element&) const = default;
};

// Keeps the first of equal elements, in order. Without it, an entry listed twice would be started
// twice, the second time on an address already taken.
std::vector<Element> Unique(std::vector<Element> in) {
  std::vector<Element> out;
  for (auto& e : in) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<Element> Minus(const std::vector<Element>& a, const std::vector<Element>& b) {
  std::vector<Element> out;
  for (const auto& e : a) {
    if (std::find(b.begin(), b.end(), e) == b.end()) out.push_back(e);
  }
  return out;
}

// Undoes Element::Key by cutting at the first two slashes: ":53/h:53/P" has them at 3 and 8,
// giving address ":53", target "h:53" (four characters from 4) and proxy "P". The proxy may
// contain slashes itself; address and target must not.
Element FromKey(std::string network, const std::string& key) {
  Element e{std::move(network), {}, {}, {}};
  auto a = key.find('/');
  auto b = key.find('/', a + 1);
  e.address = key.substr(0, a);
  e.target = key.substr(a + 1, b - a - 1);
  e.proxy = key.substr(b + 1);
  return e;
}

}  // namespace

// Acts only on the difference between running and wanted, so forwards in both lists keep their
// sockets. The lock is held throughout, so two calls cannot interleave.
void PatchTunnel(const std::vector<TunnelEntry>& entries, TunnelPtr tunnel) {
  Forwards& r = Registry();
  std::lock_guard lock(r.mu);
  std::vector<Element> running;
  for (const auto& [key, f] : r.tcp) running.push_back(FromKey("tcp", key));
  for (const auto& [key, f] : r.udp) running.push_back(FromKey("udp", key));
  std::vector<Element> wanted;
  for (const auto& t : entries) {
    for (const auto& n : t.network) wanted.push_back({n, t.address, t.target, t.proxy});
  }
  running = Unique(std::move(running));
  wanted = Unique(std::move(wanted));
  // Closing comes before starting: an entry whose target or proxy changed counts as one to remove
  // and one to add, both on the same address, and the new one could not bind while the old one
  // still listens.
  for (const auto& e : Minus(running, wanted)) {
    auto& map = e.network == "tcp" ? r.tcp : r.udp;
    if (auto it = map.find(e.Key()); it != map.end()) {
      it->second->Close();
      map.erase(it);
    }
  }
  for (const auto& e : Minus(wanted, running)) {
    bool is_tcp = e.network == "tcp";
    auto f = inbound::NewForward(is_tcp ? "tcp" : "udp", e.address, e.target, e.proxy, tunnel, {});
    if (!f) {
      // A forward that fails to start is not recorded, so the others still start and the next
      // PatchTunnel with the same entries tries it again.
      log::Errorln("Start tunnel %s error: %s", e.target, f.error().Message());
      continue;
    }
    (is_tcp ? r.tcp : r.udp)[e.Key()] = *f;
    log::Infoln(is_tcp ? "Tunnel(tcp/%s) proxy %s listening at: %s" : "Tunnel(udp/%s) proxy %s listening at: %s",
                e.target, e.proxy, (*f)->Address());
  }
}

std::vector<std::string> RunningTunnels() {
  Forwards& r = Registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [key, f] : r.tcp) out.push_back("tcp/" + key);
  for (const auto& [key, f] : r.udp) out.push_back("udp/" + key);
  return out;
}

}  // namespace vornik
