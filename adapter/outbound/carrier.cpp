/*
 * Turns a proxy's options into a checked Carrier, dials the server through it, and hands the
 * resulting stream to a protocol object that adds its own header. MakeCarrier does the validation
 * up front, so DialCarrier only has to layer TLS and one transport on a fresh connection.
 * CarrierProxy drives both paths: a TCP dial returns the protocol's stream, while a UDP listen
 * wraps that stream in packet framing. Where a stream can name only one destination, the packet
 * side keeps a set of streams whose reader coroutines meet the caller through a shared channel.
 */
#include "adapter/outbound/carrier.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/server.h"
#include "adapter/outbound/socks5_client.h"
#include "component/dialer/dialer.h"
#include "log/log.h"

namespace vornik::outbound {

namespace asio = boost::asio;

// ---- carrier ---------------------------------------------------------------------------

std::string PendingTLSOption(const ECHOptions& ech, const YAML::Node& shadow_tls, const std::string& fingerprint) {
  // Only the first match is named, so ECH hides a shadow-tls map or a fingerprint set beside it. A
  // node that is not a map counts as off, as do an empty fingerprint and "none"; the fingerprint
  // "abc" yields "client-fingerprint abc".
  if (ech.Enable) return "ech-opts";
  if (shadow_tls.IsMap()) return "shadow-tls-opts";
  if (!fingerprint.empty() && fingerprint != "none") return "client-fingerprint " + fingerprint;
  return {};
}

void LogPending(const std::string& proxy, const std::string& what) {
  log::Warnln("[Proxy] %s: %s is not supported yet, the proxy refuses to connect", proxy, what);
}

namespace {

// The request that carries a proxied connection: v2ray's h2 transport (a PUT
// to the path, Host one of the hosts) or a gRPC gun call.
Result<h2::Request> MakeH2Request(const CarrierOptions& o, const std::string& network) {
  // The server name wins over the dialled address, so the request names the same host as the TLS
  // handshake when one is configured.
  std::string authority = !o.server_name.empty() ? o.server_name : o.server;
  if (network == "grpc") {
    const GrpcOptions empty;
    const GrpcOptions& g = o.grpc ? *o.grpc : empty;
    // Checked here so that a bad name fails while the carrier is built and not at each dial.
    if (g.GrpcServiceName.find_first_of("\r\n ") != std::string::npos)
      return Errorf("%s: invalid grpc-service-name %q", o.kind, g.GrpcServiceName);
    return gun::TunRequest(gun::Config{.service_name = g.GrpcServiceName,
                                       .user_agent = g.GrpcUserAgent,
                                       .authority = authority,
                                       .tls = o.tls});
  }
  h2::Request request;
  request.method = "PUT";
  request.authority = authority;
  if (o.h2) {
    // A path without its leading slash gets one: "ray" becomes "/ray". An empty path keeps
    // whatever h2::Request starts with.
    if (!o.h2->Path.empty()) request.path = o.h2->Path[0] == '/' ? o.h2->Path : "/" + o.h2->Path;
  }
  bool bad = request.path.find_first_of("\r\n ") != std::string::npos;
  // An empty host entry is refused as well, because DialCarrier may pick any entry of the list as
  // the authority.
  if (o.h2)
    for (const auto& host : o.h2->Host) bad = bad || host.empty() || host.find_first_of("\r\n ") != std::string::npos;
  if (bad) return Errorf("%s: invalid h2-opts", o.kind);
  return request;
}

}  // namespace

Result<Carrier> MakeCarrier(const CarrierOptions& o) {
  Carrier carrier;
  std::string network = o.network.empty() ? "tcp" : o.network;
  bool tls_on = o.tls;
  // The chain keeps one reason, in the order network, reality, pending. Building goes on after a
  // match, so malformed transport options still return an error even for a proxy that will refuse
  // to dial.
  if (network != "tcp" && network != "ws" && network != "h2" && network != "grpc" && network != "http") {
    carrier.unsupported = "network " + network;
  } else if (o.reality) {
    carrier.unsupported = "reality-opts";
  } else if (!o.pending.empty()) {
    carrier.unsupported = o.pending;
  }
  if (network == "ws") {
    ws::Config config;
    const WSOptions empty;
    const WSOptions& w = o.ws ? *o.ws : empty;
    carrier.http_upgrade = w.V2rayHttpUpgrade;
    config.path = w.Path.empty() ? "/" : w.Path;
    // Negative values are clamped before the cast, since -1 as a size_t would become the largest
    // possible limit.
    config.max_early_data = w.MaxEarlyData > 0 ? static_cast<std::size_t>(w.MaxEarlyData) : 0;
    config.early_data_header_name = w.EarlyDataHeaderName;
    for (const auto& [name, value] : w.Headers) {
      // A line break would end the header and begin another, and a colon would cut the name short,
      // so either one rejects the whole carrier.
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return Errorf("%s: invalid ws header %q", o.kind, name);
      // Compares without regard to case by setting bit 0x20: 'H' is 0x48 and becomes 0x68, 'h'.
      // The length test must come first, because std::equal is given only the start of "host" and
      // would accept a prefix such as "ho".
      bool host = name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
                    return (a | 0x20) == b;
                  });
      if (host) {
        // Host is kept apart from the other headers so that it is not sent twice and so that the
        // fallback below can tell whether it was given.
        config.host = value;
      } else {
        config.headers.emplace_back(name, value);
      }
    }
    // With TLS on, the fallback follows the server name; without TLS a configured server name is
    // ignored and the server address is used.
    if (config.host.empty()) config.host = o.tls && !o.server_name.empty() ? o.server_name : o.server;
    carrier.ws = std::move(config);
  }
  if (network == "h2" || network == "grpc") {
    auto made = MakeH2Request(o, network);
    if (!made) return made.error();
    carrier.h2 = std::move(made).value();
    carrier.gun = network == "grpc";
    // An empty list leaves the authority chosen by MakeH2Request in force for each connection.
    if (network == "h2" && o.h2) carrier.h2_hosts = o.h2->Host;
    // v2ray's h2 transport exists only over TLS.
    if (network == "h2") tls_on = true;
  }
  if (network == "http") {
    httpheader::Config config;
    if (o.http) {
      config.method = o.http->Method;
      config.paths = o.http->Path;
      for (const auto& [name, values] : o.http->Headers) {
        // The same header rules as for ws, except that an empty name is refused too and each of
        // the name's values is checked.
        bool bad = name.empty() || name.find_first_of("\r\n:") != std::string::npos;
        for (const auto& v : values) bad = bad || v.find_first_of("\r\n") != std::string::npos;
        if (bad) return Errorf("%s: invalid http-opts header %q", o.kind, name);
        config.headers[name] = values;
      }
    }
    config.host = o.server;
    carrier.http = std::move(config);
  }
  if (tls_on) {
    ca::ClientOptions tls{.server_name = o.server_name.empty() ? o.server : o.server_name, .alpn = o.alpn};
    // The upgrade is HTTP/1.1; a server that picked h2 would not understand it.
    if (carrier.ws) tls.alpn = {"http/1.1"};
    // Replaces a configured alpn list, because what follows on this connection is an HTTP/2
    // session and nothing else.
    if (carrier.h2) tls.alpn = {"h2"};
    if (o.cert) {
      tls.skip_cert_verify = o.cert->SkipCertVerify;
      tls.fingerprint = o.cert->Fingerprint;
      tls.verify_name = o.cert->NameCertVerify;
      tls.certificate = o.cert->Certificate;
      tls.private_key = o.cert->PrivateKey;
    }
    auto config = ca::GetTLSConfig(tls);
    if (!config) return Errorf("%s: %w", o.kind, config.error());
    carrier.tls = std::move(config).value();
  }
  // Only a warning: the carrier is still returned with its reason set, and DialCarrier turns that
  // reason into an error.
  if (!carrier.unsupported.empty()) LogPending(o.proxy, carrier.unsupported);
  return carrier;
}

