#include "adapter/outbound/builtin.h"

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "common/net/socket_stream.h"
#include "component/dialer/listen.h"
#include "log/log.h"

namespace vornik::outbound {

const Error ErrRejectLoopback = Error::New("reject loopback connection");

namespace {

namespace asio = boost::asio;

// Takes exactly these spellings as true. Unset, empty or anything else, such as "yes", is false,
// so the loopback detector then starts enabled.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// The direct adapter's own connections, so that one of them arriving at an
// inbound is recognised as a loop. Each is kept as its address pair: Linux
// hands one local port to connections towards different destinations, so a
// client elsewhere may share a local address with one of ours and is no loop
// unless it also came in at the address that connection went to.
class LoopbackDetector {
 public:
  // Built on first use, which is also when the environment variable is read; C++ makes that
  // initialization run once even with several threads.
  static LoopbackDetector& Get() {
    static LoopbackDetector d;
    return d;
  }
  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool on) { enabled_ = on; }
  // Works whether or not detection is enabled, so connections opened while it was off are known
  // once SetEnabled turns it on.
  void Add(const SocketAddr& local, const SocketAddr& remote) {
    std::lock_guard lock(mu_);
    tcp_.insert({Key(local), Key(remote)});
  }
  void Remove(const SocketAddr& local, const SocketAddr& remote) {
    std::lock_guard lock(mu_);
    // Erases one entry through its iterator. Erasing by value would remove all equal pairs in the
    // multiset and forget a connection that is still open.
    if (auto it = tcp_.find({Key(local), Key(remote)}); it != tcp_.end()) tcp_.erase(it);
  }
  // `in` is where the connection arrived; an inbound that does not know it
  // is matched on the source alone.
  bool Seen(const SocketAddr& source, const SocketAddr& in) {
    std::lock_guard lock(mu_);
    Endpoint src = Key(source);
    // With a known inbound address both ends must match: if we connected from port 5000 to port
    // 443 of some host, an arrival from that port 5000 is a loop only if it came in at that host's
    // 443.
    if (in.ip.Valid() && in.port != 0) return tcp_.count({src, Key(in)}) != 0;
    // Entries sort by local end first, so this lands on the first pair at or after src with the
    // lowest remote; comparing its local end tells whether src is one of ours.
    auto it = tcp_.lower_bound({src, Endpoint{}});
    return it != tcp_.end() && it->first == src;
  }

 private:
  using Endpoint = std::pair<IpAddr, std::uint16_t>;
  LoopbackDetector() : enabled_(!EnvTrue("DISABLE_LOOPBACK_DETECTOR")) {}
  // Turns an IPv4 address written in IPv6-mapped form into plain IPv4, so both spellings of one
  // address give the same key.
  static Endpoint Key(const SocketAddr& a) { return {a.ip.Unmap(), a.port}; }
  std::atomic<bool> enabled_;
  std::mutex mu_;
  std::multiset<std::pair<Endpoint, Endpoint>> tcp_;
};

// Forgets its local address in the detector when it goes away.
class DirectConn final : public Conn {
 public:
  // Both addresses are read once and kept, since Remove has to use the same pair that Add stored,
  // even after the socket is closed. s_ must stay declared first because the other two are read
  // from it.
  explicit DirectConn(net::StreamPtr s) : s_(std::move(s)), local_(s_->LocalAddr()), remote_(s_->RemoteAddr()) {
    LoopbackDetector::Get().Add(local_, remote_);
  }
  // The entry lasts until destruction, not until Close.
  ~DirectConn() override { LoopbackDetector::Get().Remove(local_, remote_); }
  executor_type get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, net::IoHandler h) override { s_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(std::span<const asio::const_buffer> b, net::IoHandler h) override {
    s_->AsyncWriteSome(b, std::move(h));
  }
  void ShutdownWrite() override { s_->ShutdownWrite(); }
  void Close() override { s_->Close(); }
  SocketAddr LocalAddr() const override { return local_; }
  SocketAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { s_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { s_->SetWriteDeadline(d); }
  net::SocketStream* PassThroughSocket() override { return s_->PassThroughSocket(); }

 private:
  net::StreamPtr s_;
  SocketAddr local_;
  SocketAddr remote_;
};

// Mapped addresses from an IPv6 socket are unmapped, so an IPv4 peer looks the same whichever kind
// of socket received from it.
SocketAddr FromEndpoint(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return {IpAddr::V4(a.to_v4().to_bytes()), ep.port()};
  return {IpAddr::V6(a.to_v6().to_bytes()).Unmap(), ep.port()};
}

// The address family has to fit the socket: an IPv4 target on an IPv6 socket becomes ::ffff:
// followed by the IPv4 address, and on an IPv4 socket it stays as it is.
asio::ip::udp::endpoint ToEndpoint(const SocketAddr& a, bool v6_socket) {
  const auto& b = a.ip.Bytes();
  if (a.ip.Is4()) {
    asio::ip::address_v4 v4({b[0], b[1], b[2], b[3]});
    if (!v6_socket) return {v4, a.port};
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, v4), a.port};
  }
  return {asio::ip::address_v6(b), a.port};
}

