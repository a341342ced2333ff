// Mux.Cool frames as a server sends them, written by hand from the
// protocol's description: the client's first frame, data of its session,
// frames of other sessions and keep-alives skipped, the end frame, and
// heads that no server sends.
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/net/pipe.h"
#include "tests/support/await.h"
#include "transport/muxcool/muxcool.h"

namespace vornik::muxcool {
namespace {

namespace asio = boost::asio;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// A frame: metadata (session, status, option, extra) and optional data.
std::string Frame(int session, int status, const std::string& extra = "", const std::string* data = nullptr) {
  std::string meta{char(session >> 8), char(session & 0xff), char(status), char(data ? 1 : 0)};
  meta += extra;
  std::string out{char(meta.size() >> 8), char(meta.size() & 0xff)};
  out += meta;
  if (data) out += std::string{char(data->size() >> 8), char(data->size() & 0xff)} + *data;
  return out;
}

// What the client reads until its end of stream, after the server wrote
// frames and ended the carrier; failure text instead when a read fails
// otherwise.
std::string ReadAll(const std::string& frames) {
  return test::Await([&]() -> asio::awaitable<std::string> {
    auto [near, far] = net::MakePipe(co_await asio::this_coro::executor);
    auto client = Client(near, {"example.test", 443});
    co_await asio::async_write(*far, asio::buffer(frames), kTok);
    far->ShutdownWrite();
    std::string got;
    char buf[7];
    for (;;) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kTok);
      got.append(buf, n);
      if (ec == asio::error::eof) co_return got;
      if (ec) co_return "error: " + ec.message();
    }
  }());
}

TEST(MuxCool, ClientFramesCarryTheSessionAndItsEnd) {
  std::string hello = "hello", again = "again";
  std::string target{1, char(443 >> 8), char(443 & 0xff), 2, 12};
  target += "example.test";
  const std::string expect = Frame(1, 1, target, &hello) + Frame(1, 2, "", &again) + Frame(1, 3);
  std::string sent = test::Await([&]() -> asio::awaitable<std::string> {
    auto [near, far] = net::MakePipe(co_await asio::this_coro::executor);
    auto client = Client(near, {"example.test", 443});
    co_await asio::async_write(*client, asio::buffer(std::string("hello")), kTok);
    co_await asio::async_write(*client, asio::buffer(std::string("again")), kTok);
    client->ShutdownWrite();
    std::string all(expect.size(), '\0');
    auto [ec, n] = co_await asio::async_read(*far, asio::buffer(all), kTok);
    all.resize(n);
    co_return all;
  }());
  EXPECT_EQ(sent, expect);
}

TEST(MuxCool, ReadsItsSessionSkipsTheRestAndEnds) {
  std::string a = "first piece, longer than one read", b = "second", other = "not ours", ping = "ka";
  struct Case {
    std::string name, frames, expect;
  } cases[] = {
      {"data then end", Frame(1, 2, "", &a) + Frame(1, 2, "", &b) + Frame(1, 3) + Frame(1, 2, "", &other), a + b},
      {"other sessions and keep-alives are skipped",
       Frame(2, 2, "", &other) + Frame(1, 4, "", &ping) + Frame(1, 2, "", &a) + Frame(1, 3, "", &other), a},
      {"a head longer than any metadata", std::string{0x10, 0x00} + std::string(4096, 'x'),
       "error: Invalid argument"},
      {"a head too short for its fields", std::string{0x00, 0x02, 0x00, 0x01}, "error: Invalid argument"},
      {"the carrier ends inside a frame", Frame(1, 2, "", &a).substr(0, 12), a.substr(0, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.frames), c.expect) << c.name;
}

}  // namespace
}  // namespace vornik::muxcool
