/*
 * Turns destinations and UDP headers into SOCKS5 bytes and back, and runs the client side of the
 * handshake. ClientHandshake drives the exchange: it encodes the request, greets the server,
 * authenticates if the server picks that method, sends the request and parses the bound address
 * from the reply. The codecs keep no state and signal bad input by a zero length or nullopt, while
 * the handshake steps return errors that name the step. Reads and writes check for cancellation
 * first, which relies on the caller having turned throwing off.
 */
#include "adapter/outbound/socks5_client.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornik::socks5 {

namespace asio = boost::asio;

const Error ErrAuthFailed = Error::New("socks5 authentication failed");
const Error ErrNoAcceptableMethod = Error::New("socks5: no acceptable authentication method");
const Error ErrBadReply = Error::New("socks5: malformed server reply");

std::string_view ToString(Command c) {
  switch (c) {
    case Command::Connect: return "connect";
    case Command::Bind: return "bind";
    case Command::UDPAssociate: return "udp associate";
  }
  return "unknown command";
}

std::string_view ToString(Reply r) {
  switch (r) {
    case Reply::Succeeded: return "succeeded";
    case Reply::GeneralFailure: return "general SOCKS server failure";
    case Reply::NotAllowed: return "connection not allowed by ruleset";
    case Reply::NetworkUnreachable: return "network unreachable";
    case Reply::HostUnreachable: return "host unreachable";
    case Reply::ConnectionRefused: return "connection refused";
    case Reply::TTLExpired: return "TTL expired";
    case Reply::CommandNotSupported: return "command not supported";
    case Reply::AddrTypeNotSupported: return "address type not supported";
  }
  return "unknown reply code";
}

const Error& ReplyError(std::uint8_t code) {
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid. Slots 0 to 8 are the named replies; the cast of 9 matches no enumerator and gives the
  // unknown-code error.
  static const std::array<Error, 10> errors = [] {
    std::array<Error, 10> e;
    for (std::uint8_t i = 0; i < e.size(); ++i) e[i] = Error::New(std::string(ToString(static_cast<Reply>(i))));
    return e;
  }();
  // Codes past the table share its last slot: 200 gives min(200, 9) = 9, while 5 keeps its own
  // error.
  return errors[std::min<std::size_t>(code, errors.size() - 1)];
}

AddrType Addr::Type() const {
  // A name wins over an IP. An address with neither also counts as a domain name, so the type
  // alone doesn't show that PutAddr can encode it.
  if (!domain.empty() || !ip.Valid()) return AddrType::DomainName;
  return ip.Is4() ? AddrType::IPv4 : AddrType::IPv6;
}

std::string Addr::String() const {
  return JoinHostPort(domain.empty() ? ip.String() : domain, std::to_string(port));
}

Result<Addr> Addr::FromMetadata(const Metadata& metadata) {
  Addr a;
  a.port = metadata.DstPort;
  if (!metadata.Host.empty()) {
    if (metadata.Host.size() > 255) return Errorf("socks5: domain name too long: %s", metadata.Host);
    a.domain = metadata.Host;
  } else if (metadata.DstIP.Valid()) {
    a.ip = metadata.DstIP.Unmap();
  } else {
    return Errorf("socks5: no destination address");
  }
  return a;
}

namespace {

std::size_t PutPort(std::uint16_t port, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(port >> 8);
  out[1] = static_cast<std::uint8_t>(port);
  return 2;
}

// The length is 1 + 4 + 2 = 7 for IPv4 and 1 + 16 + 2 = 19 for IPv6. An invalid address matches
// neither branch and gives 0 with out untouched, which callers must treat as failure.
std::size_t PutIP(const IpAddr& ip, std::uint16_t port, std::span<std::uint8_t, kMaxAddrLen> out) {
  if (ip.Is4()) {
    out[0] = static_cast<std::uint8_t>(AddrType::IPv4);
    std::memcpy(&out[1], ip.Bytes().data(), 4);
    return 5 + PutPort(port, &out[5]);
  }
  if (ip.Is6()) {
    out[0] = static_cast<std::uint8_t>(AddrType::IPv6);
    std::memcpy(&out[1], ip.Bytes().data(), 16);
    return 17 + PutPort(port, &out[17]);
  }
  return 0;
}

std::uint16_t GetPort(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] << 8 | in[1]); }

}  // namespace

std::size_t PutAddr(const Addr& addr, std::span<std::uint8_t, kMaxAddrLen> out) {
  if (addr.domain.empty()) return PutIP(addr.ip, addr.port, out);
  // Keeps the length byte and the copy below within bounds: the longest name fills out exactly, 2
  // + 255 + 2 = 259.
  if (addr.domain.size() > 255) return 0;
  out[0] = static_cast<std::uint8_t>(AddrType::DomainName);
  out[1] = static_cast<std::uint8_t>(addr.domain.size());
  std::memcpy(&out[2], addr.domain.data(), addr.domain.size());
  std::size_t n = 2 + addr.domain.size();
  return n + PutPort(addr.port, &out[n]);
}