// Datagrams straight from a local socket. A read deadline cancels the pending
// read when it passes; the socket's operations are started under one lock,
// since the reply reader and the sender run on different threads.
class DirectPacketConn final : public PacketConn, public std::enable_shared_from_this<DirectPacketConn> {
 public:
  // The socket must already be open and bound, as local_endpoint throws otherwise. socket_ is
  // declared first because the timer and v6_ are set up from it.
  explicit DirectPacketConn(asio::ip::udp::socket s)
      : socket_(std::move(s)), timer_(socket_.get_executor()), v6_(socket_.local_endpoint().address().is_v6()) {}

  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer buffer) override {
    asio::ip::udp::endpoint from;
    auto op = [&] {
      std::lock_guard lock(mu_);
      return socket_.async_receive_from(buffer, from, asio::as_tuple(asio::use_awaitable));
    }();
    auto [ec, n] = co_await std::move(op);
    // A cancelled read reports operation_aborted whatever the cause. expired_ tells that the
    // deadline did it, so the caller sees a timeout; a Close before the deadline stays an abort.
    if (ec == asio::error::operation_aborted && expired_.load()) ec = asio::error::timed_out;
    co_return ReadResult{ec, n, ec ? SocketAddr{} : FromEndpoint(from)};
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    auto op = [&] {
      std::lock_guard lock(mu_);
      return socket_.async_send_to(data, ToEndpoint(to, v6_), asio::as_tuple(asio::use_awaitable));
    }();
    co_return co_await std::move(op);
  }
  // An address already present is kept, and without a host there is nothing to look up. Otherwise
  // the first result is written into md, unmapped.
  asio::awaitable<Error> ResolveUDP(Metadata& md) override {
    if (md.DstIP.Valid() || md.Host.empty()) co_return Error();
    auto addrs = co_await dialer::DirectResolver()->LookupIP(md.Host);
    if (!addrs) co_return addrs.error();
    if (addrs->empty()) co_return Errorf("couldn't find ip");
    md.DstIP = addrs->front().Unmap();
    co_return Error();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    net::error_code ec;
    // The error code overload keeps a failing or repeated close from throwing.
    socket_.close(ec);
    timer_.cancel();
  }
  SocketAddr LocalAddr() const override { return FromEndpoint(socket_.local_endpoint()); }
  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    // A new deadline clears the old verdict, or an abort after it would be reported as a timeout.
    expired_ = false;
    if (d == net::kNoDeadline) {
      timer_.cancel();
      return;
    }
    // Moving the expiry cancels the earlier wait, whose handler then gets an error and returns. A
    // handler already queued as successful is caught by the expiry comparison inside it.
    timer_.expires_at(d);
    // Captures a weak pointer, so a pending deadline does not keep the connection alive. This
    // needs the object to be owned by a shared_ptr, which Direct ensures with make_shared.
    timer_.async_wait([weak = weak_from_this()](net::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        if (self->timer_.expiry() > net::Clock::now()) return;  // moved on meanwhile
        self->expired_ = true;
        net::error_code ignored;
        self->socket_.cancel(ignored);
      }
    });
  }
  void SetWriteDeadline(net::Deadline) override {}

 private:
  std::mutex mu_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  bool v6_;
  std::atomic<bool> expired_{false};
};

