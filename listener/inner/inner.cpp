// The kernel's own connections through the tunnel (downloads, DNS through a
// proxy): typed Inner so they pass even while the tunnel is not running.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/pipe.h"
#include "common/runtime.h"
#include "listener/inbound.h"
#include "listener/inner/inner.h"
#include "listener/udp_pool.h"

namespace vornik {

namespace {

namespace asio = boost::asio;

// The protocol and the addresses are left open: HandleTcp and InnerConn::WriteTo fill them in for
// their own kind of traffic.
Metadata InnerMetadata(std::string_view proxy) {
  Metadata m;
  m.Type = InboundType::INNER;
  m.DNSMode = DNSMode::Normal;
  m.Process = "vornik";
  m.SpecialProxy = std::string(proxy);
  return m;
}

// Limit of unread replies per connection; each one holds a pooled buffer until it is read, so this
// also bounds the memory a slow reader can tie up.
constexpr std::size_t kReplyQueue = 128;

struct Reply {
  inbound::PooledBuffer buf;
  std::size_t len = 0;
  SocksAddr from;
};

// The reply side shared by the connection and the packets it sent, so the
// tunnel may answer after the connection is gone.
struct ReplyQueue {
  // Guards items and closed. wake has room for one signal, so several pushes may collapse into a
  // single wake-up; a reader must therefore look at items again after waking and not count
  // signals.
  std::mutex mu;
  std::deque<Reply> items;
  bool closed = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  explicit ReplyQueue(asio::any_io_executor ex) : wake(std::move(ex), 1) {}

  // Never waits: a full queue drops the reply.
  Error Push(std::span<const std::uint8_t> data, const SocketAddr& from) {
    if (data.size() > inbound::kUdpBufferSize) return Error::New("reply too long");
    std::lock_guard lock(mu);
    if (closed) return Error::New("use of closed network connection");
    // A drop is reported as success, as with a datagram lost on the way, so the tunnel does not
    // treat a slow reader as a broken connection.
    if (items.size() >= kReplyQueue) return {};
    Reply r{inbound::AcquireBuffer(), data.size(), SocksAddr::FromSocketAddr(from)};
    std::memcpy(r.buf.get(), data.data(), data.size());
    items.push_back(std::move(r));
    // Failing because a signal is already waiting does no harm: that signal makes the reader look
    // at the queue, where it finds this reply too.
    wake.try_send(boost::system::error_code{});
    return {};
  }
};

class InnerPacket final : public inbound::PooledPacket {
 public:
  // Shared ownership keeps the queue valid for as long as the tunnel holds the packet; once the
  // connection is closed, Push answers with an error.
  std::shared_ptr<ReplyQueue> replies;
  Error WriteBackTo(std::span<const std::uint8_t> data, const SocketAddr& from) override {
    return replies->Push(data, from);
  }
};

std::atomic<std::uint64_t> inner_counter{0};

// A source address no real client has (the discard prefix 100::/64), one per
// connection, so the tunnel keeps inner flows apart.
SocketAddr InnerSource(std::uint64_t n) {
  // The counter fills the low eight bytes, lowest byte last, and its low 16 bits become the port:
  // n = 1 gives 100::1 port 1, n = 65537 gives 100::1:1, again port 1, so the address tells the
  // two apart.
  std::array<std::uint8_t, 16> b{0x01, 0x00};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return {IpAddr::V6(b), static_cast<std::uint16_t>(n & 0xffff)};
}

class InnerConn final : public InnerPacketConn {
 public:
  // source_ is computed from id_, so id_ has to stay declared before source_: members are
  // initialised in declaration order, whatever the order written here.
  InnerConn(TunnelPtr tunnel, std::string proxy)
      : tunnel_(std::move(tunnel)),
        proxy_(std::move(proxy)),
        id_(++inner_counter),
        source_(InnerSource(id_)),
        replies_(std::make_shared<ReplyQueue>(Runtime::Get().Executor())) {}
  // Packets still held by the tunnel keep the queue alive, so it must be marked closed here or
  // late replies would go on piling up with no reader.
  ~InnerConn() override { Close(); }

