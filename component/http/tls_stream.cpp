/*
 * Runs TLS over any net::Stream and offers the result as a net::Stream again, so HTTP code treats
 * both alike. TlsClient wraps the dialled stream, applies the trust settings and server name, and
 * returns it only after a successful handshake. Reads and writes then pass through Asio's TLS
 * stream to the inner one.
 */
#include "component/http/tls_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/ca/asio_tls.h"

namespace vornik::http {

namespace ssl = asio::ssl;

// stream refers to both context and the inner stream, so context must be declared first and the
// inner stream must outlive this.
struct TlsStream::Impl {
  Impl(net::Stream& inner, SSL_CTX* ctx) : context(ca::AsioContext(ctx)), stream(inner, context) {}
  ssl::context context;
  ssl::stream<net::Stream&> stream;
};

TlsStream::TlsStream(net::StreamPtr inner, SSL_CTX* ctx)
    : inner_(std::move(inner)), impl_(std::make_unique<Impl>(*inner_, ctx)) {}

TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() { return impl_->stream.native_handle(); }

std::string NegotiatedProtocol(net::Stream& stream) {
  auto* tls = dynamic_cast<TlsStream*>(&stream);
  if (!tls) return {};
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  // proto points into OpenSSL's memory without a closing NUL, so it is copied by length; it stays
  // null if nothing was negotiated.
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &len);
  return proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string();
}

asio::awaitable<Error> TlsStream::Handshake(bool client) {
  auto [ec] = co_await impl_->stream.async_handshake(client ? ssl::stream_base::client : ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Error();
  // A certificate failure explains more than the handshake's bare code, so it takes precedence.
  if (Error why = ca::VerifyFailure(native_handle())) co_return why;
  if (ec == asio::error::timed_out) co_return Error::FromCode(ec, "i/o timeout");
  // The peer hung up during the handshake.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return Error::FromCode(ec, "EOF");
  co_return Error::FromCode(ec);
}

void TlsStream::AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) {
  impl_->stream.async_read_some(buffer, std::move(handler));
}

void TlsStream::AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) {
  // A TLS write takes one buffer at a time anyway; the rest waits for the next call.
  asio::const_buffer first;
  for (const auto& b : buffers) {
    // Skips empty buffers: sizes 0, 120 and 40 write at most the 120.
    if (b.size() != 0) {
      first = b;
      break;
    }
  }
  impl_->stream.async_write_some(first, std::move(handler));
}

asio::awaitable<Result<net::StreamPtr>> TlsClient(net::StreamPtr inner, const ca::ClientConfig& config,
                                                  std::string server_name) {
  auto tls = std::make_shared<TlsStream>(std::move(inner), config.native_handle());
  // Must precede the handshake, which uses these settings.
  if (Error err = config.Prepare(tls->native_handle(), server_name)) co_return err;
  if (Error err = co_await tls->Handshake(true)) co_return err;
  co_return net::StreamPtr(std::move(tls));
}

}  // namespace vornik::http