asio::awaitable<Result<net::StreamPtr>> DialCarrier(const dialer::NetDialerPtr& dialer, const std::string& addr,
                                                    const Carrier& carrier) {
  // Refuses before any connection is opened. ErrNotSupport is wrapped, so callers can still match
  // it beneath the text.
  if (!carrier.unsupported.empty()) co_return Errorf("%s is not supported yet: %w", carrier.unsupported, ErrNotSupport);
  auto dialed = co_await DialServer(dialer, addr, carrier.tls);
  // Each transport branch tests dialed first, so a failed dial falls through them all and is
  // returned unchanged further down.
  if (dialed && carrier.http) co_return httpheader::Client(std::move(dialed).value(), *carrier.http);
  if (dialed && carrier.h2) {
    auto session = h2::Start(std::move(dialed).value(), h2::SessionOptions{.single_request = true});
    // A copy, because the carrier is const and serves every dial of the proxy, while the authority
    // may change per connection.
    h2::Request request = *carrier.h2;
    if (!carrier.h2_hosts.empty()) {
      // A host per connection, as v2ray's h2 client picks one.
      static thread_local std::minstd_rand rng{std::random_device{}()};
      // Both bounds of the distribution are inclusive, hence size - 1: three hosts give an index
      // from 0 to 2. The generator is per thread, so dials on different threads share no state.
      request.authority = carrier.h2_hosts[std::uniform_int_distribution<std::size_t>(0, carrier.h2_hosts.size() - 1)(rng)];
    }
    auto call = co_await session->Open(std::move(request));
    if (!call) {
      // The dialled stream was moved into the session, so it can only be closed through the
      // session here.
      session->Close();
      co_return Errorf("%s %w", addr, call.error());
    }
    if (carrier.gun) co_return gun::Client(std::move(call).value());
    co_return net::StreamPtr(std::move(call).value());
  }
  // Ends both a failed dial and plain TCP or TLS, which need no further layer.
  if (!dialed || !carrier.ws) co_return dialed;
  // A cancellation may have arrived during the dial; stopping here closes the stream and avoids
  // starting an upgrade nobody waits for.
  if (co_await socks5::Cancelled()) {
    (*dialed)->Close();
    co_return Aborted();
  }
  auto upgraded = carrier.http_upgrade ? co_await ws::HttpUpgrade(std::move(dialed).value(), *carrier.ws)
                                       : co_await ws::Client(std::move(dialed).value(), *carrier.ws);
  if (!upgraded) co_return Errorf("%s %w", addr, upgraded.error());
  co_return upgraded;
}

