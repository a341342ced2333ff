/*
 * Opens streams and packet flows for connections the program makes itself, going through a given
 * adapter, a named proxy, the tunnel's rules or straight out. DialContext and ListenPacket parse
 * the address into metadata, let RouteFor choose the way out, then dial. A dial for anything but
 * TCP goes through ListenPacket and comes back as a packet flow dressed as a stream. Flows through
 * a proxy or adapter are logged and handed to the default tunnel's statistics manager; direct ones
 * get neither.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/builtin.h"
#include "log/log.h"
#include "tunnel/internal.h"

namespace vornik::tunnel {

namespace asio = boost::asio;

namespace {

// A datagram flow to one destination as a connected socket: each write is one
// datagram, each read one reply.
class BoundPacketStream final : public net::Stream {
 public:
  BoundPacketStream(asio::any_io_executor ex, PacketConnPtr pc, SocketAddr to)
      : ex_(std::move(ex)), pc_(std::move(pc)), to_(to) {}
  ~BoundPacketStream() override { Close(); }

  executor_type get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override {
    // The coroutine takes its own reference, so the connection outlives this stream if the stream
    // goes away mid-read. The buffer is only a view: the caller keeps its memory alive until the
    // handler runs.
    auto pc = pc_;
    asio::co_spawn(
        ex_,
        [pc, buffer]() -> asio::awaitable<std::tuple<net::error_code, std::size_t>> {
          auto [ec, n, from] = co_await pc->ReadFrom(buffer);
          co_return std::tuple{ec, n};
        },
        [h = std::move(handler)](std::exception_ptr, std::tuple<net::error_code, std::size_t> r) mutable {
          std::move(h)(std::get<0>(r), std::get<1>(r));
        });
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override {
    // Only the first buffer goes out and the handler gets its count, so a message must arrive in
    // one buffer to stay one datagram. An empty list is passed on as a zero-length write.
    asio::const_buffer b = buffers.empty() ? asio::const_buffer() : buffers.front();
    auto pc = pc_;
    asio::co_spawn(
        ex_,
        [pc, b, to = to_]() -> asio::awaitable<std::tuple<net::error_code, std::size_t>> {
          co_return co_await pc->WriteTo(b, to);
        },
        [h = std::move(handler)](std::exception_ptr, std::tuple<net::error_code, std::size_t> r) mutable {
          std::move(h)(std::get<0>(r), std::get<1>(r));
        });
  }
  // Datagrams have no half-close, so replies can still be read after this.
  void ShutdownWrite() override {}
  void Close() override { pc_->Close(); }
  SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return to_; }
  void SetReadDeadline(net::Deadline d) override { pc_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { pc_->SetWriteDeadline(d); }

 private:
  asio::any_io_executor ex_;
  PacketConnPtr pc_;
  SocketAddr to_;
};

// A flow listed among the connections whose bytes count only for itself.
class TrackedPacketConn final : public PacketConn {
 public:
  explicit TrackedPacketConn(PacketConnPtr pc) : pc_(std::move(pc)) {
    // Copied over because RemoteDestination, unlike the calls below, is not forwarded to pc_.
    SetRemoteDestination(pc_->RemoteDestination());
  }
  void Track(std::shared_ptr<statistic::UDPTracker> t) { tracker_ = std::move(t); }

  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer buffer) override {
    auto r = co_await pc_->ReadFrom(buffer);
    // The tracker is tested after the wait because Close may have taken it away meanwhile; failed
    // reads count nothing.
    if (!std::get<0>(r) && tracker_) tracker_->CountRead(static_cast<std::int64_t>(std::get<1>(r)));
    co_return r;
  }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    auto r = co_await pc_->WriteTo(data, to);
    if (!std::get<0>(r) && tracker_) tracker_->CountWritten(static_cast<std::int64_t>(std::get<1>(r)));
    co_return r;
  }
  asio::awaitable<Error> ResolveUDP(Metadata& metadata) override { return pc_->ResolveUDP(metadata); }
  void Close() override {
    // Emptying tracker_ first makes a repeated Close skip the tracker. With a tracker set, pc_ is
    // closed through it and again below, so its Close has to bear being called twice.
    if (auto t = std::exchange(tracker_, nullptr)) t->Close();  // leaves the list, closes pc_
    pc_->Close();
  }
  SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  void SetReadDeadline(net::Deadline d) override { pc_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { pc_->SetWriteDeadline(d); }

 private:
  PacketConnPtr pc_;
  std::shared_ptr<statistic::UDPTracker> tracker_;
};

}  // namespace

DNSDialer::DNSDialer(dialer::ResolverPtr resolver, ProxyAdapterPtr adapter, std::string proxy_name)
    : resolver_(std::move(resolver)), adapter_(std::move(adapter)), proxy_name_(std::move(proxy_name)) {}

namespace {

// Does nothing when md is already resolved or has no host, so callers may repeat it along one
// path. A null resolver means the default one.
asio::awaitable<Error> ResolveWith(const dialer::ResolverPtr& resolver, Metadata& md) {
  if (md.Resolved() || md.Host.empty()) co_return Error();
  auto r = resolver ? resolver : dialer::DefaultResolver();
  auto addrs = co_await r->LookupIP(md.Host);
  if (!addrs) co_return addrs.error();
  if (addrs->empty()) co_return Errorf("couldn't find ip");
  // The first answer is the only one used; the others are not tried if dialling it fails. Host
  // stays set beside the address.
  md.DstIP = addrs->front().Unmap();
  co_return Error();
}

// A null proxy means going out directly, bound to interface_name unless that is empty. The rule is
// set only when the rules made the choice.
struct Route {
  ProxyAdapterPtr proxy;
  RulePtr rule;
  std::string interface_name;
};

}  // namespace

// Shared by both entry points: the metadata of a kernel-own connection and
// the proxy it goes through, if any.
static asio::awaitable<Result<Route>> RouteFor(const dialer::ResolverPtr& resolver, const ProxyAdapterPtr& adapter,
                                               const std::string& proxy_name, Metadata& md) {
  Route route{adapter, nullptr, {}};
  // A given adapter wins over any name. With neither, the route stays empty and the connection
  // goes out directly.
  if (adapter || proxy_name.empty()) co_return route;
  Tunnel& t = Default();
  // The order decides what a name means: "RULES" first, then a proxy of that name, and whatever is
  // left is taken as a network interface. So "eth1" binds to that interface unless a proxy is
  // called eth1.
  if (proxy_name == "RULES") {
    if (auto err = co_await ResolveWith(resolver, md)) co_return err;
    auto decision = co_await t.ResolveMetadata(md);
    if (!decision) co_return decision.error();
    route.proxy = decision->proxy;
    route.rule = decision->rule;
  } else if (auto p = t.FindProxy(proxy_name)) {
    md.SpecialProxy = proxy_name;
    route.proxy = p;
  } else {
    route.interface_name = proxy_name;
  }
  co_return route;
}

asio::awaitable<Result<net::StreamPtr>> DNSDialer::DialContext(std::string network, std::string address) {
  // Matches by substring, so "tcp4" is a stream too, while any name without "tcp" in it takes the
  // datagram path.
  if (network.find("tcp") == std::string::npos) {
    Metadata md;
    md.NetWork = NetWork::UDP;
    if (auto err = md.SetRemoteAddress(address)) co_return err;
    if (auto err = co_await ResolveWith(resolver_, md)) co_return err;
    // The address is passed on already resolved, since the stream needs one fixed peer.
    // ListenPacket builds its metadata from that text, so routing there sees the IP and not the
    // host name.
    auto pc = co_await ListenPacket(network, md.AddrPort().String());
    if (!pc) co_return pc.error();
    auto ex = co_await asio::this_coro::executor;
    co_return std::make_shared<BoundPacketStream>(ex, std::move(pc).value(), md.AddrPort());
  }
  Metadata md;
  md.Type = InboundType::INNER;
  if (auto err = md.SetRemoteAddress(address)) co_return err;
  auto route = co_await RouteFor(resolver_, adapter_, proxy_name_, md);
  if (!route) co_return route.error();
  if (!route->proxy) {
    std::vector<dialer::Option> opts{dialer::WithResolver(resolver_)};
    if (!route->interface_name.empty()) opts.push_back(dialer::WithInterface(route->interface_name));
    co_return co_await dialer::DialContext(network, address, std::move(opts));
  }
  ProxyAdapterPtr proxy = route->proxy;
  if (proxy->IsL3Protocol(md)) {
    // Such an outbound gets an IP and no name. Host may be cleared only after the lookup, which
    // needs it.
    if (auto err = co_await ResolveWith(resolver_, md)) co_return err;
    md.Host.clear();
  }
  // The adapter dials with a copy, so md stays as routed for the log and the tracker.
  Metadata dial_md = md;
  auto conn = co_await proxy->DialContext(dial_md);
  auto& impl = *Default().impl();
  if (!conn) {
    // Only a Proxy can be named in the failure line; a bare adapter's error is just returned.
    if (auto* p = dynamic_cast<Proxy*>(proxy.get())) impl.LogDialError(md, *p, route->rule, conn.error());
    co_return conn.error();
  }
  ConnPtr c = std::move(conn).value();
  impl.LogConnection(md, route->rule, c->Chains());
  statistic::ConnInfo info{c->Chains(), c->ProviderChains(), c->RemoteDestination()};
  co_return statistic::NewTCPTracker(c, info, *impl.manager, md, route->rule.get(), 0, 0, false);
}

asio::awaitable<Result<PacketConnPtr>> DNSDialer::ListenPacket(std::string network, std::string address) {
  Metadata md;
  md.Type = InboundType::INNER;
  md.NetWork = NetWork::UDP;
  if (auto err = md.SetRemoteAddress(address)) co_return err;
  // Resolved before routing whatever the route, unlike TCP, where a name can go to the proxy
  // unresolved.
  if (auto err = co_await ResolveWith(resolver_, md)) co_return err;
  auto route = co_await RouteFor(resolver_, adapter_, proxy_name_, md);
  if (!route) co_return route.error();
  ProxyAdapterPtr proxy = route->proxy;
  if (!proxy) {
    outbound::DirectOption option;
    option.Name = "DIRECT";
    option.Basic.Interface = route->interface_name;
    proxy = outbound::NewDirectWithOption(std::move(option));
  } else if (!proxy->SupportUDP()) {
    co_return Errorf("proxy adapter [%s] UDP is not supported", proxy->Name());
  }
  Metadata dial_md = md;
  auto pc = co_await proxy->ListenPacketContext(dial_md);
  // Tests the route, not proxy, which by now also holds the direct outbound made above. That one's
  // result, success or error, is returned as it is.
  if (!route->proxy) co_return pc;
  auto& impl = *Default().impl();
  if (!pc) {
    if (auto* p = dynamic_cast<Proxy*>(proxy.get())) impl.LogDialError(md, *p, route->rule, pc.error());
    co_return pc.error();
  }
  PacketConnPtr inner = std::move(pc).value();
  impl.LogConnection(md, route->rule, inner->Chains());
  auto tracked = std::make_shared<TrackedPacketConn>(inner);
  statistic::ConnInfo info{inner->Chains(), inner->ProviderChains(), inner->RemoteDestination()};
  // The callback holds inner rather than tracked: tracked owns the tracker, and pointing back at
  // it could keep both alive for good.
  tracked->Track(statistic::NewUDPTracker([inner] { inner->Close(); }, info, *impl.manager, md, route->rule.get(), 0,
                                          0, false));
  co_return PacketConnPtr(tracked);
}

dialer::NetDialerPtr Tunnel::InnerDialer(ProxyPtr proxy) const {
  // With no name set, a null proxy here would mean dialling directly; lookups use the default
  // resolver.
  return std::make_shared<DNSDialer>(nullptr, std::move(proxy), std::string());
}

}  // namespace vornik::tunnel
