// The VMess client (AEAD header, alterId 0) as a Stream layer over any other
// Stream: TCP, TLS, WebSocket or another proxy's connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"

namespace vornik::vmess {

// The body ciphers, as numbered in the request header.
enum class Security : std::uint8_t { Aes128Gcm = 3, Chacha20Poly1305 = 4, None = 5, Zero = 6 };

// "auto" (AES-128-GCM where the CPU has AES instructions, else
// ChaCha20-Poly1305), "aes-128-gcm", "chacha20-poly1305", "none", "zero".
Result<Security> ParseSecurity(std::string_view cipher);

using UserID = std::array<std::uint8_t, 16>;
// A UUID in text; any other text names one (UUID version 5 of the text under
// the nil namespace), as v2ray reads ids.
Result<UserID> ParseUserID(std::string_view text);

enum class Command : std::uint8_t { TCP = 1, UDP = 2 };

// A destination: a host name, or an IP when host is empty.
struct Target {
  std::string host;
  IpAddr ip;
  std::uint16_t port = 0;
};

// Address as VMess and VLESS write it: port (big endian), type (1 IPv4,
// 2 name, 3 IPv6), address. Returns false for a name longer than 255 bytes
// or an empty target.
bool AppendPortThenAddress(const Target& target, std::string& out);

struct ClientOptions {
  UserID id{};
  Security security = Security::Aes128Gcm;
  bool global_padding = false;  // random padding after every chunk
};

// Failures of the body and response header, as read and write errors.
enum class Errc {
  bad_response_header = 1,  // the response header does not decrypt or does not match
  truncated_response,       // the server closed before its response header
  bad_chunk,                // a body chunk does not decrypt or has an impossible size
  packet_too_large,
};
const boost::system::error_category& Category();
boost::system::error_code make_error_code(Errc e);

// Writes the request header and returns the stream of the body. The
// response header is read and checked by the first read. For Command::UDP
// every write is one datagram and a read returns at most one.
boost::asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, const ClientOptions& options,
                                                      Command command, const Target& target);

}  // namespace vornik::vmess

template <>
struct boost::system::is_error_code_enum<vornik::vmess::Errc> : std::true_type {};
