// Lets Beast close a Stream it runs over (websocket::stream<net::Stream&>,
// beast::basic_stream timeouts): the customisation points, found by ADL.
#pragma once

#include <array>
#include <concepts>
#include <memory>

#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>

#include "common/net/stream.h"

namespace vornik::net {
namespace beast_detail {

// As for TCP: the server half-closes first; both drain the peer to eof so the
// close handshake's last bytes are not lost to a reset, then close.
struct TeardownOp {
  Stream& stream;
  boost::beast::role_type role;
  std::unique_ptr<std::array<char, 2048>> buf = std::make_unique<std::array<char, 2048>>();
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      if (role == boost::beast::role_type::server) stream.ShutdownWrite();
      return stream.async_read_some(asio::buffer(*buf), std::move(self));
    }
    if (!ec) return stream.async_read_some(asio::buffer(*buf), std::move(self));
    if (ec == asio::error::eof) ec = {};
    if (role == boost::beast::role_type::client) stream.ShutdownWrite();
    stream.Close();
    self.complete(ec);
  }
};

}  // namespace beast_detail

// Beast's timeouts and failures close the transport through this.
template <class S>
  requires std::derived_from<S, Stream>
void beast_close_socket(S& stream) {
  stream.Close();
}

template <class S>
  requires std::derived_from<S, Stream>
void teardown(boost::beast::role_type, S& stream, error_code& ec) {
  // There are no blocking reads to drain with: just close.
  stream.ShutdownWrite();
  stream.Close();
  ec = {};
}

template <class S, class TeardownHandler>
  requires std::derived_from<S, Stream>
void async_teardown(boost::beast::role_type role, S& stream, TeardownHandler&& handler) {
  asio::async_compose<TeardownHandler, void(error_code)>(beast_detail::TeardownOp{stream, role}, handler, stream);
}

}  // namespace vornik::net
