// The connection from an adapter to its own proxy server.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapter/outbound/options.h"
#include "common/error.h"
#include "common/net/stream.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "constant/metadata.h"

namespace vornik::outbound {

// The failure of a handshake the caller cancelled.
Error Aborted();

// The TLS settings of a proxy's server connection from its certificate
// options, checked against server_name.
Result<ca::ClientConfig> ServerTLSConfig(const CertOption& cert, const std::string& server_name);

// Dials addr through the adapter's dialer and, when tls is set, completes
// the TLS handshake; a cancellation between the steps closes what was opened.
boost::asio::awaitable<Result<net::StreamPtr>> DialServer(const dialer::NetDialerPtr& dialer, const std::string& addr,
                                                          const std::optional<ca::ClientConfig>& tls);

// Resolves a datagram destination given by name into DstIP, with the
// adapter's family policy; a known IP is kept.
boost::asio::awaitable<Error> ResolveDestination(Metadata& md, DNSPrefer prefer);

}  // namespace vornik::outbound