// ---- UDP on a stream -----------------------------------------------------------------

namespace {

// Presents one stream as a packet connection: the framing finds datagram boundaries and addresses,
// and deadlines and closing go straight to the stream.
class StreamPacketConn final : public PacketConn {
 public:
  StreamPacketConn(net::StreamPtr stream, std::unique_ptr<PacketFraming> framing, DNSPrefer prefer)
      : stream_(std::move(stream)), framing_(std::move(framing)), prefer_(prefer) {}
  // Dropping the last reference closes the stream even if Close was never called; after an
  // explicit Close the stream is closed a second time.
  ~StreamPacketConn() override { stream_->Close(); }

  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer into) override { return framing_->Read(*stream_, into); }
  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    return framing_->Write(*stream_, data, to);
  }
  asio::awaitable<Error> ResolveUDP(Metadata& md) override { return ResolveDestination(md, prefer_); }
  void Close() override { stream_->Close(); }
  SocketAddr LocalAddr() const override { return stream_->LocalAddr(); }
  void SetReadDeadline(net::Deadline d) override { stream_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { stream_->SetWriteDeadline(d); }

 private:
  net::StreamPtr stream_;
  std::unique_ptr<PacketFraming> framing_;
  DNSPrefer prefer_;
};

// A header that names one destination per stream means one stream per
// destination: a client socket talking to several destinations through one
// association would otherwise send every datagram to the first, and read
// replies labelled with the last. Each stream's reader hands its datagram
// over and waits until it is copied out, so the set needs one buffer per
// stream and nothing per datagram.
class StreamPerDestination final : public PacketConn {
 public:
  using Opener = std::function<asio::awaitable<Result<PacketConnPtr>>(Metadata md)>;
  // Bounds memory as well as connections: 64 streams with a 65536-byte buffer each hold 4 MiB.
  static constexpr std::size_t kMaxStreams = 64;