std::size_t PutAddr(const SocketAddr& addr, std::span<std::uint8_t, kMaxAddrLen> out) {
  return PutIP(addr.ip.Unmap(), addr.port, out);
}

std::optional<AddrView> ParseAddr(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  AddrView v;
  switch (in[0]) {
    case static_cast<std::uint8_t>(AddrType::IPv4): {
      if (in.size() < 7) return std::nullopt;
      v.type = AddrType::IPv4;
      v.ip = SocketAddr{IpAddr::V4({in[1], in[2], in[3], in[4]}), GetPort(&in[5])};
      v.length = 7;
      return v;
    }
    case static_cast<std::uint8_t>(AddrType::IPv6): {
      if (in.size() < 19) return std::nullopt;
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &in[1], 16);
      v.type = AddrType::IPv6;
      // type keeps the form used on the wire while the IP is unmapped, so an IPv4-mapped address
      // comes back as type IPv6 with an IPv4 value.
      v.ip = SocketAddr{IpAddr::V6(b).Unmap(), GetPort(&in[17])};
      v.length = 19;
      return v;
    }
    case static_cast<std::uint8_t>(AddrType::DomainName): {
      if (in.size() < 2) return std::nullopt;
      std::size_t len = in[1];
      // A name needs two leading bytes, len bytes of text and two of port: a 4-letter name takes
      // 8, with its port at in[6]. An empty name is refused.
      if (len == 0 || in.size() < 2 + len + 2) return std::nullopt;
      v.type = AddrType::DomainName;
      v.domain = std::string_view(reinterpret_cast<const char*>(&in[2]), len);
      v.ip.port = GetPort(&in[2 + len]);
      v.length = 2 + len + 2;
      return v;
    }
    default: return std::nullopt;
  }
}

std::optional<UDPHeader> ParseUDPHeader(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 3) return std::nullopt;
  auto addr = ParseAddr(datagram.subspan(3));
  if (!addr) return std::nullopt;
  // The two reserved bytes are skipped whatever they hold, and frag is passed on as it came, so
  // handling fragments is up to the caller. length counts from the start of the datagram: 3 + 7 =
  // 10 for IPv4.
  return UDPHeader{datagram[2], *addr, 3 + addr->length};
}

std::size_t PutUDPHeader(const SocketAddr& addr, std::span<std::uint8_t, kMaxUDPHeaderLen> out) {
  // Zeros in RSV and FRAG mark a whole datagram. They are written even when the address then
  // fails, so the caller must test the result before using out.
  out[0] = out[1] = out[2] = 0;
  std::size_t n = PutAddr(addr, out.subspan<3, kMaxAddrLen>());
  return n == 0 ? 0 : 3 + n;
}

// ---- client handshake ----------------------------------------------------------------

