/*
 * Opens the stream from an adapter to its proxy server and resolves datagram destinations for
 * packet connections. DialServer connects over TCP and then, if given a TLS config such as
 * ServerTLSConfig builds, wraps the stream; the caller owns a stream only on success, as later
 * failures close it here. ResolveDestination is independent of both and changes nothing but
 * md.DstIP.
 */
#include "adapter/outbound/server.h"

#include <algorithm>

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
  // A cancellation that arrived earlier is caught here, before a connection is opened.
  if (co_await socks5::Cancelled()) co_return Aborted();
  auto dialed = co_await dialer->DialContext("tcp", addr);
  if (!dialed) co_return Errorf("%s connect error: %w", addr, dialed.error());
  net::StreamPtr stream = std::move(dialed).value();
  if (co_await socks5::Cancelled()) {
    stream->Close();
    co_return Aborted();
  }
  if (tls) {
    // The stream is not moved into the call, so the failure branch can still close the connection
    // underneath.
    auto secured = co_await http::TlsClient(stream, *tls, std::string());
    if (!secured) {
      stream->Close();
      co_return Errorf("%s tls handshake: %w", addr, secured.error());
    }
    stream = std::move(secured).value();
  }
  co_return stream;
}

boost::asio::awaitable<Error> ResolveDestination(Metadata& md, DNSPrefer prefer) {
  if (md.DstIP.Valid()) co_return Error();
  if (md.Host.empty()) co_return Errorf("can't resolve ip: %w", dialer::ErrNoIPAddress);
  dialer::ResolverPtr resolver = dialer::DefaultResolver();
  Result<dialer::Addrs> ips = dialer::ErrNoIPAddress;
  // The two Only policies query a single family and fail when it has no address; they do not fall
  // back to the other.
  switch (prefer) {
    case DNSPrefer::IPv4Only: ips = co_await resolver->LookupIPv4(md.Host); break;
    case DNSPrefer::IPv6Only: ips = co_await resolver->LookupIPv6(md.Host); break;
    default: ips = co_await resolver->LookupIP(md.Host); break;
  }
  if (!ips) co_return Errorf("can't resolve ip: %w", ips.error());
  if (ips->empty()) co_return Errorf("can't resolve ip: %w", dialer::ErrNoIPAddress);
  auto pick = ips->begin();
  // Given an IPv6 and then an IPv4 answer, IPv4Prefer picks the second; given only IPv6 answers,
  // it keeps the first.
  if (prefer == DNSPrefer::IPv4Prefer || prefer == DNSPrefer::IPv6Prefer) {
    bool want4 = prefer == DNSPrefer::IPv4Prefer;
    auto preferred =
        std::find_if(ips->begin(), ips->end(), [&](const IpAddr& ip) { return ip.Unmap().Is4() == want4; });
    if (preferred != ips->end()) pick = preferred;
  }
  md.DstIP = pick->Unmap();
  co_return Error();
}

}  // namespace vornik::outbound