  // ex runs the streams' readers: the executor of whoever listens.
  StreamPerDestination(asio::any_io_executor ex, Opener open, Metadata md, PacketConnPtr first, DNSPrefer prefer)
      : ex_(std::move(ex)), open_(std::move(open)), md_(std::move(md)), prefer_(prefer), hub_(std::make_shared<Hub>(ex_)) {
    // Adding the first stream also starts its reader. Its destination stays unset when md has only
    // a host, until ResolveUDP or the first lookup fills it in.
    Add(std::move(first), md_.Resolved() ? md_.AddrPort() : SocketAddr{});
  }
  ~StreamPerDestination() override { Close(); }

  asio::awaitable<ReadResult> ReadFrom(asio::mutable_buffer into) override {
    for (;;) {
      auto [ec, flow, r] = co_await hub_->results.async_receive(asio::as_tuple(asio::use_awaitable));
      // The channel reports an error once Close has shut it, which is how a waiting reader is
      // released.
      if (ec) co_return ReadResult{asio::error::operation_aborted, 0, SocketAddr{}};
      auto [rec, n, from] = r;
      if (rec) {
        // One destination's stream ending ends the association only when
        // it was the last one.
        if (Remove(flow) > 0) continue;
        co_return r;
      }
      // A datagram larger than the caller's buffer is cut to fit, and the rest is dropped.
      n = std::min(n, into.size());
      std::memcpy(into.data(), flow->buffer.data(), n);
      // Must follow the memcpy: this signal lets the stream's reader overwrite the buffer.
      flow->copied.try_send(net::error_code{});
      // The stream's own destination is preferred as the source, since each stream carries just
      // one peer; the framing's address serves only while that is unset.
      co_return ReadResult{net::error_code{}, n, flow->destination.Valid() ? flow->destination : from};
    }
  }

  asio::awaitable<std::tuple<net::error_code, std::size_t>> WriteTo(asio::const_buffer data, SocketAddr to) override {
    auto flow = Find(to);
    if (!flow) {
      Metadata md = md_;
      // The host must go, because TargetOf prefers a host over an IP and the new stream would then
      // name the first destination again.
      md.Host.clear();
      md.DstIP = to.ip;
      md.DstPort = to.port;
      auto conn = co_await open_(md);
      if (!conn) {
        log::Debugln("[UDP] %s: %s", md.RemoteAddress(), conn.error());
        // Failing to open one destination is reported for this datagram only; the other streams
        // keep running.
        co_return std::tuple{net::error_code(asio::error::host_unreachable), std::size_t{0}};
      }
      flow = Add(std::move(conn).value(), to);
    }
    co_return co_await flow->conn->WriteTo(data, to);
  }

