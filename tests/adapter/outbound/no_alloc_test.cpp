// After the handshake a proxied connection is on the relay's hot path: its
// reads and writes, and the UDP association's datagrams, must not allocate
// more than the bare socket under them does. The heap is watched by replacing operator
// new; only the test thread's allocations count (the peers run elsewhere).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/http.h"
#include "adapter/outbound/socks5.h"
#include "component/dialer/dialer.h"
#include "tests/adapter/outbound/proxy_peers.h"

namespace {
// Initialised with a constant, so operator new may touch it even while other globals are still
// being constructed.
thread_local long t_allocations = 0;
}

// Replaces the global operator for the whole test program. A request for 0 bytes becomes 1,
// because malloc(0) may return null and that would be taken for a failure.
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  ++t_allocations;
  std::size_t al = static_cast<std::size_t>(a);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc may require: 70 bytes at
  // alignment 64 give (70 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
// The array forms forward to the single-object forms, so an allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Reports failure as null, since it must not throw.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every form of delete ends in free, which accepts memory from both malloc and aligned_alloc, so
// it does not matter which new a pointer came from.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vornik::outbound::test {
namespace {

// Errors come back as the first element of a tuple rather than as exceptions, so a closed
// connection is an ordinary result.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Rounds run before counting starts, so that one-time costs such as filling Asio's per-thread
// memory cache stay out of the figure.
constexpr int kWarmUp = 50;
constexpr int kRounds = 500;

// Runs f on a private io_context on this thread and returns what it gives.
template <class F>
long RunCounting(F f) {
  asio::io_context io;
  // -1 stands for no result: f threw, gave up by itself, or had not finished within the 20
  // seconds. The coroutine of a capturing lambda reads its captures from f, which is why f is held
  // here until io is gone.
  long out = -1;
  asio::co_spawn(io, f(), [&](std::exception_ptr e, long n) {
    out = e ? -1 : n;
    // Ends run_for as soon as the number is known, even if other work is still queued.
    io.stop();
  });
  io.run_for(20s);
  return out;
}

// Allocations of kRounds one-byte echoes over s, after a warm-up.
asio::awaitable<long> StreamRounds(net::Stream& s) {
  char x = 'x', y = 0;
  // One round is a write followed by the read of its echo, so no more than one byte is under way
  // at a time.
  auto once = [&]() -> asio::awaitable<bool> {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(&x, 1), kTok);
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(&y, 1), kTok);
    co_return !wec && !rec;
  };
  for (int i = 0; i < kWarmUp; ++i)
    if (!co_await once()) co_return -1;
  // Taken after the warm-up; the difference covers the kRounds rounds alone.
  long before = t_allocations;
  for (int i = 0; i < kRounds; ++i)
    if (!co_await once()) co_return -1;
  co_return t_allocations - before;
}

// A SOCKS5 server without authentication that echoes after the reply.
asio::awaitable<void> EchoingSocks5(tcp::socket& s) {
  std::array<std::uint8_t, 512> buf;
  // Three bytes: the version, a count of one method, and that method.
  co_await asio::async_read(s, asio::buffer(buf, 3), kTok);
  co_await asio::async_write(s, asio::buffer(std::array<std::uint8_t, 2>{5, 0}), kTok);
  // Four fixed bytes, four of address and two of port. The destination is read but not dialed;
  // this peer does the echoing itself.
  co_await asio::async_read(s, asio::buffer(buf, 10), kTok);  // an IPv4 destination
  co_await asio::async_write(s, asio::buffer(std::array<std::uint8_t, 10>{5, 0, 0, 1, 127, 0, 0, 1, 0, 1}), kTok);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), kTok);
  }
}

Metadata Dest(std::uint16_t port, NetWork network = NetWork::TCP) {
  Metadata md;
  md.NetWork = network;
  md.DstIP = *IpAddr::Parse("127.0.0.1");
  md.DstPort = port;
  return md;
}

TEST(NoAllocation, ProxiedStreamsCostWhatTheSocketCosts) {
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  std::uint16_t socks_port = StartScripted(loop, EchoingSocks5);
  // An HTTP proxy whose answer carries early bytes, so the connection keeps
  // a prefix layer.
  std::uint16_t http_port = StartScripted(loop, [](tcp::socket& s) -> asio::awaitable<void> {
    std::string head;
    co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTok);
    // The "!" follows the blank line in the same write, so it can reach the client together with
    // the header.
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n!";
    co_await asio::async_write(s, asio::buffer(answer), kTok);
    std::array<char, 512> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), kTok);
    }
  });

  long raw = RunCounting([&]() -> asio::awaitable<long> {
    auto s = co_await dialer::DialContext("tcp", "127.0.0.1:" + std::to_string(echo));
    if (!s) co_return -1;
    co_return co_await StreamRounds(**s);
  });
  // A failed baseline would be -1 and would equal a proxied run that also failed, so it has to be
  // ruled out before any comparison.
  ASSERT_GE(raw, 0);

  Socks5Option so;
  so.Name = "s5";
  so.Server = "127.0.0.1";
  so.Port = socks_port;
  auto socks = NewSocks5(so);
  ASSERT_TRUE(socks.ok());
  long via_socks = RunCounting([&]() -> asio::awaitable<long> {
    Metadata md = Dest(echo);
    auto c = co_await (*socks)->DialContext(md);
    if (!c) co_return -1;
    co_return co_await StreamRounds(**c);
  });
  // Exact equality: one extra allocation per round would show up as 500 more.
  EXPECT_EQ(via_socks, raw);

  HttpOption ho;
  ho.Name = "h";
  ho.Server = "127.0.0.1";
  ho.Port = http_port;
  auto http = NewHttp(ho);
  ASSERT_TRUE(http.ok());
  long via_http = RunCounting([&]() -> asio::awaitable<long> {
    Metadata md = Dest(echo);
    auto c = co_await (*http)->DialContext(md);
    if (!c) co_return -1;
    char early = 0;
    // Takes the "!" out first. Left in, it would answer the first round, and each later read would
    // get the echo of the round before.
    co_await asio::async_read(**c, asio::buffer(&early, 1), kTok);
    co_return co_await StreamRounds(**c);
  });
  EXPECT_EQ(via_http, raw);
}

