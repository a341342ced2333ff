// The HTTP client against a scripted origin on loopback TCP and over
// in-memory pipes, with TLS from test certificates, and against Python's
// http.server as an independent peer.

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "component/ca/ca.h"
#include "component/http/http.h"
#include "tests/common/net/net_test_util.h"
#include "tests/component/ca/pki.h"
#include "tests/component/http/origin.h"
#include "tests/support/process.h"

namespace vornik::http::test {
namespace {

using net::testing::RunCo;

// ASSERT_* return void, which a coroutine cannot.
#define CO_ASSERT(cond, message)                   \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << #cond << ": " << (message); \
      co_return;                                   \
    }                                              \
  } while (0)
using namespace std::chrono_literals;

urls::url Url(std::string_view text) { return urls::url(text); }

// A page that answers HEAD with the same headers and no body.
std::function<Reply(const Seen&)> Page(const std::string& status, const std::string& body, Headers headers = {}) {
  return [=](const Seen& req) {
    std::string raw = Raw(status, headers, body);
    if (req.method == "HEAD") raw.resize(raw.size() - body.size());
    return Reply{raw};
  };
}

std::string Chunked(const std::string& body) {
  std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 300) {
    std::string piece = body.substr(at, 300);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    raw += size + piece + "\r\n";
  }
  return raw + "0\r\n\r\n";
}

void AddRoutes(Origin& origin) {
  origin.Route("/ok", Page("200 OK", "hello", {{"X-Test", "yes"}}));
  origin.Route("/chunked", Reply{Chunked("hello world")});
  origin.Route("/empty", Reply{"HTTP/1.1 204 No Content\r\n\r\n"});
  origin.Route("/moved", Reply{Raw("302 Found", {{"Location", "/ok"}}, "see /ok")});
  origin.Route("/loop", Reply{Raw("302 Found", {{"Location", "/loop?again"}})});
  origin.Route("/big", Page("200 OK", std::string(1000, 'x')));
  origin.Route("/big-chunked", Reply{Chunked(std::string(1000, 'x'))});
  origin.Route("/garbage", Reply{"SSH-2.0-OpenSSH_9.2\r\n", {}, true});
  origin.Route("/cut", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", {}, true});
  origin.Route("/silent", Reply{"", {}, true});
  origin.Route("/until-close", Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", {}, true});
  origin.Route("/huge-header", Reply{Raw("200 OK", {{"X-Big", std::string(100 * 1024, 'a')}})});
  origin.Route("/slow", Reply{Raw("200 OK", {}, "late"), 10s});
  // Answers normally, then hangs up without saying so.
  origin.Route("/bye", Reply{Raw("200 OK", {}, "bye"), {}, true});
}

// ---- Responses, failures and limits over each transport ----

struct Transport {
  std::string name;
  std::function<std::pair<DialFunc, std::string>(Origin&)> setup;  // dial and URL base up to the path
};

std::vector<Transport> Transports() {
  return {
      {"Tcp",
       [](Origin& o) {
         const auto port = o.ListenTcp();
         return std::pair{o.TcpDial(), "http://127.0.0.1:" + std::to_string(port)};
       }},
      {"Pipe",
       [](Origin& o) {
         return std::pair{o.PipeDial(), std::string("http://origin.test")};
       }},
  };
}

struct Case {
  std::string name;
  std::string method;
  std::string path;
  std::function<void(Options&)> tweak;
  int status = 0;  // 0: the request fails
  std::string body;
  std::string error;  // part of the failure text
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Body", "GET", "/ok", nullptr, 200, "hello", ""},
      {"ChunkedBody", "GET", "/chunked", nullptr, 200, "hello world", ""},
      {"NoContent", "GET", "/empty", nullptr, 204, "", ""},
      {"HeadHasNoBody", "HEAD", "/ok", nullptr, 200, "", ""},
      {"HeadOfABodyOverLimit", "HEAD", "/big", [](Options& o) { o.body_limit = 100; }, 200, "", ""},
      {"NotFound", "GET", "/nothing", nullptr, 404, "", ""},
      {"RedirectNotFollowed", "GET", "/moved", nullptr, 302, "see /ok", ""},
      {"RedirectFollowed", "GET", "/moved", [](Options& o) { o.max_redirects = 3; }, 200, "hello", ""},
      {"RedirectsStopAtMax", "GET", "/loop", [](Options& o) { o.max_redirects = 3; }, 302, "", ""},
      {"BodyUntilClose", "GET", "/until-close", nullptr, 200, "until the end", ""},
      {"BodyOverLimit", "GET", "/big", [](Options& o) { o.body_limit = 100; }, 0, "", "response body too large"},
      {"ChunkedOverLimit", "GET", "/big-chunked", [](Options& o) { o.body_limit = 999; }, 0, "",
       "response body too large"},
      {"BodyAtLimit", "GET", "/big-chunked", [](Options& o) { o.body_limit = 1000; }, 200, std::string(1000, 'x'), ""},
      {"BodyCutAtLimit", "GET", "/big-chunked",
       [](Options& o) {
         o.body_limit = 100;
         o.truncate_body = true;
       },
       200, std::string(100, 'x'), ""},
      {"GarbageResponse", "GET", "/garbage", nullptr, 0, "", "http: read response from"},
      {"ClosedMidBody", "GET", "/cut", nullptr, 0, "", "closed mid-message"},
      {"ClosedBeforeResponse", "GET", "/silent", nullptr, 0, "", "closed before the response"},
      {"HeaderOverLimit", "GET", "/huge-header", nullptr, 0, "", "header limit"},
  };
  return cases;
}

class ClientOver : public ::testing::TestWithParam<Transport> {};

TEST_P(ClientOver, AnswersFailuresAndLimits) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Origin origin(io);
    AddRoutes(origin);
    auto [dial, base_] = GetParam().setup(origin);
    const std::string base = base_;
    Options options{.dial = dial};
    if (c.tweak) c.tweak(options);
    Client client(options);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto res = co_await client.Do({.method = c.method, .url = Url(base + c.path)});
      if (c.status == 0) {
        CO_ASSERT(!res.ok(), res->StatusText());
        EXPECT_NE(res.error().Message().find(c.error), std::string::npos) << res.error().Message();
        co_return;
      }
      CO_ASSERT(res.ok(), res.error().Message());
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
    });
  }
}

