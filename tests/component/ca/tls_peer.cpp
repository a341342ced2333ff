/*
 * Runs a TLS server on a thread of its own and a blocking client dial, both as Boost.Asio
 * coroutines on 127.0.0.1. The server's accept loop spawns a coroutine for each client, which does
 * the handshake, sends the greeting and shuts down. Dial drives a private io_context until its one
 * coroutine ends, then returns what that coroutine recorded. Socket and TLS errors arrive as
 * values through kTuple, so a failed handshake is a result to inspect.
 */
#include "tests/component/ca/tls_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/socket_stream.h"
#include "component/ca/asio_tls.h"

namespace vornik::ca::test {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kGreeting = "hello";

struct TlsServer::Impl {
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens from
  // construction, so a client can connect before the thread runs.
  explicit Impl(SSL_CTX* ctx)
      : context(AsioContext(ctx)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> tls(std::move(socket), context);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await asio::async_write(tls, asio::buffer(kGreeting), kTuple);
    co_await tls.async_shutdown(kTuple);
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  asio::ssl::context context;
  tcp::acceptor acceptor;
  std::thread thread;
};

TlsServer::TlsServer(SSL_CTX* ctx) : impl_(std::make_unique<Impl>(ctx)) {
  // Queued before the thread starts; with no work pending, run() would return at once.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsServer::~TlsServer() {
  // The accept loop keeps run() busy, so join() would block without this stop.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

DialResult Dial(std::uint16_t port, const ClientConfig& config, std::string_view name, bool read_greeting) {
  asio::io_context io;
  DialResult result;
  // Kept as a named local because the coroutine reaches io and result through this lambda object,
  // which must outlive io.run().
  auto run = [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    auto [connect_error] =
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (connect_error) {
      result.handshake = connect_error;
      co_return;
    }
    net::SocketStream stream(std::move(socket));
    auto context = AsioContext(config.native_handle());
    asio::ssl::stream<net::Stream&> tls(stream, context);
    // Must come before the handshake. An error here sets only failure and leaves handshake at its
    // default, so callers have to look at failure as well.
    if (Error err = config.Prepare(tls.native_handle(), name)) {
      result.failure = err;
      co_return;
    }
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    result.handshake = ec;
    if (ec) {
      result.failure = VerifyFailure(tls.native_handle());
      co_return;
    }
    result.peer_fingerprint = CalculateFingerprint(SSL_get0_peer_certificate(tls.native_handle()));
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &proto, &proto_len);
    // The pointer stays null when no protocol was agreed, and the bytes are not null-terminated,
    // hence the explicit length.
    if (proto) result.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
    if (!read_greeting) co_return;
    char buf[16];
    // Waits for exactly the 5 greeting bytes; if the stream ends early, n holds the shorter count
    // and greeting is cut to it.
    auto [read_error, n] = co_await asio::async_read(tls, asio::buffer(buf, kGreeting.size()), kTuple);
    result.greeting.assign(buf, n);
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return result;
}

}  // namespace vornik::ca::test