  asio::awaitable<Error> ResolveUDP(Metadata& md) override {
    auto err = co_await ResolveDestination(md, prefer_);
    std::lock_guard lock(mu_);
    // Ties the first stream to the resolved address, so that datagrams sent there reuse it and do
    // not open a second one.
    if (!err && !flows_.empty() && !flows_.front()->destination.Valid()) flows_.front()->destination = md.AddrPort();
    co_return err;
  }
  void Close() override {
    std::vector<std::shared_ptr<Flow>> flows;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and closed outside it, so no connection's Close runs while the mutex
      // is held.
      flows.assign(flows_.begin(), flows_.end());
    }
    for (auto& f : flows) f->conn->Close();
    hub_->results.close();
  }
  SocketAddr LocalAddr() const override {
    std::lock_guard lock(mu_);
    return flows_.empty() ? SocketAddr{} : flows_.front()->conn->LocalAddr();
  }
  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    // Remembered as well as applied, because Add gives the same deadline to streams opened later.
    read_deadline_ = d;
    for (auto& f : flows_) f->conn->SetReadDeadline(d);
  }
  void SetWriteDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    write_deadline_ = d;
    for (auto& f : flows_) f->conn->SetWriteDeadline(d);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(net::error_code)>;
  struct Flow {
    Flow(const asio::any_io_executor& ex, PacketConnPtr c, SocketAddr to)
        : conn(std::move(c)), destination(to), copied(ex, 1) {}
    PacketConnPtr conn;
    SocketAddr destination;  // unset for the first until it is resolved
    // Allocated once and reused for each datagram of the stream.
    std::vector<char> buffer = std::vector<char>(65536);
    Channel copied;
  };
  // Held by shared_ptr apart from the connection, so that a reader still finishing can use the
  // channel after StreamPerDestination is gone.
  struct Hub {
    // With no buffer, a send completes only when ReadFrom takes the result, so unread datagrams do
    // not pile up here.
    explicit Hub(const asio::any_io_executor& ex) : results(ex, 0) {}
    asio::experimental::concurrent_channel<void(net::error_code, std::shared_ptr<Flow>, ReadResult)> results;
  };

  // One runs per stream: read into the flow's buffer, offer the result, wait for the copy, repeat.
  // It holds the hub and the flow but not the owner, and it ends on a read failure or a closed
  // channel.
  static asio::awaitable<void> Pump(std::shared_ptr<Hub> hub, std::shared_ptr<Flow> flow) {
    for (;;) {
      auto r = co_await flow->conn->ReadFrom(asio::buffer(flow->buffer));
      bool failed = static_cast<bool>(std::get<0>(r));
      // A failed read is sent too, since ReadFrom relies on it to remove the stream.
      auto [ec] = co_await hub->results.async_send(net::error_code{}, flow, r, asio::as_tuple(asio::use_awaitable));
      if (ec || failed) co_return;
      // The copied channel has room for one signal, so nothing is lost when ReadFrom copies and
      // signals before this wait begins.
      auto [cec] = co_await flow->copied.async_receive(asio::as_tuple(asio::use_awaitable));
      if (cec) co_return;
    }
  }

  std::shared_ptr<Flow> Find(const SocketAddr& to) {
    std::lock_guard lock(mu_);
    for (auto& f : flows_) {
      // An unset destination is claimed by whatever address is looked up first, on the assumption
      // that the first datagram goes to the host the stream was opened for.
      if (!f->destination.Valid()) f->destination = to;  // the first, named by its host
      if (f->destination == to) return f;
    }
    return nullptr;
  }
  std::shared_ptr<Flow> Add(PacketConnPtr conn, SocketAddr to) {
    auto flow = std::make_shared<Flow>(ex_, std::move(conn), to);
    std::shared_ptr<Flow> evicted;
    {
      std::lock_guard lock(mu_);
      flow->conn->SetReadDeadline(read_deadline_);
      flow->conn->SetWriteDeadline(write_deadline_);
      flows_.push_back(flow);
      // Adding a 65th stream evicts the oldest by opening order, not the least used. When its read
      // then fails, Remove finds nothing to erase and still counts the others, so ReadFrom carries
      // on.
      if (flows_.size() > kMaxStreams) {
        evicted = std::move(flows_.front());
        flows_.pop_front();
      }
    }
    if (evicted) evicted->conn->Close();
    // Started only after the flow is in the list, so that a result reaching ReadFrom belongs to a
    // stream Remove can count.
    asio::co_spawn(ex_, Pump(hub_, flow), asio::detached);
    return flow;
  }
  // The streams left.
  std::size_t Remove(const std::shared_ptr<Flow>& flow) {
    flow->conn->Close();
    std::lock_guard lock(mu_);
    std::erase(flows_, flow);
    return flows_.size();
  }

  asio::any_io_executor ex_;
  Opener open_;
  Metadata md_;
  DNSPrefer prefer_;
  std::shared_ptr<Hub> hub_;
  // Guards the list and the two deadlines. It is released before every co_await, so a suspended
  // coroutine does not hold it.
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Flow>> flows_;
  net::Deadline read_deadline_ = net::kNoDeadline;
  net::Deadline write_deadline_ = net::kNoDeadline;
};

}  // namespace