TEST_P(ClientOver, FollowsRedirectsOnOneConnectionAndReportsTheFinalUrl) {
  asio::io_context io;
  Origin origin(io);
  AddRoutes(origin);
  auto [dial, base_] = GetParam().setup(origin);
  const std::string base = base_;
  Client client({.dial = dial, .max_redirects = 1});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto res = co_await client.Do({.url = Url(base + "/moved")});
    CO_ASSERT(res.ok(), res.error().Message());
    EXPECT_EQ(res->url.path(), "/ok");
    EXPECT_EQ(res->Header("x-test").value_or(""), "yes");
  });
  EXPECT_EQ(origin.Connections(), 1);
  EXPECT_EQ(origin.Requests().size(), 2u);
}

TEST_P(ClientOver, StreamsTheBodyAndReusesTheConnectionOnlyWhenReadToTheEnd) {
  asio::io_context io;
  Origin origin(io);
  AddRoutes(origin);
  auto [dial, base_] = GetParam().setup(origin);
  const std::string base = base_;
  Client client({.dial = dial});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto opened = co_await client.Open({.url = Url(base + "/big")});
    CO_ASSERT(opened.ok(), opened.error().Message());
    EXPECT_EQ(opened->body->ContentLength(), 1000u);
    std::string got;
    char buf[7];
    for (;;) {
      auto n = co_await opened->body->Read(buf);
      CO_ASSERT(n.ok(), n.error().Message());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, std::string(1000, 'x'));

    auto again = co_await client.Open({.url = Url(base + "/big")});
    CO_ASSERT(again.ok(), again.error().Message());
    EXPECT_EQ(origin.Connections(), 1);
    auto n = co_await again->body->Read(buf);
    EXPECT_TRUE(n.ok());
    again->body.reset();  // abandoned mid-body: that connection is gone

    auto third = co_await client.Do({.url = Url(base + "/ok")});
    CO_ASSERT(third.ok(), third.error().Message());
    EXPECT_EQ(origin.Connections(), 2);
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientOver, ::testing::ValuesIn(Transports()),
                         [](const auto& info) { return info.param.name; });

// ---- Connection reuse ----

