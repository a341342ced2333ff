// TLS as one more Stream layer over any other Stream, so whatever was dialed
// (a socket, a proxy's stream, a pipe) can carry https.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "component/ca/ca.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vornik::http {

namespace asio = boost::asio;

class TlsStream final : public net::Stream {
 public:
  // Shares ctx, a client or server context of the ca component.
  TlsStream(net::StreamPtr inner, SSL_CTX* ctx);
  ~TlsStream() override;

  // Under the inner stream's deadlines. The client side checks the peer as
  // its context says; a certificate failure carries the ca component's text.
  asio::awaitable<Error> Handshake(bool client);
  SSL* native_handle();
  const net::StreamPtr& Inner() const { return inner_; }

  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, net::IoHandler handler) override;
  void AsyncWriteSome(std::span<const asio::const_buffer> buffers, net::IoHandler handler) override;
  // No close_notify: the inner stream is half-closed at once, which HTTP/1.1
  // peers read as the end of the exchange.
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }

 private:
  struct Impl;
  net::StreamPtr inner_;
  std::unique_ptr<Impl> impl_;
};

// The application protocol the TLS peer chose (ALPN), "" when none or when
// the stream is not TLS.
std::string NegotiatedProtocol(net::Stream& stream);

// TLS over inner as a client: SNI and the checked name are server_name, or
// the config's own when that is empty.
asio::awaitable<Result<net::StreamPtr>> TlsClient(net::StreamPtr inner, const ca::ClientConfig& config,
                                                  std::string server_name);

}  // namespace vornik::http