class Direct final : public Base {
 public:
  explicit Direct(BaseOption o) : Base(std::move(o)) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    auto& detector = LoopbackDetector::Get();
    // Metadata without a valid source, as for connections the kernel starts itself, skips the
    // check. It runs before the dial, so a loop is cut before it opens another connection.
    if (detector.Enabled() && md.SourceValid() && detector.Seen(md.SourceAddrPort(), SocketAddr{md.InIP, md.InPort}))
      co_return Errorf("%w to: %s", ErrRejectLoopback, md.RemoteAddress());
    auto stream = co_await Dialer()->DialContext("tcp", md.RemoteAddress());
    if (!stream) co_return stream.error();
    auto conn = std::make_shared<DirectConn>(std::move(stream).value());
    // Records the address actually connected to, which for a host name is the one the dialer ended
    // up with.
    conn->SetRemoteDestination(conn->RemoteAddr().String());
    co_return ConnPtr(std::move(conn));
  }

  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    // The socket is opened towards an IP, so a host name is resolved first. The result goes into
    // md, where the caller sees it too.
    if (!md.Resolved() && !md.Host.empty()) {
      auto addrs = co_await dialer::DirectResolver()->LookupIP(md.Host);
      if (!addrs) co_return addrs.error();
      if (addrs->empty()) co_return Errorf("couldn't find ip");
      md.DstIP = addrs->front().Unmap();
    }
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose the local port. The options come straight from DialOptions and
    // Dialer() is not involved.
    auto socket = dialer::ListenPacket(ex, "udp", ":0", md.AddrPort(), DialOptions());
    if (!socket) co_return socket.error();
    auto pc = std::make_shared<DirectPacketConn>(std::move(socket).value());
    pc->SetRemoteDestination(md.AddrPort().String());
    co_return PacketConnPtr(std::move(pc));
  }
};

// Reads end at once (or after a delay for the drop variant); writes fail,
// or vanish silently when dropping.
class NopConn final : public Conn {
 public:
  NopConn(asio::any_io_executor ex, std::chrono::seconds read_delay) : ex_(ex), timer_(ex), delay_(read_delay) {}
  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer, net::IoHandler h) override {
    if (delay_.count() == 0) {
      // Posted rather than called directly, so the handler never runs inside the call that started
      // the read.
      asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::eof, 0); });
      return;
    }
    timer_.expires_after(delay_);
    // The wait takes the read's cancellation slot, so a caller racing the
    // read against its own timer gets it back at once.
    auto slot = asio::get_associated_cancellation_slot(h);
    // The slot was fetched beforehand because h is moved into this handler. An early end, by
    // cancellation or Close, gives operation_aborted; running the full delay gives end of stream.
    timer_.async_wait(asio::bind_cancellation_slot(slot, [h = std::move(h)](net::error_code ec) mutable {
      std::move(h)(ec ? net::error_code(asio::error::operation_aborted) : net::error_code(asio::error::eof), 0);
    }));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> b, net::IoHandler h) override {
    // When dropping, the full size is reported as written, so the sender sees a normal write and
    // keeps going.
    std::size_t n = 0;
    for (const auto& x : b) n += x.size();
    net::error_code ec = delay_.count() == 0 ? net::error_code(asio::error::broken_pipe) : net::error_code();
    if (ec) n = 0;
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void ShutdownWrite() override {}
  void Close() override { timer_.cancel(); }
  SocketAddr LocalAddr() const override { return {}; }
  SocketAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::chrono::seconds delay_;
};

// Accepts and discards writes; reads end at once.
class NopPacketConn final : public PacketConn {
 public:
  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer) override {
    co_return ReadResult{asio::error::eof, 0, SocketAddr{}};
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr) override {
    co_return std::tuple{net::error_code(), data.size()};
  }
  asio::awaitable<Error> ResolveUDP(Metadata& md) override {
    // Puts the all-zero IPv4 address in place of a lookup: nothing will be sent, but the caller
    // gets a valid destination.
    if (!md.DstIP.Valid()) md.DstIP = IpAddr::V4(0u);
    co_return Error();
  }
  void Close() override {}
  SocketAddr LocalAddr() const override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
};

