/*
 * Provides the servers that the Shadowsocks client is tested against: ss-server as a child
 * process, and an in-process server that relays on loopback. The in-process one runs an accept
 * loop and a datagram loop on the caller's PeerLoop, sharing one port number. An accepted TCP
 * stream is pumped to its target in both directions or, under a magic name, unpacked into
 * datagrams. Plain datagrams go through a session per client address, whose own coroutine brings
 * the answers back. These coroutines are detached, so sessions and the UDP socket are held by
 * shared_ptr, and the loops end when a receive or accept fails.
 */
#include "tests/transport/shadowsocks/ss_peers.h"

#include <array>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/socket_stream.h"
#include "tests/support/process.h"

namespace vornik::shadowsocks::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The result is never null; an empty error is what marks success. The free port is found before
// ss-server binds it, so another process may take it in between, which is why up to three ports
// are tried.
std::unique_ptr<Program> StartSsServer(const std::string& cipher, const std::string& password) {
  auto p = std::make_unique<Program>();
  std::string path = vornik::test::FindProgram("ss-server");
  if (path.empty()) {
    p->error = "ss-server is not installed (Debian package shadowsocks-libev)";
    return p;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    p->port = outbound::test::FreeTcpPort();
    p->process.emplace(vornik::test::Process::Spawn(
        {path, "-s", "127.0.0.1", "-p", std::to_string(p->port), "-k", password, "-m", cipher, "-u", "-t", "30"}));
    if (outbound::test::WaitListening(p->port)) {
      // Clears the text an earlier attempt may have left, since callers take any text here as
      // failure.
      p->error.clear();
      return p;
    }
    // The output has to be collected before the process is killed and its object destroyed.
    p->error = "ss-server did not start listening: " + p->process->Stderr() + p->process->Stdout();
    p->process->Kill();
    p->process.reset();
  }
  return p;
}

namespace {

// Uses just the address and port. A domain is not resolved here, so a datagram that names one has
// to be dropped before this call.
udp::endpoint Endpoint(const Socksaddr& a) {
  const auto& b = a.ip.Bytes();
  if (a.ip.Is4()) return {asio::ip::address_v4({b[0], b[1], b[2], b[3]}), a.port};
  return {asio::ip::address_v6(b), a.port};
}

// The domain stays empty, which marks the result as a plain address.
Socksaddr FromEndpoint(const udp::endpoint& ep) {
  Socksaddr a;
  a.ip = *IpAddr::Parse(ep.address().to_string());
  a.port = ep.port();
  return a;
}

asio::awaitable<void> Pump(net::Stream& from, net::Stream& to) {
  std::vector<char> buf(32768);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTok);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTok);
    if (wec) break;
  }
  // Closes just the sending half, so the end of one direction reaches the peer while the other
  // pump can still deliver the rest of an answer.
  to.ShutdownWrite();
}

asio::awaitable<void> RelayUoT(net::StreamPtr stream, bool v2) {
  if (v2) {
    auto [ec, connect, dest] = co_await ReadUoTRequest(*stream);
    if (ec || connect) co_return;  // connected mode is not used by the client
  }
  auto ex = co_await asio::this_coro::executor;
  // One socket on a free port serves all targets of this stream; each packet's header says where
  // it goes.
  udp::socket socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, to, len] = co_await ReadUoTPacketHeader(*stream);
      if (ec) co_return;
      auto [rec, n] = co_await asio::async_read(*stream, asio::buffer(buf.data(), len), kTok);
      if (rec) co_return;
      co_await socket.async_send_to(asio::buffer(buf.data(), len), Endpoint(to), kTok);
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    std::array<std::uint8_t, kMaxUoTHeaderLen> head;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kTok);
      if (ec) co_return;
      std::size_t h = PutUoTPacketHeader(FromEndpoint(from), n, head.data());
      std::array<asio::const_buffer, 2> packet{asio::buffer(head.data(), h), asio::buffer(buf.data(), n)};
      // Header and payload go out in one write, and no other coroutine writes to this stream, so a
      // packet's frame stays in one piece.
      auto [wec, w] = co_await asio::async_write(*stream, packet, kTok);
      if (wec) co_return;
    }
  };
  // Whichever side ends first cancels the other. Without that, down would keep waiting for
  // datagrams after the client has closed the stream.
  co_await (up() || down());
  stream->Close();
}