PacketConnPtr NewStreamPacketConn(net::StreamPtr stream, std::unique_ptr<PacketFraming> framing, DNSPrefer prefer,
                                  std::string remote_destination) {
  auto conn = std::make_shared<StreamPacketConn>(std::move(stream), std::move(framing), prefer);
  conn->SetRemoteDestination(std::move(remote_destination));
  return conn;
}

// ---- the proxy -------------------------------------------------------------------------

namespace {

// Joins a carrier with a protocol: the first says how to reach the server, the second what to say
// there. Both are fixed at construction, and each dial or listen opens its own connection.
class CarrierProxy final : public Base, public std::enable_shared_from_this<CarrierProxy> {
 public:
  CarrierProxy(BaseOption base, Carrier carrier, std::unique_ptr<const CarrierProtocol> protocol)
      : Base(std::move(base)), carrier_(std::move(carrier)), protocol_(std::move(protocol)) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Dial(md));
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& md) override {
    return socks5::WithoutCancelThrow(Listen(md));
  }

 private:
  asio::awaitable<Result<net::StreamPtr>> Open(const Metadata& md, bool udp) {
    auto carrier = co_await DialCarrier(Dialer(), Addr(), carrier_);
    if (!carrier) co_return carrier.error();
    // The dial may have succeeded after the caller gave up, so the stream is closed before the
    // protocol sends its header.
    if (co_await socks5::Cancelled()) {
      (*carrier)->Close();
      co_return Aborted();
    }
    co_return co_await protocol_->Open(std::move(carrier).value(), udp, md);
  }

  asio::awaitable<Result<ConnPtr>> Dial(Metadata& md) {
    if (!md.Valid()) co_return Errorf("%s: no destination address", protocol_->Kind());
    auto stream = co_await Open(md, false);
    if (!stream) co_return stream.error();
    co_return NewConn(std::move(stream).value(), md.RemoteAddress(), /*need_handshake=*/true);
  }

  asio::awaitable<Result<PacketConnPtr>> Listen(Metadata& md) {
    // These refusals come before any dialling, so an unusable request costs no connection.
    if (!SupportUDP()) co_return Errorf("%s %s: udp is not enabled: %w", protocol_->Kind(), Name(), ErrNotSupport);
    if (auto pending = protocol_->UdpPending(); !pending.empty())
      co_return Errorf("%s: %s: %w", protocol_->Kind(), pending, ErrNotSupport);
    if (!md.Valid()) co_return Errorf("%s: no destination address", protocol_->Kind());
    // The first stream is opened at once, so a server that cannot be reached fails the listen
    // itself and not a later write.
    auto first = co_await OpenPackets(md);
    if (!first || !protocol_->OneDestinationPerStream()) co_return first;
    auto self = shared_from_this();
    // The closure owns a reference to the proxy, because streams for new destinations may be
    // opened long after Listen has returned.
    auto open = [self](Metadata md) -> asio::awaitable<Result<PacketConnPtr>> { co_return co_await self->OpenPackets(md); };
    co_return std::make_shared<StreamPerDestination>(co_await asio::this_coro::executor, std::move(open), md,
                                                     std::move(first).value(), Prefer());
  }

  asio::awaitable<Result<PacketConnPtr>> OpenPackets(const Metadata& md) {
    auto stream = co_await Open(md, true);
    if (!stream) co_return stream.error();
    co_return NewStreamPacketConn(std::move(stream).value(), protocol_->Framing(md), Prefer(), md.RemoteAddress());
  }

  Carrier carrier_;
  std::unique_ptr<const CarrierProtocol> protocol_;
};

}  // namespace

ProxyAdapterPtr NewCarrierProxy(BaseOption base, Carrier carrier, std::unique_ptr<const CarrierProtocol> protocol) {
  // Shared ownership is required: Listen calls shared_from_this, which throws on an object no
  // shared_ptr owns.
  return std::make_shared<CarrierProxy>(std::move(base), std::move(carrier), std::move(protocol));
}

}  // namespace vornik::outbound
