// The WebSocket carrier against a Beast server on the other end of a pipe:
// early data in the upgrade request, declined and garbled upgrades.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/net/beast.h"
#include "common/net/pipe.h"
#include "transport/ws/ws.h"

namespace vornik::ws {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
// A client coroutine and a server coroutine share one in-memory pipe and one io_context, so an
// upgrade is played out without sockets. In the early-data test EchoServer parses the upgrade
// request itself, sends back what the header carried and then echoes messages until the client
// closes. In the refusal test a hand-written answer takes its place and the client's error text is
// compared. RunCo bounds every case to ten seconds and carries exceptions back into the test.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Maps the URL alphabet back to the standard one and restores the dropped padding. EVP_DecodeBlock
// counts padding as decoded zero bytes, so pad is taken off again: "aGVhZA" has 6 characters, pad
// is 2, the 8 characters decode to 6 bytes, and 4 remain, "head". Input that cannot be decoded
// gives an empty string.
std::string FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// Runs the coroutine that f returns for io. f may be a lambda with captures: the coroutine uses
// them through the closure, which lives in the caller's full expression until RunCo returns.
template <class F>
void RunCo(F&& f) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::forward<F>(f)(io), [&](std::exception_ptr e) {
    done = true;
    error = e;
    // Ends run_for at once, even if other handlers are still pending.
    io.stop();
  });
  io.run_for(10s);
  EXPECT_TRUE(done) << "did not finish in time";
  if (error) std::rethrow_exception(error);
}

// Accepts the upgrade, answers the early data it carried (under header)
// and then each message, and reports the request's target and early data.
asio::awaitable<std::pair<std::string, std::string>> EchoServer(net::StreamPtr end, std::string header) {
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The request is read here, not by the websocket stream, because the early data header has to be
  // seen before the upgrade is accepted.
  auto [ec, n] = co_await http::async_read(*end, buf, req, kTok);
  if (ec) co_return std::pair{std::string("read: ") + ec.message(), std::string()};
  std::string early = FromBase64Url(std::string(req[header]));
  // Holds just a reference to the pipe end; the StreamPtr parameter keeps that end alive for the
  // whole coroutine.
  websocket::stream<net::Stream&> ws(*end);
  // Passing the parsed request matters: its bytes have already left the pipe, so an accept that
  // read for itself would wait for a second request.
  std::tie(ec) = co_await ws.async_accept(req, kTok);
  if (ec) co_return std::pair{std::string("accept: ") + ec.message(), early};
  ws.binary(true);
  // Without early data nothing is written, so the client does not get an empty message first.
  if (!early.empty()) co_await ws.async_write(asio::buffer(early), kTok);
  for (;;) {
    boost::beast::flat_buffer msg;
    auto [rec, rn] = co_await ws.async_read(msg, kTok);
    // The client's close is the normal way out, and the result is returned only after it.
    if (rec) break;
    co_await ws.async_write(msg.data(), kTok);
  }
  co_return std::pair{std::string(req.target()), early};
}

TEST(WebSocket, EarlyDataRidesInTheUpgrade) {
  struct Case {
    std::string name;
    Config config;
    std::string header;       // where the server finds the early data
    std::string target;       // the path it sees
    std::string early;        // what it finds there
  };
  // The payload is "header+body", 11 bytes. A limit of 4 puts "head" in the upgrade and leaves
  // "er+body" for later, while 64 and 2048 take it whole. In the last case the limit comes from ed
  // in the path, and the server must see the target with ed removed and x=1 kept.
  const Case cases[] = {
      {"none", {.host = "h", .path = "/ws"}, "Sec-WebSocket-Protocol", "/ws", ""},
      {"default header", {.host = "h", .path = "/ws", .max_early_data = 4}, "Sec-WebSocket-Protocol", "/ws", "head"},
      {"named header", {.host = "h", .path = "/ws", .max_early_data = 64, .early_data_header_name = "X-Ed"}, "X-Ed",
       "/ws", "header+body"},
      {"from the path", {.host = "h", .path = "/ws?x=1&ed=2048"}, "Sec-WebSocket-Protocol", "/ws?x=1", "header+body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto ends = net::MakePipe(io.get_executor());
      net::StreamPtr client_end = ends.first, server_end = ends.second;
      auto client = [&]() -> asio::awaitable<std::string> {
        auto conn = co_await Client(client_end, c.config);
        if (!conn) co_return "client: " + conn.error().Message();
        net::StreamPtr s = *conn;
        std::string sent = "header+body";
        auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(sent), kTok);
        if (wec) co_return "write: " + wec.message();
        std::string back(sent.size(), '\0');
        // Reads on until all 11 bytes are back, since early data and the remainder are echoed in
        // separate messages.
        auto [rec, rn] = co_await asio::async_read(*s, asio::buffer(back), kTok);
        if (rec) co_return "read: " + rec.message();
        // Needed for the test to end: EchoServer loops until its read fails, and the && below
        // waits for both sides.
        s->Close();
        co_return back;
      };
      // The results come in operand order, the server's pair first and then the client's string.
      auto [seen, echoed] = co_await (EchoServer(server_end, c.header) && client());
      EXPECT_EQ(echoed, "header+body");
      EXPECT_EQ(seen.first, c.target);
      EXPECT_EQ(seen.second, c.early);
    });
  }
}

TEST(WebSocket, RefusedUpgradesFailClearly) {
  struct Case {
    std::string name;
    std::string answer;
    std::string failure;
  };
  // An expected text ending in ": " is a prefix, and the detail that follows it is not compared.
  const Case cases[] = {
      {"declined", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "websocket upgrade declined: 403 Forbidden"},
      {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", "websocket upgrade: server answer is not HTTP: "},
      {"closed", "", "websocket upgrade: server closed the connection before answering: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto ends = net::MakePipe(io.get_executor());
      net::StreamPtr client_end = ends.first, server_end = ends.second;
      auto server = [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        // The request is consumed first, so the client meets the answer after sending its upgrade.
        co_await http::async_read(*server_end, buf, req, kTok);
        // For "closed" the answer is empty, so nothing is sent and the client sees just the close.
        co_await asio::async_write(*server_end, asio::buffer(c.answer), kTok);
        server_end->Close();
      };
      auto client = [&]() -> asio::awaitable<std::string> {
        auto conn = co_await Client(client_end, Config{.host = "h", .path = "/ws"});
        co_return conn ? "" : conn.error().Message();
      };
      std::string failure = co_await (server() && client());
      // substr cuts a longer message to the expected length; a shorter one stays as it is and
      // fails the comparison.
      EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << failure;
    });
  }
}

}  // namespace
}  // namespace vornik::ws
