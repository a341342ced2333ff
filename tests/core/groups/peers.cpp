/*
 * Runs the peers as coroutines on the one thread of PeerLoop. Listen opens a loopback port and
 * starts a handler per accepted connection: Serve answers for Origin, while two Pump calls copy
 * bytes for Relay and count destinations. Listeners go on until the loop ends, so handlers share
 * state with Origin and Relay through shared_ptr instead of pointing at the objects, and the test
 * thread reaches that state through atomics and a mutex. Upstream stands apart as a child process.
 */
#include "tests/core/groups/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornik::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Errors come back as the first tuple element instead of being thrown, so each loop can end on
// them quietly.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

template <class Serve>
std::uint16_t Listen(PeerLoop& loop, Serve serve) {
  tcp::acceptor acceptor(loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = acceptor.local_endpoint().port();
  // The acceptor already listens here, so a client may connect as soon as the port is returned.
  // The lambda captures nothing: its parameters live in the coroutine frame, while captures would
  // die with the temporary closure.
  asio::co_spawn(
      loop.io(),
      [](tcp::acceptor acceptor, Serve serve) -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(kTok);
          if (ec) co_return;
          asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
        }
      }(std::move(acceptor), std::move(serve)),
      asio::detached);
  return port;
}

asio::awaitable<void> Serve(tcp::socket s, std::shared_ptr<std::atomic<int>> hold_ms) {
  asio::streambuf in;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", kTok);
    if (ec) co_return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    // Drops only this request's header; bytes of a following request that were read along with it
    // stay for the next round.
    in.consume(n);
    bool is_head = head.rfind("HEAD ", 0) == 0;
    if (head.rfind("GET /hold ", 0) == 0) {
      asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(hold_ms->load()));
      co_await t.async_wait(kTok);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\n";
    if (!is_head) reply += "origin";
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(reply), kTok);
    if (wec) co_return;
  }
}

// The destination port of a SOCKS5 greeting and CONNECT request without
// authentication, once enough of them has been seen.
std::optional<std::uint16_t> SocksDestination(const std::vector<std::uint8_t>& b) {
  if (b.size() < 2 || b[0] != 5) return std::nullopt;
  // For 05 01 00 followed by 05 01 00 01 7f 00 00 01 1f 90, at is 3, addr is 7, len is 4 and the
  // port is 0x1f90, 8080.
  std::size_t at = 2 + b[1];  // after the methods
  // Five bytes reach past the address type to the first address byte, which is the length when the
  // address is a name.
  if (b.size() < at + 5) return std::nullopt;
  std::size_t addr = at + 4;
  std::size_t len = b[at + 3] == 1 ? 4 : b[at + 3] == 4 ? 16 : 1 + b[addr];
  if (b.size() < addr + len + 2) return std::nullopt;
  return static_cast<std::uint16_t>(b[addr + len] << 8 | b[addr + len + 1]);
}

asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to, std::shared_ptr<Relay::State> state, bool upstream) {
  std::array<char, 16384> buf;
  std::vector<std::uint8_t> head;
  bool learned = upstream;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTok);
    if (ec) break;
    if (!learned) {
      head.insert(head.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto port = SocksDestination(head)) {
        learned = true;
        std::lock_guard lock(state->mu);
        // Counted before the bytes are forwarded, so a client that has its reply finds the count
        // already raised.
        ++state->carried[*port];
      } else if (head.size() > 512) {
        learned = true;
      }
    }
    if (upstream && state->delay_ms > 0) {
      asio::steady_timer t(from.get_executor(), std::chrono::milliseconds(state->delay_ms.load()));
      co_await t.async_wait(kTok);
    }
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTok);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Passes on the end of the stream while the other direction may still be sending.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

PeerLoop::PeerLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

PeerLoop::~PeerLoop() {
  // The thread must be joined before io_ is destroyed, which then frees the coroutines still
  // suspended.
  work_.reset();
  io_.stop();
  thread_.join();
}

Origin::Origin(PeerLoop& loop) {
  port = Listen(loop, [hold = hold_ms](tcp::socket s) { return Serve(std::move(s), hold); });
}

std::string Origin::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

Relay::Relay(PeerLoop& loop, std::uint16_t upstream) {
  // Set before Listen, since a connection can arrive at once. Each connection loads it anew, so
  // SetUpstream affects later ones only.
  state_->upstream = upstream;
  port_ = Listen(loop, [state = state_](tcp::socket client) -> asio::awaitable<void> {
    return [](tcp::socket client, std::shared_ptr<State> state) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      tcp::socket server(client.get_executor());
      auto [ec] = co_await server.async_connect({asio::ip::make_address("127.0.0.1"), state->upstream.load()}, kTok);
      if (ec) co_return;  // the upstream is stopped: the client sees the door close
      // Both pumps refer to sockets in this frame, so it waits until both have returned.
      co_await (Pump(client, server, state, false) && Pump(server, client, state, true));
    }(std::move(client), state);
  });
}

int Relay::CarriedTo(std::uint16_t destination) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->carried.find(destination);
  return it == state_->carried.end() ? 0 : it->second;
}

Upstream::Upstream() { Restart(); }

void Upstream::Restart() {
  process_.reset();
  port_ = FreePort();
  process_.emplace(Process::Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}));
  // A process that never starts listening is dropped, which makes Running() false.
  if (!WaitListening(port_)) process_.reset();
}

}  // namespace vornik::test
