#include "adapter/outbound/server.h"

#include <boost/asio/error.hpp>

#include "adapter/outbound/socks5_client.h"
#include "component/http/tls_stream.h"

namespace vornik::outbound {

Error Aborted() { return Error::FromCode(net::error_code(boost::asio::error::operation_aborted)); }

Result<ca::ClientConfig> ServerTLSConfig(const CertOption& cert, const std::string& server_name) {
  return ca::GetTLSConfig(ca::ClientOptions{
      .server_name = server_name,
      .skip_cert_verify = cert.SkipCertVerify,
      .fingerprint = cert.Fingerprint,
      .verify_name = cert.NameCertVerify,
      .certificate = cert.Certificate,
      .private_key = cert.PrivateKey,
  });
}

boost::asio::awaitable<Result<net::StreamPtr>> DialServer(const dialer::NetDialerPtr& dialer, const std::string& addr,
                                                          const std::optional<ca::ClientConfig>& tls) {
  if (co_await socks5::Cancelled()) co_return Aborted();
  auto dialed = co_await dialer->DialContext("tcp", addr);
  if (!dialed) co_return Errorf("%s connect error: %w", addr, dialed.error());
  net::StreamPtr stream = std::move(dialed).value();
  if (co_await socks5::Cancelled()) {
    stream->Close();
    co_return Aborted();
  }
  if (tls) {
    auto secured = co_await http::TlsClient(stream, *tls, std::string());
    if (!secured) {
      stream->Close();
      co_return Errorf("%s tls handshake: %w", addr, secured.error());
    }
    stream = std::move(secured).value();
  }
  co_return stream;
}

}  // namespace vornik::outbound
