#include "tests/common/net/net_test_util.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/net/buffered_stream.h"
#include "common/net/pipe.h"
#include "common/net/socket_stream.h"

namespace vornik::net::testing {

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTok);
}

asio::awaitable<error_code> WriteAll(Stream& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTok);
  co_return ec;
}

asio::awaitable<std::tuple<error_code, std::string>> ReadN(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kTok);
  out.resize(got);
  co_return std::tuple{ec, std::move(out)};
}

asio::awaitable<std::tuple<error_code, std::string>> ReadAll(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    out.append(buf, n);
    if (ec) co_return std::tuple{ec, std::move(out)};
  }
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
  return s;
}

StreamPair TcpPair(asio::io_context& io, const char* loopback) {
  using asio::ip::tcp;
  error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address(loopback), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {};
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::make_shared<SocketStream>(std::move(client)), std::make_shared<SocketStream>(std::move(server))};
}

std::vector<Transport> AllTransports() {
  return {
      {"Tcp4", [](asio::io_context& io) { return TcpPair(io, "127.0.0.1"); }},
      {"Tcp6", [](asio::io_context& io) { return TcpPair(io, "::1"); }},
      {"Unix",
       [](asio::io_context& io) {
         asio::local::stream_protocol::socket a(io), b(io);
         asio::local::connect_pair(a, b);
         return StreamPair{std::make_shared<SocketStream>(std::move(a)), std::make_shared<SocketStream>(std::move(b))};
       }},
      {"Pipe",
       [](asio::io_context& io) {
         auto [a, b] = MakePipe(io.get_executor());
         return StreamPair{a, b};
       }},
      // An odd size so records wrap around the ring and writers wait often.
      {"SmallPipe",
       [](asio::io_context& io) {
         auto [a, b] = MakePipe(io.get_executor(), PipeOptions{.buffer_size = 4099});
         return StreamPair{a, b};
       }},
      {"BufferedPipe",
       [](asio::io_context& io) {
         auto [a, b] = MakePipe(io.get_executor());
         return StreamPair{std::make_shared<BufferedStream>(a), std::make_shared<BufferedStream>(b)};
       }},
  };
}

}  // namespace vornik::net::testing