TEST(KeepAlive, HeadTwiceOverOneConnection) {
  asio::io_context io;
  Origin origin(io);
  AddRoutes(origin);
  const auto port = origin.ListenTcp();
  Client client({.dial = origin.TcpDial()});
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto res = co_await client.Do({.method = "HEAD", .url = Url("http://127.0.0.1:" + std::to_string(port) + "/ok")});
      CO_ASSERT(res.ok(), res.error().Message());
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->Header("Content-Length").value_or(""), "5");
    }
  });
  EXPECT_EQ(origin.Connections(), 1);
  EXPECT_EQ(origin.Requests().size(), 2u);
}

TEST(KeepAlive, ConnectionCloseAndDisabledKeepAliveAreRespected) {
  asio::io_context io;
  Origin origin(io);
  origin.Route("/close", Reply{Raw("200 OK", {{"Connection", "close"}}, "x")});
  AddRoutes(origin);
  const auto base = "http://127.0.0.1:" + std::to_string(origin.ListenTcp());
  Client client({.dial = origin.TcpDial()});
  Client no_reuse({.dial = origin.TcpDial(), .keep_alive = false});
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (auto* path : {"/close", "/ok"}) {
      auto res = co_await client.Do({.url = Url(base + path)});
      CO_ASSERT(res.ok(), res.error().Message());
    }
    EXPECT_EQ(origin.Connections(), 2);
    for (int i = 0; i < 2; ++i) {
      auto res = co_await no_reuse.Do({.url = Url(base + "/ok")});
      CO_ASSERT(res.ok(), res.error().Message());
    }
    EXPECT_EQ(origin.Connections(), 4);
    EXPECT_EQ(FindHeader(origin.Requests().back().headers, "Connection").value_or(""), "close");
  });
}

// The server may drop a kept connection at any time: a repeatable request
// goes out again on a fresh one, a POST does not.
TEST(KeepAlive, RedialsAfterTheServerDroppedAnIdleConnection) {
  for (const auto& transport : Transports()) {
    SCOPED_TRACE(transport.name);
    asio::io_context io;
    Origin origin(io);
    AddRoutes(origin);
    auto [dial, base_] = transport.setup(origin);
    const std::string base = base_;
    Client client({.dial = dial});
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto first = co_await client.Do({.url = Url(base + "/bye")});
      CO_ASSERT(first.ok(), first.error().Message());
      co_await net::testing::Sleep(50ms);  // the hang-up arrives
      auto second = co_await client.Do({.url = Url(base + "/ok")});
      CO_ASSERT(second.ok(), second.error().Message());
      EXPECT_EQ(second->body, "hello");
      EXPECT_EQ(origin.Connections(), 2);

      auto third = co_await client.Do({.url = Url(base + "/bye")});
      CO_ASSERT(third.ok(), third.error().Message());
      co_await net::testing::Sleep(50ms);
      auto post = co_await client.Do({.method = "POST", .url = Url(base + "/ok"), .body = "data"});
      EXPECT_FALSE(post.ok());
    });
  }
}

// ---- Time limits ----

TEST(Deadline, SlowServerFailsAtTheCallersDeadline) {
  asio::io_context io;
  Origin origin(io);
  AddRoutes(origin);
  const auto base = "http://127.0.0.1:" + std::to_string(origin.ListenTcp());
  Client client({.dial = origin.TcpDial()});
  Client limited({.dial = origin.TcpDial(), .timeout = 300ms});
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (auto* c : {&client, &limited}) {
      const auto start = net::Clock::now();
      // The caller's deadline, or the client's own time-out.
      auto res =
          co_await c->Do({.url = Url(base + "/slow"), .deadline = c == &client ? start + 300ms : net::kNoDeadline});
      const auto took = net::Clock::now() - start;
      CO_ASSERT(!res.ok(), "");
      EXPECT_TRUE(res.error().Is(std::errc::timed_out)) << res.error().Message();
      EXPECT_NE(res.error().Message().find("i/o timeout"), std::string::npos) << res.error().Message();
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 2s);
    }
  });
}

TEST(Deadline, ConnectTimeoutBoundsADialThatIgnoresCancellation) {
  asio::io_context io;
  auto stuck = [](std::string, std::uint16_t) -> asio::awaitable<Result<net::StreamPtr>> {
    // Not cancellable from outside: only its own time ends it.
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), net::testing::kTok));
    co_return Error::New("too late");
  };
  Client client({.dial = stuck, .connect_timeout = 200ms});
  RunCo(io, [&]() -> asio::awaitable<void> {
    const auto start = net::Clock::now();
    auto res = co_await client.Do({.url = Url("http://stuck.test/")});
    const auto took = net::Clock::now() - start;
    CO_ASSERT(!res.ok(), "");
    EXPECT_EQ(res.error().Message(), "http: dial stuck.test:80: i/o timeout");
    EXPECT_LT(took, 2s);
  });
}

