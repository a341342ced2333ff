// After the request, a Shadowsocks connection is on the relay's hot path: its
// chunks and datagrams must not allocate more than the bare socket under
// them does. The heap is watched by replacing operator new; only the test
// thread's allocations count (the servers run on another).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/shadowsocks.h"
#include "component/dialer/dialer.h"
#include "tests/transport/shadowsocks/ss_peers.h"

namespace {
thread_local long t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  ++t_allocations;
  std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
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

namespace vornik::shadowsocks::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr int kWarmUp = 50;
constexpr int kRounds = 500;

template <class F>
long RunCounting(F f) {
  asio::io_context io;
  long out = -1;
  asio::co_spawn(io, f(), [&](std::exception_ptr e, long n) {
    out = e ? -1 : n;
    io.stop();
  });
  io.run_for(20s);
  return out;
}

// Allocations of kRounds echoes of `size` bytes over s, after a warm-up.
asio::awaitable<long> StreamRounds(net::Stream& s, std::size_t size) {
  std::vector<char> x(size, 'x'), y(size);
  auto once = [&]() -> asio::awaitable<bool> {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(x), kTok);
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(y), kTok);
    co_return !wec && !rec;
  };
  for (int i = 0; i < kWarmUp; ++i)
    if (!co_await once()) co_return -1;
  long before = t_allocations;
  for (int i = 0; i < kRounds; ++i)
    if (!co_await once()) co_return -1;
  co_return t_allocations - before;
}

// The same for datagrams: write then read one through a packet connection.
asio::awaitable<long> PacketRounds(PacketConn& pc, SocketAddr to) {
  std::array<char, 512> x{}, y{};
  auto once = [&]() -> asio::awaitable<bool> {
    auto [wec, w] = co_await pc.WriteTo(asio::buffer(x), to);
    auto [rec, r, from] = co_await pc.ReadFrom(asio::buffer(y));
    co_return !wec && !rec;
  };
  for (int i = 0; i < kWarmUp; ++i)
    if (!co_await once()) co_return -1;
  long before = t_allocations;
  for (int i = 0; i < kRounds; ++i)
    if (!co_await once()) co_return -1;
  co_return t_allocations - before;
}

asio::awaitable<long> SocketRounds(std::string network, std::uint16_t port, std::size_t size) {
  auto s = co_await dialer::DialContext(network, "127.0.0.1:" + std::to_string(port));
  if (!s) co_return -1;
  co_return co_await StreamRounds(**s, size);
}

TEST(ShadowsocksNoAllocation, ChunksAndDatagramsCostWhatTheSocketCosts) {
  PeerLoop loop;
  std::uint16_t echo = outbound::test::StartTcpEcho(loop, "127.0.0.1");
  std::uint16_t udp_echo = outbound::test::StartUdpEcho(loop, "127.0.0.1");
  // Echoes that travel in one socket operation each way, so the socket's
  // own cost per operation is the same on both paths. (Larger ones reach
  // the client cut differently after the server's extra hop, which changes
  // only how many socket operations a round takes.)
  for (std::size_t size : {std::size_t{1}, std::size_t{100}}) {
    long raw = RunCounting([&] { return SocketRounds("tcp", echo, size); });
    ASSERT_GE(raw, 0);
    for (auto [cipher, password] : {std::pair{"aes-128-gcm", "pw"},
                                    std::pair{"2022-blake3-chacha20-poly1305",
                                              "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}}) {
      SCOPED_TRACE(std::string(cipher) + " " + std::to_string(size));
      std::uint16_t port = StartOwnServer(loop, *Method::New(cipher, password));
      outbound::ShadowSocksOption o;
      o.Name = "ss";
      o.Server = "127.0.0.1";
      o.Port = port;
      o.Cipher = cipher;
      o.Password = password;
      o.UDP = true;
      auto adapter = outbound::NewShadowSocks(o);
      ASSERT_TRUE(adapter.ok());
      long via = RunCounting([&]() -> asio::awaitable<long> {
        Metadata md;
        md.NetWork = NetWork::TCP;
        md.DstIP = *IpAddr::Parse("127.0.0.1");
        md.DstPort = echo;
        auto c = co_await (*adapter)->DialContext(md);
        if (!c) co_return -1;
        co_return co_await StreamRounds(**c, size);
      });
      EXPECT_EQ(via, raw);

      if (size != 1) continue;
      long raw_udp = RunCounting([&] { return SocketRounds("udp", udp_echo, 512); });
      ASSERT_GE(raw_udp, 0);
      long via_udp = RunCounting([&]() -> asio::awaitable<long> {
        Metadata md;
        md.NetWork = NetWork::UDP;
        md.DstIP = *IpAddr::Parse("127.0.0.1");
        md.DstPort = udp_echo;
        auto pc = co_await (*adapter)->ListenPacketContext(md);
        if (!pc) co_return -1;
        co_return co_await PacketRounds(**pc, SocketAddr{md.DstIP, udp_echo});
      });
      EXPECT_EQ(via_udp, raw_udp);
    }
  }
}

}  // namespace
}  // namespace vornik::shadowsocks::test
