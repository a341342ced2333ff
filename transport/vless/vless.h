// The VLESS client (version 0, no flow) as a Stream layer over any Stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "transport/vmess/vmess.h"

namespace vornik::vless {

// VLESS borrows VMess's user id and address encoding.
using vmess::Target;
using vmess::UserID;

enum class Command : std::uint8_t { TCP = 1, UDP = 2 };

enum class Errc {
  bad_response = 1,     // the response header's version is not 0
  truncated_response,   // the server closed before its response header
  packet_too_large,
};
const boost::system::error_category& Category();
boost::system::error_code make_error_code(Errc e);

// Writes the request header and returns the stream; its first read takes
// the response header off first.
boost::asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, const UserID& id, Command command,
                                                      const Target& target);

// UDP on a Command::UDP stream: each datagram is a 16-bit big-endian length
// and the payload. A datagram longer than into is cut to fit.
boost::asio::awaitable<std::tuple<net::error_code, std::size_t>> ReadPacket(net::Stream& stream,
                                                                            boost::asio::mutable_buffer into);
boost::asio::awaitable<std::tuple<net::error_code, std::size_t>> WritePacket(net::Stream& stream,
                                                                             boost::asio::const_buffer data);

}  // namespace vornik::vless

template <>
struct boost::system::is_error_code_enum<vornik::vless::Errc> : std::true_type {};