// ---- What goes on the wire ----

TEST(Request, CarriesMethodHeadersBodyAndCredentials) {
  asio::io_context io;
  Origin origin(io);
  origin.Route("/form", Reply{Raw("303 See Other", {{"Location", "/ok"}})});
  AddRoutes(origin);
  Client client({.dial = origin.PipeDial(), .max_redirects = 2});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto res = co_await client.Do({.method = "POST",
                                   .url = Url("http://jane:s%3Acret@origin.test:8080/form?q=1"),
                                   .headers = {{"User-Agent", "probe/1"}, {"X-Many", "a"}, {"X-Many", "b"}},
                                   .body = "payload"});
    CO_ASSERT(res.ok(), res.error().Message());
    EXPECT_EQ(res->status, 200);
  });
  ASSERT_EQ(origin.Requests().size(), 2u);
  const Seen& post = origin.Requests()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/form?q=1");
  EXPECT_EQ(post.body, "payload");
  EXPECT_EQ(FindHeader(post.headers, "host").value_or(""), "origin.test:8080");
  EXPECT_EQ(FindHeader(post.headers, "user-agent").value_or(""), "probe/1");
  EXPECT_EQ(FindHeader(post.headers, "authorization").value_or(""), "Basic amFuZTpzOmNyZXQ=");  // jane:s:cret
  int many = 0;
  for (const auto& h : post.headers) many += h.name == "X-Many";
  EXPECT_EQ(many, 2);
  // See Other turns the POST into a GET without the body.
  const Seen& get = origin.Requests()[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/ok");
  EXPECT_EQ(get.body, "");
  ASSERT_EQ(origin.Dials().size(), 1u);
  EXPECT_EQ(origin.Dials()[0], std::pair(std::string("origin.test"), std::uint16_t{8080}));
}

TEST(Request, TargetsAndRejectedInput) {
  asio::io_context io;
  Origin origin(io);
  AddRoutes(origin);
  Client client({.dial = origin.PipeDial()});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto v6 = co_await client.Do({.url = Url("http://[::1]/ok")});
    CO_ASSERT(v6.ok(), v6.error().Message());
    EXPECT_EQ(FindHeader(origin.Requests().back().headers, "Host").value_or(""), "[::1]");
    EXPECT_EQ(origin.Requests().back().target, "/ok");
    auto bare = co_await client.Do({.url = Url("http://origin.test")});
    EXPECT_EQ(origin.Requests().back().target, "/");

    // The origin speaks no TLS: only the dial matters here.
    auto tls = co_await client.Do({.url = Url("https://secure.test/")});
    EXPECT_FALSE(tls.ok());

    struct Bad {
      Request request;
      std::string error;
    };
    std::vector<Bad> bad = {
        {{.url = Url("ftp://origin.test/file")}, "http: unsupported protocol scheme \"ftp\""},
        {{.url = Url("http:/no-host")}, "http: no host in request URL"},
        {{.url = Url("http://origin.test:99999/")}, "http: invalid port \"99999\""},
        {{.url = Url("http://origin.test/"), .headers = {{"X-Evil", "a\r\nX-Injected: 1"}}},
         "http: invalid header field \"X-Evil\""},
        {{.method = "GET /x", .url = Url("http://origin.test/")}, "http: invalid method"},
    };
    for (auto& b : bad) {
      auto res = co_await client.Do(std::move(b.request));
      CO_ASSERT(!res.ok(), b.error);
      EXPECT_NE(res.error().Message().find(b.error), std::string::npos) << res.error().Message();
    }
  });
  const auto& dials = origin.Dials();
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[0], std::pair(std::string("::1"), std::uint16_t{80}));
  EXPECT_EQ(dials[1], std::pair(std::string("origin.test"), std::uint16_t{80}));
  EXPECT_EQ(dials[2], std::pair(std::string("secure.test"), std::uint16_t{443}));
}