TEST(NoAllocation, DatagramsThroughTheAssociation) {
  PeerLoop loop;
  // The relay sends each datagram back as it came: the header names the
  // same address either way.
  auto relay = std::make_shared<asio::ip::udp::socket>(
      loop.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t relay_port = relay->local_endpoint().port();
  // The lambda holds a shared_ptr to the socket, so the socket lives as long as the echo coroutine
  // does.
  asio::co_spawn(
      loop.io(),
      [relay]() -> asio::awaitable<void> {
        std::array<char, 2048> buf;
        asio::ip::udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await relay->async_receive_from(asio::buffer(buf), from, kTok);
          if (ec) co_return;
          co_await relay->async_send_to(asio::buffer(buf.data(), n), from, kTok);
        }
      },
      asio::detached);
  std::uint16_t port = StartScripted(loop, [relay_port](tcp::socket& s) -> asio::awaitable<void> {
    std::array<std::uint8_t, 64> in;
    co_await asio::async_read(s, asio::buffer(in, 3), kTok);
    co_await asio::async_write(s, asio::buffer(std::array<std::uint8_t, 2>{5, 0}), kTok);
    co_await asio::async_read(s, asio::buffer(in, 10), kTok);
    // The reply tells the client where to send its datagrams. The port goes high byte first:
    // 0x1234 becomes 0x12, 0x34.
    std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 127, 0, 0, 1, std::uint8_t(relay_port >> 8),
                                       std::uint8_t(relay_port)};
    co_await asio::async_write(s, asio::buffer(reply), kTok);
    // Keeps the control connection open while the datagrams run, since a SOCKS5 association ends
    // with its TCP connection. The read returns when the client closes.
    co_await s.async_read_some(asio::buffer(in), kTok);
  });

  // The bare datagram socket, one-byte datagrams to the same echo.
  long raw = RunCounting([&]() -> asio::awaitable<long> {
    // A connected UDP socket with no SOCKS5 header, which gives the cost the association is
    // measured against.
    auto s = co_await dialer::DialContext("udp", "127.0.0.1:" + std::to_string(relay_port));
    if (!s) co_return -1;
    char x = 'x', y = 0;
    auto once = [&]() -> asio::awaitable<bool> {
      auto [wec, w] = co_await (*s)->async_write_some(asio::buffer(&x, 1), kTok);
      auto [rec, r] = co_await (*s)->async_read_some(asio::buffer(&y, 1), kTok);
      co_return !wec && !rec;
    };
    for (int i = 0; i < kWarmUp; ++i)
      if (!co_await once()) co_return -1;
    long before = t_allocations;
    for (int i = 0; i < kRounds; ++i)
      if (!co_await once()) co_return -1;
    co_return t_allocations - before;
  });
  ASSERT_GE(raw, 0);

  Socks5Option so;
  so.Name = "s5";
  so.Server = "127.0.0.1";
  so.Port = port;
  so.UDP = true;
  auto socks = NewSocks5(so);
  ASSERT_TRUE(socks.ok());
  long counted = RunCounting([&]() -> asio::awaitable<long> {
    // Nothing has to listen on port 9: the relay reflects the datagram instead of forwarding it.
    Metadata md = Dest(9, NetWork::UDP);
    auto pc = co_await (*socks)->ListenPacketContext(md);
    if (!pc) co_return -1;
    SocketAddr to{*IpAddr::Parse("127.0.0.1"), 9};
    char x = 'x';
    std::array<char, 64> back;
    auto once = [&]() -> asio::awaitable<bool> {
      auto [wec, w] = co_await (*pc)->WriteTo(asio::buffer(&x, 1), to);
      auto [rec, r, from] = co_await (*pc)->ReadFrom(asio::buffer(back));
      // Checking the length and the sender shows that the header was taken off and decoded: one
      // byte of payload remains, and its address is the one written to.
      co_return !wec && !rec && r == 1 && from == to;
    };
    for (int i = 0; i < kWarmUp; ++i)
      if (!co_await once()) co_return -1;
    long before = t_allocations;
    for (int i = 0; i < kRounds; ++i)
      if (!co_await once()) co_return -1;
    // Read before Close, so that whatever closing allocates is not counted.
    long n = t_allocations - before;
    (*pc)->Close();
    co_return n;
  });
  EXPECT_EQ(counted, raw);
}

}  // namespace
}  // namespace vornik::outbound::test
