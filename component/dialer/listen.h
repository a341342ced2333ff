// Sockets that wait rather than dial, prepared with the dialer's options:
// interface binding, routing mark, address reuse and (for TCP) keep-alive.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "component/dialer/dialer.h"

namespace vornik::dialer {

// A datagram socket bound to address ("host:port", host empty for any, or
// an IP literal). network is "udp", "udp4" or "udp6". With an empty host
// the family follows the remote address the socket will talk to (IPv4 for
// an IPv4 remote, else IPv6 with IPv4 mapped in); interface binding uses it
// the same way.
Result<asio::ip::udp::socket> ListenPacket(asio::any_io_executor ex, std::string_view network,
                                           std::string_view address, SocketAddr remote,
                                           const std::vector<Option>& options = {});
Result<asio::ip::udp::socket> ListenPacket(const Dialer& dialer, asio::any_io_executor ex, std::string_view network,
                                           std::string_view address, SocketAddr remote);

// A listening stream socket; accepted connections inherit keep-alive.
Result<asio::ip::tcp::acceptor> Listen(asio::any_io_executor ex, std::string_view network, std::string_view address,
                                       const std::vector<Option>& options = {});

}  // namespace vornik::dialer
