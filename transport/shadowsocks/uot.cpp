// UDP over a stream, as sing-box frames it: each packet is [address][2-byte
// big-endian length][payload], with the address tags numbered 0 (IPv4),
// 1 (IPv6) and 2 (name). Version 2 opens with [is-connect][destination].
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::shadowsocks {

namespace asio = boost::asio;
using net::error_code;

// Any version other than 2 gets the version 1 name. Only the domain is filled in here.
Socksaddr UoTDestination(int version) {
  Socksaddr a;
  a.domain = std::string(version == 2 ? kUoTMagicV2 : kUoTMagicV1);
  return a;
}

// Returns the bytes written, flag included, or 0 when the address cannot be encoded; out[0] has
// been overwritten even then.
std::size_t PutUoTRequest(bool is_connect, const Socksaddr& destination, std::uint8_t* out) {
  out[0] = is_connect ? 1 : 0;
  std::size_t n = PutSocksaddr(destination, out + 1, AddrTags::UoT);
  return n == 0 ? 0 : n + 1;
}

// Returns the header length, or 0 for an address that cannot be encoded or a payload over 65535
// bytes. An IPv4 header takes 1 + 4 + 2 + 2 = 9 bytes. After a 0, out may already hold the
// address.
std::size_t PutUoTPacketHeader(const Socksaddr& addr, std::size_t payload_len, std::uint8_t* out) {
  std::size_t n = PutSocksaddr(addr, out, AddrTags::UoT);
  if (n == 0 || payload_len > 0xFFFF) return 0;
  PutBE16(out + n, static_cast<std::uint16_t>(payload_len));
  return n + 2;
}

namespace {

// An address in UoT tags read from the stream, then `extra` more bytes
// (kept at the end of buf).
asio::awaitable<std::tuple<error_code, Socksaddr, std::size_t>> ReadAddr(net::Stream& s, std::uint8_t* buf,
                                                                        std::size_t extra) {
  constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf, 1), kTok);
  if (ec) co_return std::tuple{ec, Socksaddr{}, std::size_t{0}};
  // Counts the address bytes still to be read, port included, so that nothing past this header is
  // taken from the stream.
  std::size_t rest = 0;
  switch (buf[0]) {
    case 0: rest = 4 + 2; break;
    case 1: rest = 16 + 2; break;
    case 2: {
      auto [lec, ln] = co_await asio::async_read(s, asio::buffer(buf + 1, 1), kTok);
      if (lec) co_return std::tuple{lec, Socksaddr{}, std::size_t{0}};
      // The length byte is already in buf[1], which leaves the name and the port: an 11-byte name
      // gives 13, and 15 bytes in all with the tag and length.
      rest = 1 + buf[1] + 2 - 1;
      break;
    }
    default: co_return std::tuple{error_code(make_error_code(Errc::bad_header)), Socksaddr{}, std::size_t{0}};
  }
  std::size_t have = buf[0] == 2 ? 2 : 1;
  // buf must hold have + rest + extra bytes; the callers size it for the longest name.
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(buf + have, rest + extra), kTok);
  if (rec) co_return std::tuple{rec, Socksaddr{}, std::size_t{0}};
  auto addr = ParseSocksaddr({buf, have + rest}, AddrTags::UoT);
  if (!addr) co_return std::tuple{error_code(make_error_code(Errc::bad_header)), Socksaddr{}, std::size_t{0}};
  // The returned length is also the offset in buf where the extra bytes begin.
  co_return std::tuple{error_code(), std::move(addr->first), have + rest};
}

}  // namespace

// On success the stream stands at the payload, so the caller must consume exactly the returned
// number of bytes before asking for the next header.
asio::awaitable<std::tuple<error_code, Socksaddr, std::size_t>> ReadUoTPacketHeader(net::Stream& stream) {
  std::uint8_t buf[kMaxUoTHeaderLen];
  auto [ec, addr, len] = co_await ReadAddr(stream, buf, 2);
  if (ec) co_return std::tuple{ec, Socksaddr{}, std::size_t{0}};
  co_return std::tuple{error_code(), std::move(addr), std::size_t{BE16(buf + len)}};
}

// Any non-zero flag byte counts as connect. No extra bytes are asked for, so the stream is left
// right behind the destination.
asio::awaitable<std::tuple<error_code, bool, Socksaddr>> ReadUoTRequest(net::Stream& stream) {
  std::uint8_t flag = 0;
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&flag, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::tuple{ec, false, Socksaddr{}};
  std::uint8_t buf[kMaxSocksaddrLen];
  auto [aec, addr, len] = co_await ReadAddr(stream, buf, 0);
  if (aec) co_return std::tuple{aec, false, Socksaddr{}};
  co_return std::tuple{error_code(), flag != 0, std::move(addr)};
}

}  // namespace vornik::shadowsocks