// Dialing succeeds, and the client meets the refusal on its first read or write. drop_ changes TCP
// only: without it reads end at once, with it after 60 seconds. UDP is discarded in both cases.
class Reject final : public Base {
 public:
  Reject(BaseOption o, bool drop) : Base(std::move(o)), drop_(drop) {}
  asio::awaitable<Result<ConnPtr>> DialContext(Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    co_return ConnPtr(std::make_shared<NopConn>(ex, drop_ ? std::chrono::seconds(60) : std::chrono::seconds(0)));
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata&) override {
    co_return PacketConnPtr(std::make_shared<NopPacketConn>());
  }

 private:
  bool drop_;
};

// Null until SetDnsHijack is called, and Dns refuses to dial while it is. A dial loads the pointer
// once, so replacing the service leaves running packet connections on the one they started with.
std::atomic<std::shared_ptr<const DnsHijack>> g_dns_hijack;

// Answers of the DNS service queued for the reader, each from the address
// the query was sent to.
class DnsPacketConn final : public PacketConn {
 public:
  // Holds up to 64 unread answers. The channel is the concurrent kind, so the writing and the
  // reading side may run on different threads.
  DnsPacketConn(asio::any_io_executor ex, std::shared_ptr<const DnsHijack> hijack)
      : hijack_(std::move(hijack)), answers_(ex, 64) {}
  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer buffer) override {
    auto [ec, answer, from] = co_await answers_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadResult{asio::error::eof, 0, SocketAddr{}};
    // Cuts the answer to the reader's buffer and the rest is lost, as with a datagram: 600 bytes
    // into a 512-byte buffer deliver 512.
    std::size_t n = std::min(buffer.size(), answer.size());
    std::memcpy(buffer.data(), answer.data(), n);
    co_return ReadResult{net::error_code(), n, from};
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    std::string answer;
    auto query = std::span(static_cast<const std::uint8_t*>(data.data()), data.size());
    // The query is a view of the caller's data, which must stay valid until this finishes. The
    // answer is awaited here, so on success it is offered to the queue before the write returns.
    if (auto err = co_await hijack_->answer_packet(query, answer)) {
      log::Debugln("[DNS] hijack udp: %s", err);
      co_return std::tuple{net::error_code(), data.size()};  // unreadable: dropped, as a server would
    }
    answers_.try_send(net::error_code(), std::move(answer), to);  // a full queue drops, as UDP may
    co_return std::tuple{net::error_code(), data.size()};
  }
  asio::awaitable<Error> ResolveUDP(Metadata& md) override {
    if (!md.DstIP.Valid()) md.DstIP = IpAddr::V4(0u);
    co_return Error();
  }
  void Close() override { answers_.close(); }
  SocketAddr LocalAddr() const override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

 private:
  std::shared_ptr<const DnsHijack> hijack_;
  asio::experimental::concurrent_channel<void(net::error_code, std::string, SocketAddr)> answers_;
};

class Dns final : public Base {
 public:
  explicit Dns(BaseOption o) : Base(std::move(o)) {}
  asio::awaitable<Result<ConnPtr>> DialContext(Metadata&) override {
    auto hijack = g_dns_hijack.load();
    if (!hijack) co_return Errorf("%w: the DNS service is not available", ErrNotSupport);
    auto ex = co_await asio::this_coro::executor;
    // Creates a connected pair of local sockets: the service is given one end and the caller the
    // other, so the client's stream reaches it without a network connection.
    asio::local::stream_protocol::socket ours(ex), theirs(ex);
    net::error_code ec;
    asio::local::connect_pair(ours, theirs, ec);
    if (ec) co_return Error::FromCode(ec, "dns hijack");
    // Called only once the pair is connected. It is not awaited, and the service shares ownership
    // of its end through the pointer.
    hijack->serve_stream(std::make_shared<net::SocketStream>(std::move(theirs)));
    co_return ConnPtr(std::make_shared<StreamConn>(std::make_shared<net::SocketStream>(std::move(ours))));
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    log::Debugln("[DNS] hijack udp:%s from %s", md.RemoteAddress(), md.SourceAddrPort().String());
    auto hijack = g_dns_hijack.load();
    if (!hijack) co_return Errorf("%w: the DNS service is not available", ErrNotSupport);
    co_return PacketConnPtr(std::make_shared<DnsPacketConn>(co_await asio::this_coro::executor, std::move(hijack)));
  }
};