  asio::awaitable<Read> ReadFrom(std::span<std::uint8_t> buffer) override {
    // Each round looks at the queue, then closed, then the deadline, and only then sleeps. The
    // lock's scope ends before the co_await, since a mutex must not be held across a suspension.
    for (;;) {
      {
        std::lock_guard lock(replies_->mu);
        if (!replies_->items.empty()) {
          Reply r = std::move(replies_->items.front());
          replies_->items.pop_front();
          Read out;
          // A reply of 1500 bytes read into a 512-byte buffer gives n = 512 and the error; the
          // other 988 bytes are lost, because the reply has already left the queue.
          out.n = std::min(buffer.size(), r.len);
          std::memcpy(buffer.data(), r.buf.get(), out.n);
          out.from = r.from;
          if (r.len > buffer.size()) out.err = Error::New("short buffer");
          co_return out;
        }
        if (replies_->closed) co_return Read{0, {}, Error::New("use of closed network connection")};
      }
      // Loaded afresh in every round, so a deadline changed during the wait counts after the
      // wake-up. A reply already queued is still delivered when the deadline has passed.
      net::Deadline deadline = deadline_.load();
      if (deadline <= net::Clock::now()) co_return Read{0, {}, Error::New("i/o timeout")};
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      // The first of the two to finish cancels the other. as_tuple turns errors into values
      // instead of exceptions, and the outcome is ignored because the next round finds out what
      // happened.
      co_await (replies_->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }

  Error WriteTo(std::span<const std::uint8_t> payload, std::string_view to) override {
    if (to.empty()) return Error::New("missing target address");
    auto target = SocksAddr::Parse(to);
    if (!target) return Errorf("invalid target address %s", to);
    if (payload.size() > inbound::kUdpBufferSize) return Error::New("message too long");
    {
      // Held for the check only: a reply arriving while HandleUDPPacket runs takes the same mutex
      // in Push and would deadlock if it were still locked.
      std::lock_guard lock(replies_->mu);
      if (replies_->closed) return Error::New("use of closed network connection");
    }
    auto packet = std::make_shared<InnerPacket>();
    packet->replies = replies_;
    auto buf = inbound::AcquireBuffer();
    std::memcpy(buf.get(), payload.data(), payload.size());
    packet->Fill(std::move(buf), 0, payload.size(), source_);
    Metadata m = InnerMetadata(proxy_);
    m.NetWork = NetWork::UDP;
    target->ApplyTo(m);
    // Every datagram of this connection carries the same source, whatever its target, which is
    // what ties them together for the tunnel.
    m.SrcIP = source_.ip;
    m.SrcPort = source_.port;
    tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
    return {};
  }

  void SetReadDeadline(net::Deadline deadline) override {
    deadline_.store(deadline);
    // Wakes a waiting reader, whose timer still runs to the old deadline.
    replies_->wake.try_send(boost::system::error_code{});
  }
  std::string LocalAddr() const override { return Sprintf("inner-udp-%d", id_); }

  // May be called repeatedly, and the destructor calls it as well. Unread replies are discarded,
  // so a reader woken by the signal gets the closed error and not leftover data.
  void Close() override {
    std::lock_guard lock(replies_->mu);
    if (replies_->closed) return;
    replies_->closed = true;
    replies_->items.clear();
    replies_->wake.try_send(boost::system::error_code{});
  }

 private:
  TunnelPtr tunnel_;
  std::string proxy_;
  std::uint64_t id_;
  SocketAddr source_;
  std::shared_ptr<ReplyQueue> replies_;
  std::atomic<net::Deadline> deadline_{net::kNoDeadline};
};

}  // namespace

Result<net::StreamPtr> HandleTcp(TunnelPtr tunnel, std::string_view address, std::string_view proxy) {
  if (!tunnel) return Error::New("tunnel uninitialized");
  Metadata m = InnerMetadata(proxy);
  m.NetWork = NetWork::TCP;
  // Checked before the pipe exists, so a bad address fails here and leaves no task behind.
  if (auto err = m.SetRemoteAddress(address)) return err;
  auto ex = Runtime::Get().Executor();
  auto [near, far] = net::MakePipe(ex);
  // The tunnel's side runs on its own as a detached task. The caller gets the near end at once and
  // learns of later trouble only through that stream.
  asio::co_spawn(ex, inbound::WithTunnel(tunnel, tunnel->HandleTCPConn(std::move(far), std::move(m))), asio::detached);
  return near;
}

Result<std::pair<InnerPacketConnPtr, SocksAddr>> HandleUdp(TunnelPtr tunnel, std::string_view network,
                                                           std::string_view address, std::string_view proxy) {
  if (!tunnel) return Error::New("tunnel uninitialized");
  // The network is only checked, not passed on: the target is parsed the same way for all three
  // names.
  if (network != "udp" && network != "udp4" && network != "udp6") return Errorf("unsupported network %s", network);
  auto target = SocksAddr::Parse(address);
  if (!target) return Errorf("invalid target address %s", address);
  InnerPacketConnPtr conn = std::make_shared<InnerConn>(std::move(tunnel), std::string(proxy));
  // The parsed target is handed back for the caller's use; the connection is not bound to it, as
  // WriteTo takes an address with each datagram.
  return std::pair{conn, *target};
}

}  // namespace vornik