// ---- TLS ----

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_ = ca::test::MakeChain("http");
    auto server = ca::GetServerTLSConfig({.certificate = chain_.ServerPEM(), .private_key = chain_.leaf.KeyPEM()});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = *server;
  }
  void TearDown() override { ca::ResetCertificate(); }

  ca::test::Chain chain_;
  ca::ServerConfig server_;
};

TEST_F(Tls, TrustsAnOriginSignedByAnAddedRoot) {
  ASSERT_FALSE(ca::AddCertificate(chain_.root.CertPEM()));
  for (const auto& transport : Transports()) {
    SCOPED_TRACE(transport.name);
    asio::io_context io;
    Origin origin(io);
    AddRoutes(origin);
    origin.UseTls(server_.native_handle());
    auto [dial, base_] = transport.setup(origin);
    const std::string base = base_;
    std::string port = transport.name == "Tcp" ? base.substr(base.rfind(':')) : "";
    Client client({.dial = dial});
    RunCo(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto res = co_await client.Do({.method = "HEAD", .url = Url("https://localhost" + port + "/ok")});
        CO_ASSERT(res.ok(), res.error().Message());
        EXPECT_EQ(res->status, 200);
      }
      auto res = co_await client.Do({.url = Url("https://localhost" + port + "/chunked")});
      CO_ASSERT(res.ok(), res.error().Message());
      EXPECT_EQ(res->body, "hello world");
    });
    EXPECT_EQ(origin.Connections(), 1);
  }
}

TEST_F(Tls, RejectsAnUnknownRootUnlessVerificationIsSkipped) {
  asio::io_context io;
  Origin origin(io);
  AddRoutes(origin);
  origin.UseTls(server_.native_handle());
  const auto port = origin.ListenTcp();
  const auto url = Url("https://localhost:" + std::to_string(port) + "/ok");
  Client strict({.dial = origin.TcpDial()});
  Client lax({.dial = origin.TcpDial(), .tls = {.skip_cert_verify = true}});
  Client wrong_name({.dial = origin.TcpDial(), .tls = {.server_name = "other.test"}});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto res = co_await strict.Do({.url = url});
    CO_ASSERT(!res.ok(), "");
    EXPECT_NE(res.error().Message().find("http: tls handshake with localhost:"), std::string::npos)
        << res.error().Message();
    EXPECT_NE(res.error().Message().find("x509: certificate signed by unknown authority"), std::string::npos)
        << res.error().Message();

    auto skipped = co_await lax.Do({.url = url});
    CO_ASSERT(skipped.ok(), skipped.error().Message());
    EXPECT_EQ(skipped->body, "hello");
  });
  ASSERT_FALSE(ca::AddCertificate(chain_.root.CertPEM()));
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto res = co_await wrong_name.Do({.url = url});
    CO_ASSERT(!res.ok(), "");
    EXPECT_NE(res.error().Message().find("other.test"), std::string::npos) << res.error().Message();
  });
}

// ---- An independent server ----

std::uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(PythonHttpServer, GetHeadAndMissingFile) {
  const std::string python = vornik::test::FindProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  ca::test::TempDir dir;
  dir.Write("file.txt", "served by python\n");
  const auto port = FreePort();
  auto server = vornik::test::Process::Spawn(
      {python, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir.path()});

  asio::io_context io;
  Origin dialer(io);  // only its dial is used
  Client client({.dial = dialer.TcpDial()});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  RunCo(io, [&]() -> asio::awaitable<void> {
    // It takes a moment to start listening.
    Result<Response> res = Error::New("not tried");
    for (int i = 0; i < 100 && !res.ok(); ++i) {
      res = co_await client.Do({.url = Url(base + "/file.txt")});
      if (!res.ok()) co_await net::testing::Sleep(50ms);
    }
    CO_ASSERT(res.ok(), res.error().Message());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "served by python\n");

    auto head = co_await client.Do({.method = "HEAD", .url = Url(base + "/file.txt")});
    CO_ASSERT(head.ok(), head.error().Message());
    EXPECT_EQ(head->Header("Content-Length").value_or(""), "17");
    EXPECT_EQ(head->body, "");

    auto missing = co_await client.Do({.url = Url(base + "/missing")});
    CO_ASSERT(missing.ok(), missing.error().Message());
    EXPECT_EQ(missing->StatusText(), "404 File not found");
  });
}

}  // namespace
}  // namespace vornik::http::test
