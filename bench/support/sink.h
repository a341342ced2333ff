// A loopback traffic sink for throughput benchmarks. Each connection starts
// with a 9-byte request ('u' or 'd', then a big-endian count): for 'u' the
// sink reads that many bytes and answers one; for 'd' it sends that many.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornik::bench {

using SinkRequest = std::array<std::uint8_t, 9>;

inline SinkRequest MakeSinkRequest(bool up, std::uint64_t count) {
  SinkRequest head;
  head[0] = up ? 'u' : 'd';
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
  return head;
}

class Sink {
 public:
  Sink() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTok);
      if (ec) co_return;
      boost::asio::co_spawn(io_, Serve(std::move(s)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> Serve(tcp::socket s) {
    SinkRequest head;
    auto [hec, hn] = co_await boost::asio::async_read(s, boost::asio::buffer(head), kTok);
    if (hec) co_return;
    std::uint64_t count = 0;
    for (int i = 1; i < 9; ++i) count = count << 8 | head[i];
    std::vector<char> buf(256 << 10, 'x');
    if (head[0] == 'd') {
      for (std::uint64_t sent = 0; sent < count;) {
        std::size_t take = std::min<std::uint64_t>(buf.size(), count - sent);
        auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(buf.data(), take), kTok);
        if (ec) co_return;
        sent += n;
      }
      // Wait for the client to hang up, so the bytes are not cut off.
      co_await s.async_read_some(boost::asio::buffer(buf), kTok);
      co_return;
    }
    for (std::uint64_t got = 0; got < count;) {
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), kTok);
      if (ec) co_return;
      got += n;
    }
    co_await boost::asio::async_write(s, boost::asio::buffer("k", 1), kTok);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vornik::bench
