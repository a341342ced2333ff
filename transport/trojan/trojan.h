// The Trojan client: a header after the TLS handshake, then the bytes
// themselves; UDP datagrams framed with their addresses on the same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"

namespace vornik::trojan {

enum class Command : std::uint8_t { TCP = 1, UDP = 3 };

// A destination: a host name, or an IP when host is empty.
struct Target {
  std::string host;
  IpAddr ip;
  std::uint16_t port = 0;
};

// The password as the server checks it: hexadecimal SHA-224, 56 digits.
std::string Key(std::string_view password);

// Writes the request header on inner (already in TLS) and returns it.
boost::asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, const std::string& key, Command command,
                                                      const Target& target);

// One datagram of a Command::UDP stream: SOCKS5 address, 16-bit length,
// CRLF, payload. A datagram longer than into is cut to fit; one from a
// host name reports an invalid source address.
using ReadResult = std::tuple<net::error_code, std::size_t, SocketAddr>;
boost::asio::awaitable<ReadResult> ReadPacket(net::Stream& stream, boost::asio::mutable_buffer into);
boost::asio::awaitable<std::tuple<net::error_code, std::size_t>> WritePacket(net::Stream& stream,
                                                                             boost::asio::const_buffer data,
                                                                             const Target& to);

}  // namespace vornik::trojan
