// The DNS server on the "listen" address: UDP and TCP, answered through
// the published service. Clients are admitted like those of the proxy
// ports (loopback only unless allow-lan), and in-flight work is bounded so
// a flood can neither exhaust memory nor cycle the fake-IP pool freely.
#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/socket_stream.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "component/dialer/dialer.h"
#include "component/dialer/listen.h"
#include "dns/fast_answer.h"
#include "dns/service.h"
#include "listener/lan.h"
#include "log/log.h"

namespace vornik::dns {
namespace {

constexpr std::size_t kMaxUdpInFlight = 1024;
constexpr std::size_t kMaxTcpConns = 256;
constexpr std::size_t kUdpAnswerMax = 1232;
constexpr auto kTcpIdle = std::chrono::seconds(10);

// One listener on one address, shared by ServeUdp, ServeTcp and the coroutines they spawn. Each of
// those holds a shared_ptr, so the object outlives g_server.reset() until the last of them
// returns.
struct Server : std::enable_shared_from_this<Server> {
  // Atomic so that ReCreateServer can swap the service without taking mu while queries run; a
  // query keeps the pointer it has loaded.
  std::atomic<ServicePtr> service;
  // Held by Close, by ServeUdp and ServeTcp while they publish a socket, and by AnswerUdp while it
  // sends, so Close can't pull the socket away in the middle of such a send.
  std::mutex mu;
  std::optional<asio::ip::udp::socket> udp;
  std::optional<asio::ip::tcp::acceptor> tcp;
  bool closed = false;
  std::atomic<std::size_t> udp_in_flight{0};
  std::atomic<std::size_t> tcp_conns{0};

  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    boost::system::error_code ec;
    if (tcp) tcp->close(ec);
    if (udp) udp->close(ec);
  }
};

// Guards g_address and g_server. ReCreateServer calls Close with it held, so the lock order is
// g_mu first, then Server::mu; taking them the other way round could deadlock.
std::mutex g_mu;
std::string g_address;
std::shared_ptr<Server> g_server;

// Local clients always; others only with allow-lan and inside its prefixes.
bool Admitted(const SocketAddr& client) {
  IpAddr ip = client.ip.Unmap();
  if (ip.IsLoopback()) return true;
  return CurrentLanSettings().allow_lan && IsLanAllowed(client);
}

SocketAddr FromEndpoint(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v4()) return {IpAddr::V4(a.to_v4().to_uint()), port};
  return {IpAddr::V6(a.to_v6().to_bytes()).Unmap(), port};
}

asio::awaitable<void> AnswerUdp(std::shared_ptr<Server> server, std::vector<std::uint8_t> query,
                                asio::ip::udp::endpoint peer) {
  // Gives back the slot ServeUdp took before spawning, whichever co_return is reached. The raw
  // pointer stays valid because the server parameter outlives the locals.
  struct Release {
    Server* s;
    ~Release() { s->udp_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  } release{server.get()};
  auto request = Unpack(query);
  if (!request) {
    // The header alone is enough to say so; shorter than that is noise.
    if (query.size() < 12) co_return;
    // A bare header: the id is copied, 0x80 sets the response bit, 0x78 keeps the opcode, and the
    // zeroed counts announce no records. A third byte of 0x01 (recursion desired) comes back as
    // 0x80.
    std::uint8_t reply[12] = {query[0], query[1], static_cast<std::uint8_t>(0x80 | (query[2] & 0x78)), RcodeFormatError};
    std::lock_guard lock(server->mu);
    if (server->closed || !server->udp) co_return;
    boost::system::error_code ec;
    server->udp->send_to(asio::buffer(reply), peer, 0, ec);
    co_return;
  }
  auto service = server->service.load();
  Result<Msg> result = service ? co_await service->ServeMsg(*request) : Result<Msg>(resolver::ErrIPNotFound);
  Msg answer;
  if (result) {
    answer = std::move(*result);
    answer.id = request->id;
    answer.response = true;
    answer.question = request->question;
    // The smaller limit wins: a request without an OPT record is held to 512 bytes, one that
    // offers 4096 to 1232.
    Truncate(answer, std::min(UdpSize(*request), kUdpAnswerMax));
  } else {
    answer = ServFail(*request);
  }
  std::string wire;
  if (PackCompressed(answer, wire)) co_return;
  std::lock_guard lock(server->mu);  // send_to is quick and never waits here
  if (server->closed || !server->udp) co_return;
  boost::system::error_code ec;
  server->udp->send_to(asio::buffer(wire), peer, 0, ec);
}

asio::awaitable<void> ServeUdp(std::shared_ptr<Server> server, std::string address, std::int64_t mark) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<dialer::Option> opts;
  if (mark) opts.push_back(dialer::WithRoutingMark(static_cast<int>(mark)));
  std::string_view host, port;
  SplitHostPort(address, host, port);
  auto sock = dialer::ListenPacket(ex, "udp", address, SocketAddr{IpAddr::Parse(host).value_or(IpAddr()), 0}, opts);
  if (!sock) {
    log::Errorln("Start DNS server(UDP) error: %s", sock.error());
    co_return;
  }
  boost::system::error_code ec;
  sock->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) log::Warnln("Failed to Reuse UDP Address: %s", ec.message());
  {
    std::lock_guard lock(server->mu);
    // Close may have run while the socket was being opened. Because closed is checked under mu,
    // the socket is either dropped here or published early enough for Close to find it.
    if (server->closed) co_return;
    server->udp.emplace(std::move(*sock));
  }
  server->udp->non_blocking(true, ec);  // a full send buffer drops the answer; the client retries
  log::Infoln("DNS server(UDP) listening at: %s", address);
  std::vector<std::uint8_t> buf(65535);
  std::uint8_t answer[512 + 64];
  for (;;) {
    asio::ip::udp::endpoint peer;
    auto [err, n] = co_await server->udp->async_receive_from(asio::buffer(buf), peer, asio::as_tuple(asio::use_awaitable));
    if (err) {
      if (err == asio::error::operation_aborted || server->closed) co_return;
      continue;  // e.g. an ICMP error of an earlier answer
    }
    if (!Admitted(FromEndpoint(peer.address(), peer.port()))) continue;
    if (auto service = server->service.load()) {
      // Zero means the query was not answered here, and it goes on to AnswerUdp. Answers from this
      // path are sent inline and take no in-flight slot.
      if (std::size_t len = AnswerFakeIPQuery(*service, buf.data(), n, answer, sizeof answer)) {
        server->udp->send_to(asio::buffer(answer, len), peer, 0, ec);
        continue;
      }
    }
    // fetch_add returns the count before the addition, so with 1024 in flight the next query sees
    // 1024, undoes its increment and is dropped. Counting before the spawn keeps the bound even if
    // the coroutine starts late.
    if (server->udp_in_flight.fetch_add(1, std::memory_order_relaxed) >= kMaxUdpInFlight) {
      server->udp_in_flight.fetch_sub(1, std::memory_order_relaxed);
      continue;  // overloaded: the client retries
    }
    // The datagram is copied because the next receive overwrites buf while AnswerUdp may still be
    // waiting for the service.
    asio::co_spawn(ex, AnswerUdp(server, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), peer),
                   asio::detached);
  }
}

