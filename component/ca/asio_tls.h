// The ca contexts as asio::ssl contexts, for asio::ssl::stream over any
// net::Stream:
//
//   auto config = ca::GetTLSConfig({.server_name = "example.com"});
//   auto ctx = ca::AsioContext(config->native_handle());
//   asio::ssl::stream<net::Stream&> tls(*stream, ctx);
//   config->Prepare(tls.native_handle());
//   auto [ec] = co_await tls.async_handshake(client, as_tuple(use_awaitable));
//   if (ec) ... ca::VerifyFailure(tls.native_handle()) says why, when it was the certificate.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "component/ca/ca.h"

namespace vornik::ca {

// Shares ctx. Install no callbacks on the result: asio keeps their state in
// the SSL_CTX, which other holders share.
inline boost::asio::ssl::context AsioContext(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return boost::asio::ssl::context(ctx);
}

}  // namespace vornik::ca