namespace {

Error StreamError(net::error_code ec) {
  if (ec == asio::error::eof) return Error::FromCode(ec, "server closed the connection");
  if (ec == asio::error::timed_out) return Error::FromCode(ec, "i/o timeout");
  return Error::FromCode(ec);
}

Error HandshakeError(std::string_view step, net::error_code ec) {
  return Errorf("socks5 %s: %w", step, StreamError(ec));
}

asio::awaitable<net::error_code> Write(net::Stream& s, std::span<const std::uint8_t> data) {
  // With throwing off, a cancellation that came between two steps would go unnoticed by the next
  // operation, so it is looked for before each start. as_tuple then brings a failure back as a
  // value.
  if (co_await Cancelled()) co_return asio::error::operation_aborted;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<net::error_code> Read(net::Stream& s, std::span<std::uint8_t> into) {
  if (co_await Cancelled()) co_return asio::error::operation_aborted;
  // async_read completes only when into is full or an error occurs, so callers must ask for no
  // more bytes than the server is bound to send, or they would wait.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(into.data(), into.size()),
                                           asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Which methods the server chose among those offered.
asio::awaitable<Result<Method>> Greet(net::Stream& s, const User* user) {
  // Version, method count, methods: 05 01 00 without a user, 05 02 00 02 with one.
  std::array<std::uint8_t, 4> hello{kVersion, 1, static_cast<std::uint8_t>(Method::NoAuth)};
  std::size_t len = 3;
  if (user) {
    hello[1] = 2;
    hello[3] = static_cast<std::uint8_t>(Method::UserPass);
    len = 4;
  }
  if (auto ec = co_await Write(s, std::span(hello.data(), len))) co_return HandshakeError("greeting", ec);
  std::array<std::uint8_t, 2> answer{};
  if (auto ec = co_await Read(s, answer)) co_return HandshakeError("greeting", ec);
  if (answer[0] != kVersion) co_return Errorf("%w: version %d in the method selection", ErrBadReply, answer[0]);
  switch (static_cast<Method>(answer[1])) {
    // The server may pick this even when a user was given; the credentials are then not sent.
    case Method::NoAuth: co_return Method::NoAuth;
    case Method::UserPass:
      // Accepted only if it was offered, which also guarantees that ClientHandshake has a user to
      // dereference.
      if (user) co_return Method::UserPass;
      co_return Errorf("%w: the server asks for a username and password", ErrNoAcceptableMethod);
    case Method::NoAcceptable:
      if (!user) co_return Errorf("%w (none offered; does the server need a username?)", ErrNoAcceptableMethod);
      co_return Errorf("%w", ErrNoAcceptableMethod);
    default: co_return Errorf("%w: method %d was not offered", ErrBadReply, answer[1]);
  }
}

asio::awaitable<Error> Authenticate(net::Stream& s, const User& user) {
  if (user.username.size() > 255 || user.password.size() > 255)
    co_return Errorf("socks5: username or password longer than 255 bytes");
  // Each length travels in one byte, and the buffer fits the two longest values exactly: 3 + 255 +
  // 255 = 513.
  std::array<std::uint8_t, 3 + 255 + 255> req;
  std::size_t n = 0;
  req[n++] = kAuthVersion;
  req[n++] = static_cast<std::uint8_t>(user.username.size());
  std::memcpy(&req[n], user.username.data(), user.username.size());
  n += user.username.size();
  req[n++] = static_cast<std::uint8_t>(user.password.size());
  std::memcpy(&req[n], user.password.data(), user.password.size());
  n += user.password.size();
  if (auto ec = co_await Write(s, std::span(req.data(), n))) co_return HandshakeError("authentication", ec);
  std::array<std::uint8_t, 2> answer{};
  if (auto ec = co_await Read(s, answer)) co_return HandshakeError("authentication", ec);
  if (answer[0] != kAuthVersion)
    co_return Errorf("%w: version %d in the authentication reply", ErrBadReply, answer[0]);
  if (answer[1] != 0) co_return Errorf("%w for user %q", ErrAuthFailed, user.username);
  co_return Error();
}

}  // namespace

asio::awaitable<Result<Addr>> ClientHandshake(net::Stream& s, Command command, const Addr& target,
                                              const User* user) {
  std::array<std::uint8_t, 3 + kMaxAddrLen> req{kVersion, static_cast<std::uint8_t>(command), 0};
  // Encoded before the first write, so an address that can't be sent fails with nothing written to
  // the stream.
  std::size_t addr_len = PutAddr(target, std::span(req).subspan<3, kMaxAddrLen>());
  if (addr_len == 0) co_return Errorf("socks5: cannot encode the address %s", target.String());

  auto method = co_await Greet(s, user);
  if (!method) co_return method.error();
  if (*method == Method::UserPass) {
    if (Error err = co_await Authenticate(s, *user)) co_return err;
  }

  const std::string_view step = ToString(command);
  if (auto ec = co_await Write(s, std::span(req.data(), 3 + addr_len))) co_return HandshakeError(step, ec);
  // VER REP RSV ATYP, then the address: one byte more is read for a name's
  // length, and the rest once the length is known.
  std::array<std::uint8_t, 4 + kMaxAddrLen> reply{};
  // Five bytes reach a name's length or the first byte of an IP, enough to compute the rest
  // without reading past the reply into the data that follows it.
  if (auto ec = co_await Read(s, std::span(reply.data(), 5))) co_return HandshakeError(step, ec);
  if (reply[0] != kVersion) co_return Errorf("%w: version %d in the %s reply", ErrBadReply, reply[0], step);
  if (reply[1] != 0) co_return Errorf("socks5 %s %s: %w", step, target.String(), ReplyError(reply[1]));
  std::size_t rest;
  switch (reply[3]) {
    // For an IP one address byte is already in reply, hence the - 1; the + 2 is the port. IPv4
    // leaves 5 of 10 bytes and IPv6 17 of 22, while a 9-letter name leaves 9 + 2 = 11, as only its
    // length was read.
    case static_cast<std::uint8_t>(AddrType::IPv4): rest = 4 - 1 + 2; break;
    case static_cast<std::uint8_t>(AddrType::IPv6): rest = 16 - 1 + 2; break;
    case static_cast<std::uint8_t>(AddrType::DomainName): rest = reply[4] + 2; break;
    default: co_return Errorf("%w: address type %d in the %s reply", ErrBadReply, reply[3], step);
  }
  if (auto ec = co_await Read(s, std::span(reply.data() + 5, rest))) co_return HandshakeError(step, ec);
  // The address starts at offset 3, so its type and the byte after it are added to rest: 2 + 5 = 7
  // for IPv4. A name of length 0 fails here.
  auto bound = ParseAddr(std::span<const std::uint8_t>(reply.data() + 3, 2 + rest));
  if (!bound) co_return Errorf("%w: bad bound address in the %s reply", ErrBadReply, step);
  Addr out;
  out.port = bound->ip.port;
  if (bound->type == AddrType::DomainName) {
    // Copied because the parsed name points into reply, which ends with this coroutine.
    out.domain = std::string(bound->domain);
  } else {
    out.ip = bound->ip.ip;
  }
  co_return out;
}

}  // namespace vornik::socks5
