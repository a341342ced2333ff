#include "tests/component/http/origin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/net/pipe.h"
#include "common/net/socket_stream.h"
#include "component/http/tls_stream.h"

namespace vornik::http::test {

namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using net::error_code;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

std::string Raw(const std::string& status, const Headers& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

struct Origin::State {
  explicit State(asio::io_context& io) : io(io), acceptor(io) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  SSL_CTX* tls = nullptr;
  std::map<std::string, std::function<Reply(const Seen&)>> routes;
  int connections = 0;
  std::vector<Seen> requests;
  std::vector<std::pair<std::string, std::uint16_t>> dials;
  std::vector<std::weak_ptr<net::Stream>> streams;
};

namespace {

asio::awaitable<void> ServeConn(std::shared_ptr<Origin::State> st, net::StreamPtr s) {
  ++st->connections;
  st->streams.push_back(s);
  if (st->tls) {
    auto tls = std::make_shared<TlsStream>(s, st->tls);
    if (co_await tls->Handshake(false)) {
      s->Close();
      co_return;
    }
    s = tls;
  }
  boost::beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    auto [ec, n] = co_await bhttp::async_read(*s, buf, parser, kTok);
    if (ec) break;
    const auto& req = parser.get();
    Seen seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    st->requests.push_back(seen);

    std::string path = seen.target.substr(0, seen.target.find('?'));
    auto route = st->routes.find(path);
    Reply reply = route != st->routes.end() ? route->second(seen) : Reply{Raw("404 Not Found")};
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(kTok);
    }
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(reply.raw), kTok);
    if (wec || reply.close) break;
  }
  s->ShutdownWrite();
  s->Close();
}

}  // namespace

Origin::Origin(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

Origin::~Origin() {
  error_code ec;
  state_->acceptor.close(ec);
  for (auto& w : state_->streams)
    if (auto s = w.lock()) s->Close();
}

void Origin::Route(const std::string& path, std::function<Reply(const Seen&)> reply) {
  state_->routes[path] = std::move(reply);
}

void Origin::Route(const std::string& path, Reply reply) {
  Route(path, [reply](const Seen&) { return reply; });
}

void Origin::UseTls(SSL_CTX* ctx) { state_->tls = ctx; }

std::uint16_t Origin::ListenTcp() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  asio::co_spawn(
      state_->io,
      [st = state_]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await st->acceptor.async_accept(kTok);
          if (ec) co_return;
          auto stream = std::make_shared<net::SocketStream>(std::move(sock));
          asio::co_spawn(st->io, ServeConn(st, stream), asio::detached);
        }
      },
      asio::detached);
  return state_->acceptor.local_endpoint().port();
}

DialFunc Origin::TcpDial() {
  return [st = state_](std::string host, std::uint16_t port) -> asio::awaitable<Result<net::StreamPtr>> {
    st->dials.emplace_back(host, port);
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTok);
    if (ec) co_return Error::FromCode(ec);
    co_return net::StreamPtr(std::make_shared<net::SocketStream>(std::move(sock)));
  };
}

DialFunc Origin::PipeDial() {
  return [st = state_](std::string host, std::uint16_t port) -> asio::awaitable<Result<net::StreamPtr>> {
    st->dials.emplace_back(host, port);
    auto [near, far] = net::MakePipe(co_await asio::this_coro::executor);
    asio::co_spawn(st->io, ServeConn(st, far), asio::detached);
    co_return near;
  };
}

int Origin::Connections() const { return state_->connections; }
const std::vector<Seen>& Origin::Requests() const { return state_->requests; }
const std::vector<std::pair<std::string, std::uint16_t>>& Origin::Dials() const { return state_->dials; }

}  // namespace vornik::http::test
