// The HTTP/2 client and the gun stream on it against a server that is a
// script of raw frames on the other end of a pipe: what a real server does
// only by chance (a message cut anywhere, trailers) and what it never does
// (hostile lengths, a window that never opens, resets).
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/pipe.h"
#include "transport/grpc/gun.h"
#include "transport/h2/h2.h"

namespace vornik::h2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::error_code;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// ---- frames as a server writes them --------------------------------------------------------

enum : std::uint8_t { kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPushPromise = 5, kGoaway = 7 };
enum : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload,
                  std::uint32_t length_field = UINT32_MAX) {
  std::uint32_t len = length_field == UINT32_MAX ? static_cast<std::uint32_t>(payload.size()) : length_field;
  std::string f{char(len >> 16), char(len >> 8), char(len), char(type), char(flags),
                char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  return f + payload;
}
// ":status 200" and ":status 404" are entries 8 and 13 of HPACK's static table.
const std::string kStatus200 = "\x88";
const std::string kStatus404 = "\x8d";
// A literal header field without indexing, with a new name.
std::string Literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + char(name.size()) + name + char(value.size()) + value;
}
std::string Settings(std::uint16_t id, std::uint32_t value) {
  return Frame(kSettings, 0, 0,
               std::string{char(id >> 8), char(id), char(value >> 24), char(value >> 16), char(value >> 8), char(value)});
}

// A gun message: the gRPC prefix, then Hunk{data = 1} with any extra bytes.
std::string Hunk(const std::string& data, const std::string& extra_fields = "") {
  std::string varint;
  for (std::size_t v = data.size();; v >>= 7) {
    if (v < 0x80) {
      varint += char(v);
      break;
    }
    varint += char((v & 0x7F) | 0x80);
  }
  std::string message = extra_fields + "\x0a" + varint + data;
  std::uint32_t n = static_cast<std::uint32_t>(message.size());
  return std::string{0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + message;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 97);
  return s;
}

// ---- the scripted server ----------------------------------------------------------------------

// Takes the client's preface and SETTINGS, acknowledges them, then writes
// script; reads (and drops) whatever else the client sends, counting it.
struct Server {
  std::string script;
  bool close_after = false;
  std::size_t client_bytes = 0;

  static asio::awaitable<void> Run(net::StreamPtr end, Server* self) {
    std::string got;
    char buf[4096];
    while (got.size() < 24 + 9) {
      auto [ec, n] = co_await end->async_read_some(asio::buffer(buf), kTok);
      if (ec) co_return;
      got.append(buf, n);
    }
    std::string out = Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") + self->script;
    co_await asio::async_write(*end, asio::buffer(out), kTok);
    if (self->close_after) {
      end->Close();
      co_return;
    }
    for (;;) {
      auto [ec, n] = co_await end->async_read_some(asio::buffer(buf), kTok);
      if (ec) co_return;
      self->client_bytes += n;
    }
  }
};

struct Outcome {
  std::string body;
  error_code ec;  // what ended the reading
};

// Reads body until a failure or eof.
asio::awaitable<Outcome> ReadAll(net::Stream& s) {
  Outcome o;
  std::vector<char> buf(7000);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    o.body.append(buf.data(), n);
    if (ec) {
      o.ec = ec;
      co_return o;
    }
  }
}

Request GunRequest() { return gun::TunRequest(gun::Config{.service_name = "t", .authority = "example.test"}); }

// Runs a request against the script and reads what comes back, through gun when asked.
Outcome Exchange(Server& server, bool through_gun, bool read_late = false) {
  asio::io_context io;
  auto [client, end] = net::MakePipe(io.get_executor());
  asio::co_spawn(io, Server::Run(end, &server), asio::detached);
  net::StreamPtr to_server = client;
  Outcome out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto session = Start(to_server);
        auto call = co_await session->Open(GunRequest());
        if (!call) {
          out.ec = asio::error::fault;
          co_return;
        }
        net::StreamPtr body = through_gun ? gun::Client(*call) : net::StreamPtr(*call);
        if (read_late) {  // the server has sent everything by then
          asio::steady_timer wait(io, 500ms);
          co_await wait.async_wait(kTok);
        }
        body->SetReadDeadline(net::Clock::now() + 5s);
        out = co_await ReadAll(*body);
        body->Close();
        session->Close();
        done = true;
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        io.stop();
      });
  io.run_for(20s);
  EXPECT_TRUE(done) << "did not finish in time";
  return out;
}

const std::string kHead = Frame(kHeaders, kEndHeaders, 1, kStatus200 + Literal("content-type", "application/grpc"));
std::string Trailers(const std::string& status) {
  return Frame(kHeaders, kEndHeaders | kEndStream, 1, Literal("grpc-status", status));
}

