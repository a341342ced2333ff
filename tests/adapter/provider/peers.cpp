/*
 * Implements loopback peers that tests can steer while connections are open, plus the threads that
 * run coroutines and collect log messages. The origin and relay handlers run on the peer loop and
 * share atomics with the test, which changes delay, status or reachability through them. Each
 * handler holds a shared pointer to that state. Runner and LogTap own their threads, and their
 * destructors must make the thread loops end before joining them.
 */
#include "tests/adapter/provider/peers.h"

#include <array>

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

namespace vornik::provider::test {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors come back as the first tuple element instead of being thrown, so a peer that hangs up
// simply ends a loop.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<Origin> StartOrigin(PeerLoop& loop) {
  auto origin = std::make_shared<Origin>();
  origin->port = outbound::test::StartScripted(loop, [origin](tcp::socket& s) -> asio::awaitable<void> {
    Origin& o = *origin;
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", kTok);
      if (ec) co_return;
      // Removes just the request head; bytes of a following request stay buffered for the next
      // round.
      buf.consume(n);
      int now = ++o.in_flight;
      // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop stops
      // once another connection has stored an equal or higher value.
      for (int seen = o.max_in_flight; now > seen && !o.max_in_flight.compare_exchange_weak(seen, now);) {
      }
      if (int d = o.delay_ms; d > 0) {
        asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(d));
        co_await t.async_wait(kTok);
      }
      // Lowered before the answer is written, so a client that reacts to its answer with a new
      // request is not counted twice.
      --o.in_flight;
      ++o.requests;
      std::string answer = "HTTP/1.1 " + std::to_string(o.status.load()) + " Answer\r\nContent-Length: 0\r\n\r\n";
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), kTok);
      if (wec) co_return;
    }
  });
  return origin;
}

std::string Origin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

namespace {

asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to, const std::atomic<int>* delay_ms) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTok);
    if (ec) break;
    // The wait applies to each chunk and holds up further reading: three chunks at 100 ms take at
    // least 300 ms.
    if (delay_ms && *delay_ms > 0) {
      asio::steady_timer t(from.get_executor(), std::chrono::milliseconds(delay_ms->load()));
      co_await t.async_wait(kTok);
    }
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTok);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Passes on the end of one direction only, so the opposite Pump can still deliver data.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Relay::Relay(PeerLoop& loop, std::uint16_t upstream) {
  state_->upstream = upstream;
  // The handler captures this copy rather than the Relay itself, so it does not depend on the
  // object's lifetime.
  auto state = state_;
  port_ = outbound::test::StartScripted(loop, [state](tcp::socket& client) -> asio::awaitable<void> {
    // Counted before the down check, so refused connections show up in Accepted too.
    ++state->accepted;
    if (state->down) co_return;
    tcp::socket server(client.get_executor());
    auto [ec] = co_await server.async_connect({asio::ip::make_address("127.0.0.1"), state->upstream}, kTok);
    if (ec) co_return;
    // Waits for both directions, which keeps both sockets alive until neither Pump uses them.
    co_await (Pump(client, server, nullptr) && Pump(server, client, &state->delay_ms));
  });
}

// Without the work guard, run() would return as soon as no coroutine was pending.
Runner::Runner() : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runner::~Runner() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

LogTap::LogTap() : sub_(log::Subscribe(log::Level::Debug)) {
  reader_ = std::thread([this] {
    while (auto e = sub_->Next()) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(e->payload));
    }
  });
}

LogTap::~LogTap() {
  // Unsubscribing makes Next return nothing and lets the reader finish; joining first would wait
  // forever.
  log::Unsubscribe(sub_);
  reader_.join();
}

int LogTap::Count(const std::string& fragment) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) ++n;
  return n;
}

bool LogTap::WaitFor(const std::string& fragment, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Count(fragment) > 0; }, limit);
}

}  // namespace vornik::provider::test
