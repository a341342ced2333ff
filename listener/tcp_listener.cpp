#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/socket_stream.h"
#include "common/net/stream_helpers.h"
#include "common/runtime.h"
#include "component/dialer/listen.h"
#include "listener/inbound.h"
#include "log/log.h"

namespace vornik::inbound {

using namespace std::chrono_literals;

std::vector<dialer::Option> ListenOptions(int routing_mark) {
  LanSettings lan = CurrentLanSettings();
  std::vector<dialer::Option> options{dialer::WithTFO(lan.inbound_tfo), dialer::WithMPTCP(lan.inbound_mptcp)};
  if (routing_mark != 0) options.push_back(dialer::WithRoutingMark(routing_mark));
  return options;
}

Result<std::string> ListenHost(std::string_view network, std::string_view address) {
  std::string_view host, port;
  if (!SplitHostPort(address, host, port)) return Errorf("invalid network address: %s", address);
  if (host == "localhost") return JoinHostPort(network.ends_with('6') ? "::1" : "127.0.0.1", port);
  if (!host.empty() && !IpAddr::Parse(host)) return Errorf("invalid network address: %s", address);
  return std::string(address);
}

Result<TcpListenerPtr> TcpListener::Listen(const std::string& raw, TcpConfig config, Serve serve) {
  auto address = ListenHost("tcp", raw);
  if (!address) return address.error();
  auto options = ListenOptions(config.routing_mark);
  // Address reuse lets a listener come back on a port whose accepted
  // connections are still open (re-creation keeps them); port sharing is
  // switched off again so two listeners never split one port silently.
  options.push_back(dialer::WithAddrReuse(true));
  auto acceptor = dialer::Listen(Runtime::Get().Executor(), "tcp", *address, options);
  if (!acceptor) return acceptor.error();
  int off = 0, on = 1;
  ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
  // Accepted sockets inherit it, so they need no call of their own.
  ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (config.client_speaks_first) {
    // A client that has not spoken within this many seconds is handed over
    // all the same.
    int wait = 5;
    ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
  }
  TcpListenerPtr l(new TcpListener(raw, std::move(*acceptor), std::move(config), std::move(serve)));
  asio::co_spawn(Runtime::Get().Executor(), [self = l]() { return self->AcceptLoop(); }, asio::detached);
  return l;
}

TcpListener::TcpListener(std::string raw, asio::ip::tcp::acceptor acceptor, TcpConfig config, Serve serve)
    : raw_(std::move(raw)), acceptor_(std::move(acceptor)), config_(std::move(config)), serve_(std::move(serve)) {
  net::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) {
    auto ip = IpAddr::Parse(ep.address().to_string());
    local_ = SocketAddr{ip ? ip->Unmap() : IpAddr(), ep.port()};
  }
}

template <class Token>
auto TcpListener::AsyncAccept(asio::ip::tcp::socket& peer, asio::ip::tcp::endpoint& from, Token&& token) {
  return asio::async_initiate<Token, void(net::error_code)>(
      [this, &peer, &from](auto handler) {
        std::lock_guard lock(close_mu_);
        if (closed_) {
          asio::post(acceptor_.get_executor(), asio::append(std::move(handler), asio::error::operation_aborted));
          return;
        }
        acceptor_.async_accept(peer, from, std::move(handler));
      },
      token);
}

TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return;
  net::error_code ec;
  acceptor_.close(ec);
}

namespace {

SocketAddr FromEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return SocketAddr{IpAddr::V4(a.to_v4().to_bytes()), ep.port()};
  return SocketAddr{IpAddr::V6(a.to_v6().to_bytes()), ep.port()};
}

// A TLS listener's connections are wrapped first, in their own task.
asio::awaitable<void> WrapThenServe(net::StreamPtr conn, AuthStorePtr store, Wrap wrap, Serve serve) {
  auto wrapped = co_await wrap(conn);
  if (!wrapped) {
    conn->Close();
    co_return;
  }
  co_await serve(std::move(*wrapped), std::move(store));
}

}  // namespace

asio::awaitable<void> TcpListener::AcceptLoop() {
  auto self = shared_from_this();
  auto ex = Runtime::Get().Executor();
  for (;;) {
    asio::ip::tcp::socket socket(ex);
    asio::ip::tcp::endpoint peer;
    auto [ec] = co_await AsyncAccept(socket, peer, asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    if (ec) {
      // Out of descriptors and the like pass; the listener must not die of them.
      log::Errorln("accept on %s: %s", Address(), ec.message());
      asio::steady_timer pause(ex, 100ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return;
      continue;
    }
    SocketAddr client = FromEndpoint(peer);
    // A wildcard listener learns the address each connection came in on.
    SocketAddr local = local_;
    if (!local.ip.Valid() || local.ip.IsUnspecified()) {
      net::error_code local_ec;
      local = FromEndpoint(socket.local_endpoint(local_ec));
    }
    auto conn = std::make_shared<net::SocketStream>(std::move(socket), local, client);
    if (config_.lan_check && !IsLanAllowed(client)) {
      conn->Close();
      continue;
    }
    AuthStorePtr store = IsSkipAuth(client) ? NilAuthStore() : config_.store;
    // On the io_context's own executor type: a strand of that fits inside
    // the type-erased executors every handler copies, so copying it does not
    // allocate.
    auto strand = asio::make_strand(Runtime::Get().Io());
    net::ReleaseCachedFrames();
    if (config_.wrap) {
      asio::co_spawn(strand, WrapThenServe(std::move(conn), std::move(store), config_.wrap, serve_), asio::detached);
    } else {
      asio::co_spawn(strand, serve_(std::move(conn), std::move(store)), asio::detached);
    }
  }
}

}  // namespace vornik::inbound