// Gun messages come out whole however the DATA frames cut them, including
// inside the prefix, the field tag and the varint; other fields are skipped.
TEST(Gun, MessagesCutAnywhereReadBackWhole) {
  const std::string big = Pattern(40000);
  const std::string messages = Hunk("hello") + Hunk(big, "\x10\x96\x01") + Hunk("") + Hunk("tail");
  for (std::size_t cut : {1, 2, 3, 6, 7, 4096, 16384}) {
    SCOPED_TRACE(cut);
    Server server;
    server.script = kHead;
    for (std::size_t i = 0; i < messages.size(); i += cut)
      server.script += Frame(kData, 0, 1, messages.substr(i, cut));
    server.script += Trailers("0");
    auto out = Exchange(server, true);
    EXPECT_EQ(out.ec, asio::error::eof) << out.ec.message();
    EXPECT_TRUE(out.body == "hello" + big + "tail") << out.body.size() << " bytes";
  }
}

// Each hostile or broken answer ends the read with a clear code, after at
// most what fits in the window.
TEST(H2, HostileAnswersFailClearly) {
  struct Case {
    std::string name;
    std::string script;
    bool gun;
    error_code want;
    bool close_after = false;
    bool read_late = false;
  };
  const std::string window_of_data = [] {
    std::string s;
    for (int i = 0; i < 64 + 2; ++i) s += Frame(kData, 0, 1, std::string(16384, 'w'));
    return s;
  }();
  const Case cases[] = {
      {"status 404", Frame(kHeaders, kEndHeaders | kEndStream, 1, kStatus404), false, Errc::bad_status},
      {"grpc error status", kHead + Frame(kData, 0, 1, Hunk("x")) + Trailers("14"), true, gun::Errc::call_failed},
      {"trailers only", Frame(kHeaders, kEndHeaders | kEndStream, 1, kStatus200 + Literal("grpc-status", "7")), true,
       gun::Errc::call_failed},
      {"2 GB gun message then the end", kHead + Frame(kData, kEndStream, 1, std::string{0, 0x7f, -1, -1, -1} + "\x0a\x05" + "abc"),
       true, gun::Errc::bad_message},
      {"compressed gun message", kHead + Frame(kData, 0, 1, std::string{1, 0, 0, 0, 1} + "x"), true,
       gun::Errc::bad_message},
      {"16 MiB frame length", kHead + Frame(kData, 0, 1, "abc", 0xFFFFFF), false, Errc::protocol_error},
      {"data beyond the window", kHead + window_of_data, false, Errc::protocol_error, false, true},
      {"reset", kHead + Frame(kRst, 0, 1, std::string{0, 0, 0, 2}), false, Errc::stream_reset},
      {"goaway before the stream", Frame(kGoaway, 0, 0, std::string(8, '\0')), false, Errc::session_ended},
      {"push promise with push off", Frame(kPushPromise, kEndHeaders, 1, std::string{0, 0, 0, 2} + kStatus200), false,
       Errc::protocol_error},
      {"headers on a stream of the server's", Frame(kHeaders, kEndHeaders, 2, kStatus200), false,
       Errc::protocol_error},
      {"not HTTP/2", "HTTP/1.1 400 Bad Request\r\n\r\n", false, Errc::protocol_error},
      {"connection ends mid-body", kHead + Frame(kData, 0, 1, "partial"), false, Errc::session_ended, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.script = c.script;
    server.close_after = c.close_after;
    auto out = Exchange(server, c.gun, c.read_late);
    EXPECT_EQ(out.ec, c.want) << out.ec.message();
    EXPECT_LE(out.body.size(), std::size_t{1} << 20);
  }
}

// A server that never opens its window holds the write, and the write
// deadline still ends it.
TEST(H2, WriteDeadlineEndsAWriteTheWindowHolds) {
  asio::io_context io;
  auto [client, end] = net::MakePipe(io.get_executor());
  net::StreamPtr to_server = client;
  Server server;
  server.script = Settings(4 /* INITIAL_WINDOW_SIZE */, 0) + kHead;
  asio::co_spawn(io, Server::Run(end, &server), asio::detached);
  error_code write_ec;
  std::size_t written = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto session = Start(to_server);
        auto call = co_await session->Open(GunRequest());
        EXPECT_TRUE(call.ok());
        if (!call) co_return;
        // Let the server's SETTINGS arrive first.
        asio::steady_timer wait(io, 200ms);
        co_await wait.async_wait(kTok);
        auto start = net::Clock::now();
        (*call)->SetWriteDeadline(start + 300ms);
        std::string data(1000, 'd');
        std::tie(write_ec, written) = co_await (*call)->async_write_some(asio::buffer(data), kTok);
        EXPECT_LT(net::Clock::now() - start, 5s);
        session->Close();
        done = true;
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        io.stop();
      });
  io.run_for(20s);
  EXPECT_TRUE(done);
  EXPECT_EQ(write_ec, asio::error::timed_out) << write_ec.message();
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace vornik::h2