asio::awaitable<void> ServeTcp(tcp::socket socket, MethodPtr method) {
  auto accepted = co_await AcceptServerStream(std::make_shared<net::SocketStream>(std::move(socket)), method);
  if (!accepted) co_return;  // closes the connection
  auto [stream, target] = std::move(accepted).value();
  if (target.domain == kUoTMagicV1 || target.domain == kUoTMagicV2) {
    co_await RelayUoT(stream, target.domain == kUoTMagicV2);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::socket out(ex);
  auto ep = Endpoint(target);
  auto [ec] = co_await out.async_connect(tcp::endpoint(ep.address(), ep.port()), kTok);
  if (ec) {
    stream->Close();
    co_return;
  }
  net::SocketStream origin(std::move(out));
  // Waits for both directions, because origin and stream are used by both pumps and one may finish
  // long before the other.
  co_await (Pump(*stream, origin) && Pump(origin, *stream));
  stream->Close();
}

// Each client has its own relay socket, so whatever arrives there belongs to that client. Decoding
// and the answers share one codec and with it the session's state.
struct UdpSession {
  PacketCodec codec;
  udp::socket relay;
  UdpSession(MethodPtr m, asio::any_io_executor ex)
      : codec(std::move(m), true), relay(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
};

// Answers from the targets back to one client.
asio::awaitable<void> Downlink(std::shared_ptr<UdpSession> session, std::shared_ptr<udp::socket> socket,
                               udp::endpoint client) {
  // The output buffer has 512 bytes more than the largest datagram, as room for the address and
  // what sealing adds.
  std::vector<std::uint8_t> in(65536), out(65536 + 512);
  for (;;) {
    udp::endpoint from;
    auto [rec, m] = co_await session->relay.async_receive_from(asio::buffer(in), from, kTok);
    if (rec) co_return;
    // The sender's address is sealed in with the payload, so the client learns which target
    // answered.
    auto sealed = session->codec.Encode(FromEndpoint(from), {in.data(), m}, out);
    if (!sealed) co_return;
    co_await socket->async_send_to(asio::buffer(out.data(), *sealed), client, kTok);
  }
}

asio::awaitable<void> ServeUdp(std::shared_ptr<udp::socket> socket, MethodPtr method) {
  std::map<udp::endpoint, std::shared_ptr<UdpSession>> sessions;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint client;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), client, kTok);
    if (ec) co_return;
    // Creates an empty slot for a client address not seen before. The session has to exist before
    // the datagram is opened, because decoding goes through its codec.
    auto& session = sessions[client];
    if (!session) {
      session = std::make_shared<UdpSession>(method, socket->get_executor());
      asio::co_spawn(socket->get_executor(), Downlink(session, socket, client), asio::detached);
    }
    auto packet = session->codec.Decode({buf.data(), n});
    // Skips a datagram that does not open or that names a domain; the loop goes on, so one bad
    // packet does not stop the other clients.
    if (!packet || !packet->addr.domain.empty()) continue;
    co_await session->relay.async_send_to(asio::buffer(packet->payload.data(), packet->payload.size()),
                                          Endpoint(packet->addr), kTok);
  }
}

}  // namespace

std::uint16_t StartOwnServer(PeerLoop& loop, MethodPtr method) {
  // Port 0 lets the system choose; the UDP socket then binds the same number. Both are bound
  // before the function returns, so a client may connect at once.
  tcp::acceptor acceptor(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = acceptor.local_endpoint().port();
  auto udp_socket =
      std::make_shared<udp::socket>(loop.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(loop.io(), ServeUdp(udp_socket, method), asio::detached);
  // The lambda takes its state as parameters, which are moved into the coroutine frame. Captures
  // would be lost with the temporary lambda while the loop is still running.
  asio::co_spawn(
      loop.io(),
      [](tcp::acceptor acceptor, MethodPtr method) -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(kTok);
          if (ec) co_return;
          asio::co_spawn(acceptor.get_executor(), ServeTcp(std::move(socket), method), asio::detached);
        }
      }(std::move(acceptor), std::move(method)),
      asio::detached);
  return port;
}

}  // namespace vornik::shadowsocks::test