class Rematch final : public Base {
 public:
  Rematch(BaseOption o, std::string name, std::string sub) : Base(std::move(o)), name_(name), sub_(sub) {}
  // Stamps the targets and ends at once, so the tunnel matches again.
  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    // md is the caller's own object, which is how the targets get back to it. Both fields are
    // written, so with one target configured the other is set to empty.
    md.RematchName = name_;
    md.SpecialRules = sub_;
    auto ex = co_await asio::this_coro::executor;
    co_return ConnPtr(std::make_shared<NopConn>(ex, std::chrono::seconds(0)));
  }

 private:
  // The rematch targets, apart from the adapter's own name, which Base keeps and Name() still
  // returns.
  std::string name_, sub_;
};

// Fills what these adapters have in common: no server address and no XUDP.
BaseOption Builtin(std::string name, AdapterType type, bool udp, BasicOption basic = {}) {
  return BaseOption{std::move(name), "", type, udp, false, std::move(basic)};
}

}  // namespace

// Overrides the initial state taken from the environment.
void SetLoopbackDetector(bool enabled) { LoopbackDetector::Get().SetEnabled(enabled); }

ProxyAdapterPtr NewDirect() { return std::make_shared<Direct>(Builtin("DIRECT", AdapterType::Direct, true)); }
ProxyAdapterPtr NewDirectWithOption(DirectOption o) {
  return std::make_shared<Direct>(Builtin(o.Name, AdapterType::Direct, true, std::move(o.Basic)));
}
// Dials with the same class as DIRECT; only the name and the reported type differ.
ProxyAdapterPtr NewCompatible() {
  return std::make_shared<Direct>(Builtin("COMPATIBLE", AdapterType::Compatible, true));
}
ProxyAdapterPtr NewReject() { return std::make_shared<Reject>(Builtin("REJECT", AdapterType::Reject, true), false); }
ProxyAdapterPtr NewRejectWithOption(RejectOption o) {
  return std::make_shared<Reject>(Builtin(o.Name, AdapterType::Reject, true, std::move(o.Basic)), false);
}
ProxyAdapterPtr NewRejectDrop() {
  return std::make_shared<Reject>(Builtin("REJECT-DROP", AdapterType::RejectDrop, true), true);
}
// Shares the class of REJECT without dropping, so dialing it gives a connection that ends at once.
// The type is what tells it apart.
ProxyAdapterPtr NewPass() { return std::make_shared<Reject>(Builtin("PASS", AdapterType::Pass, true), false); }
ProxyAdapterPtr NewPassRule() {
  return std::make_shared<Reject>(Builtin("PASS-RULE", AdapterType::PassRule, true), false);
}
void SetDnsHijack(std::shared_ptr<const DnsHijack> hijack) { g_dns_hijack.store(std::move(hijack)); }

ProxyAdapterPtr NewDnsWithOption(DnsOption o) {
  return std::make_shared<Dns>(Builtin(o.Name, AdapterType::Dns, true, std::move(o.Basic)));
}
Result<ProxyAdapterPtr> NewRematch(RematchOption o) {
  // With both targets empty, matching again would have nothing new to go by, so this is refused
  // when the proxy is built and not at dial time.
  if (o.TargetRematchName.empty() && o.TargetSubRule.empty())
    return Errorf("rematch %s requires at least one of target-rematch-name or target-sub-rule", o.Name);
  auto name = o.TargetRematchName, sub = o.TargetSubRule;
  return ProxyAdapterPtr(
      std::make_shared<Rematch>(Builtin(o.Name, AdapterType::Rematch, true, std::move(o.Basic)), name, sub));
}

}  // namespace vornik::outbound