asio::awaitable<void> ServeTcpConn(std::shared_ptr<Server> server, asio::ip::tcp::socket socket) {
  struct Release {
    Server* s;
    ~Release() { s->tcp_conns.fetch_sub(1, std::memory_order_relaxed); }
  } release{server.get()};
  // RelayDnsConn closes the stream when it returns, and it answers through the process-wide
  // service, not server->service. The read deadline is renewed per query, so the timeout limits
  // idle time and not the life of the connection.
  auto stream = std::make_shared<net::SocketStream>(std::move(socket));
  (void)co_await RelayDnsConn(stream, std::chrono::duration_cast<std::chrono::milliseconds>(kTcpIdle));
}

asio::awaitable<void> ServeTcp(std::shared_ptr<Server> server, std::string address, std::int64_t mark) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<dialer::Option> opts;
  if (mark) opts.push_back(dialer::WithRoutingMark(static_cast<int>(mark)));
  auto acceptor = dialer::Listen(ex, "tcp", address, opts);
  if (!acceptor) {
    log::Errorln("Start DNS server(TCP) error: %s", acceptor.error());
    co_return;
  }
  {
    std::lock_guard lock(server->mu);
    if (server->closed) co_return;
    server->tcp.emplace(std::move(*acceptor));
  }
  log::Infoln("DNS server(TCP) listening at: %s", address);
  for (;;) {
    auto [err, socket] = co_await server->tcp->async_accept(asio::as_tuple(asio::use_awaitable));
    if (err) {
      if (err == asio::error::operation_aborted || server->closed) co_return;
      asio::steady_timer wait(ex, std::chrono::milliseconds(100));  // out of descriptors: let some close
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    // remote_endpoint fails when the client has already gone. Moving on destroys the socket, which
    // closes the connection.
    if (ec || !Admitted(FromEndpoint(peer.address(), peer.port()))) continue;
    if (server->tcp_conns.fetch_add(1, std::memory_order_relaxed) >= kMaxTcpConns) {
      server->tcp_conns.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    asio::co_spawn(ex, ServeTcpConn(server, std::move(socket)), asio::detached);
  }
}

}  // namespace

void ReCreateServer(const std::string& address, ServicePtr service, std::int64_t routing_mark) {
  std::lock_guard lock(g_mu);
  if (g_server && address == g_address && service) {
    g_server->service.store(std::move(service));
    return;
  }
  if (g_server) {
    // The old sockets are closed before the new coroutines are spawned, so a new address that
    // overlaps the old one, such as another host on the same port, finds the port free.
    g_server->Close();
    g_server.reset();
  }
  g_address.clear();
  if (address.empty() || !service) return;
  std::string_view host, port;
  if (!SplitHostPort(address, host, port)) {
    log::Errorln("Start DNS server error: %s", Errorf("address %s: missing port in address", address));
    return;
  }
  if (port.empty() || port == "0") return;
  g_address = address;
  auto server = std::make_shared<Server>();
  server->service.store(std::move(service));
  g_server = server;
  auto ex = Runtime::Get().Executor();
  asio::co_spawn(ex, ServeUdp(server, address, routing_mark), asio::detached);
  asio::co_spawn(ex, ServeTcp(server, address, routing_mark), asio::detached);
}

std::string ServerAddress() {
  std::lock_guard lock(g_mu);
  return g_address;
}

}  // namespace vornik::dns
