// SOCKS5 framing (RFC 1928, RFC 1929): addresses, UDP datagram headers and
// the client side of the handshake. The address and UDP codecs serve the
// inbound as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"
#include "constant/metadata.h"

namespace vornik::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kAuthVersion = 1;  // RFC 1929 sub-negotiation

enum class Command : std::uint8_t { Connect = 1, Bind = 2, UDPAssociate = 3 };
std::string_view ToString(Command c);  // "connect", "bind", "udp associate"

enum class Method : std::uint8_t { NoAuth = 0, GSSAPI = 1, UserPass = 2, NoAcceptable = 0xFF };

enum class Reply : std::uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  NotAllowed = 2,
  NetworkUnreachable = 3,
  HostUnreachable = 4,
  ConnectionRefused = 5,
  TTLExpired = 6,
  CommandNotSupported = 7,
  AddrTypeNotSupported = 8,
};
// The RFC's wording ("connection refused"); "unknown reply code" otherwise.
std::string_view ToString(Reply r);
// The failure a reply code stands for, one instance per code, so callers can
// recognise it with Is(). Unknown codes share one failure.
const Error& ReplyError(std::uint8_t code);

// The server refused the username and password.
extern const Error ErrAuthFailed;  // "socks5 authentication failed"
// The server accepts none of the methods offered.
extern const Error ErrNoAcceptableMethod;  // "socks5: no acceptable authentication method"
// The server's answer is not SOCKS5.
extern const Error ErrBadReply;  // "socks5: malformed server reply"

// ATYP(1) + length(1) + 255 bytes of name + port(2).
inline constexpr std::size_t kMaxAddrLen = 259;
// RSV(2) + FRAG(1) + the longest address.
inline constexpr std::size_t kMaxUDPHeaderLen = 3 + kMaxAddrLen;

// A destination as SOCKS5 carries it: a domain name or an IP, and a port.
struct Addr {
  std::string domain;  // set for a name; ip is then invalid
  IpAddr ip;
  std::uint16_t port = 0;

  AddrType Type() const;
  // "host:port", IPv6 bracketed.
  std::string String() const;
  // The metadata's host when it has one, else its IP (IPv4-mapped unmapped).
  static Result<Addr> FromMetadata(const Metadata& metadata);
};

// Writes ATYP, address and port; returns the length, or 0 when the address
// is empty or its name longer than 255 bytes.
std::size_t PutAddr(const Addr& addr, std::span<std::uint8_t, kMaxAddrLen> out);
std::size_t PutAddr(const SocketAddr& addr, std::span<std::uint8_t, kMaxAddrLen> out);

// An address read in place: the name, if any, points into the input.
struct AddrView {
  AddrType type = AddrType::IPv4;
  std::string_view domain;
  SocketAddr ip;  // valid for IPv4 and IPv6
  std::size_t length = 0;  // bytes taken from the input
};
// nullopt when the input is short or the type unknown.
std::optional<AddrView> ParseAddr(std::span<const std::uint8_t> in);

// A UDP datagram's header; the payload follows at header.length.
struct UDPHeader {
  std::uint8_t frag = 0;
  AddrView addr;
  std::size_t length = 0;
};
std::optional<UDPHeader> ParseUDPHeader(std::span<const std::uint8_t> datagram);
// Writes an unfragmented header for a datagram to or from addr; returns its
// length (0 for an invalid address).
std::size_t PutUDPHeader(const SocketAddr& addr, std::span<std::uint8_t, kMaxUDPHeaderLen> out);

// ---- multi-step exchanges under the caller's cancellation ------------------------------

// A cancellation that arrives between two steps reaches no operation, and
// would make the next co_await throw. Inside WithoutCancelThrow that is off:
// each step looks at Cancelled() first and ends with an error value instead.
template <class T>
boost::asio::awaitable<T> WithoutCancelThrow(boost::asio::awaitable<T> body) {
  namespace this_coro = boost::asio::this_coro;
  bool was = co_await this_coro::throw_if_cancelled();
  co_await this_coro::throw_if_cancelled(false);
  T result = co_await std::move(body);
  co_await this_coro::throw_if_cancelled(was);
  co_return result;
}

inline boost::asio::awaitable<bool> Cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// ---- client handshake ---------------------------------------------------------------------

struct User {
  std::string username;
  std::string password;
};

// Greets the server on stream, authenticates with user when given (and when
// the server asks for it), sends one request and reads the reply. Returns the
// address the server reports (BND.ADDR / BND.PORT): the relay for a UDP
// association. Honours the caller's cancellation (run it inside
// WithoutCancelThrow); leaves the stream open either way.
boost::asio::awaitable<Result<Addr>> ClientHandshake(net::Stream& stream, Command command, const Addr& target,
                                                     const User* user);

}  // namespace vornik::socks5
