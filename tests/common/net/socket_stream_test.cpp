// What only sockets have: socket options and readiness waits for callers that
// move bytes with the descriptor themselves.
#include "common/net/socket_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/common/net/net_test_util.h"

namespace vornik::net::testing {
namespace {

TEST(SocketStream, TcpSendsWithoutDelay) {
  asio::io_context io;
  auto pair = TcpPair(io, "127.0.0.1");
  for (auto* s : {pair.a.get(), pair.b.get()}) {
    int fd = static_cast<SocketStream*>(s)->native_handle();
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
  }
}

TEST(SocketStream, ReadinessWaitKeepsDeadlinesAndClose) {
  asio::io_context io;
  auto pair = TcpPair(io, "127.0.0.1");
  auto& a = static_cast<SocketStream&>(*pair.a);
  RunCo(io, [&]() -> asio::awaitable<void> {
    a.SetReadDeadline(Clock::now() + 30ms);
    auto [ec] = co_await a.async_wait(SocketStream::WaitType::wait_read, kTok);
    EXPECT_EQ(ec, asio::error::timed_out);

    a.SetReadDeadline(kNoDeadline);
    EXPECT_FALSE(co_await WriteAll(*pair.b, "spliced"));
    auto [ec2] = co_await a.async_wait(SocketStream::WaitType::wait_read, kTok);
    EXPECT_FALSE(ec2);
    char buf[16];
    ssize_t n = ::read(a.native_handle(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "spliced");

    a.Close();
    EXPECT_EQ(a.native_handle(), -1);
    auto [ec3] = co_await a.async_wait(SocketStream::WaitType::wait_write, kTok);
    EXPECT_EQ(ec3, asio::error::operation_aborted);
  });
}

// A kept-alive server reads again after the client's end of stream (one
// reader sees it, the next asks too): every later read and readiness wait
// must say so at once, not wait for an event that never comes.
TEST(SocketStream, EndOfStreamIsToldToEveryLaterRead) {
  asio::io_context io;
  auto pair = TcpPair(io, "127.0.0.1");
  RunCo(io, [&]() -> asio::awaitable<void> {
    char buf[512];
    pair.b->ShutdownWrite();
    for (int i = 0; i < 3; ++i) {
      auto [ec, n] = co_await pair.a->async_read_some(asio::buffer(buf), kTok);
      EXPECT_EQ(ec, asio::error::eof) << i;
    }
    auto [wec] = co_await static_cast<SocketStream&>(*pair.a).async_wait(SocketStream::WaitType::wait_read, kTok);
    EXPECT_FALSE(wec);
  });
}

}  // namespace
}  // namespace vornik::net::testing
