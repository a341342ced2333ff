/*
 * Speaks the client side of Trojan over a stream the caller has already set up. Client sends one
 * header (key, command, destination) and hands the same stream back, so TCP bytes then flow with
 * no wrapper around them. For UDP the caller passes that stream to ReadPacket and WritePacket,
 * which frame each datagram with the address form built by PutAddress. Nothing is remembered
 * between calls, so the frames stay aligned only if each one is read or written whole, one call at
 * a time in each direction.
 */
#include "transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornik::trojan {

namespace asio = boost::asio;
using net::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t kIPv4 = 1, kDomain = 3, kIPv6 = 4;

// Type byte, length byte, the longest name and the port: 259 bytes. An IPv6 target takes 19.
constexpr std::size_t kMaxAddress = 1 + 1 + 255 + 2;

// SOCKS5 form: type, address, port. Returns its length; 0 for an empty
// target or a name longer than 255 bytes.
std::size_t PutAddress(const Target& target, std::uint8_t* out) {
  std::uint8_t* p = out;
  if (!target.host.empty()) {
    if (target.host.size() > 255) return 0;
    *p++ = kDomain;
    *p++ = static_cast<std::uint8_t>(target.host.size());
    p = std::copy(target.host.begin(), target.host.end(), p);
  } else {
    // The type byte and the number of bytes copied both come from the unmapped address, so the two
    // can not disagree.
    IpAddr ip = target.ip.Unmap();
    if (!ip.Valid()) return 0;
    *p++ = ip.Is4() ? kIPv4 : kIPv6;
    p = std::copy_n(ip.Bytes().data(), ip.Is4() ? 4 : 16, p);
  }
  *p++ = static_cast<std::uint8_t>(target.port >> 8);
  *p++ = static_cast<std::uint8_t>(target.port);
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::string Key(std::string_view password) {
  // SHA-224 gives 28 bytes, each written as two lower-case digits, high half first: 0x4f becomes
  // "4f".
  std::array<unsigned char, 28> digest{};
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest.data(), &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(56);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

asio::awaitable<Result<net::StreamPtr>> Client(net::StreamPtr inner, const std::string& key, Command command,
                                               const Target& target) {
  std::string header;
  header.reserve(key.size() + 8 + target.host.size() + 2);
  header += key;
  header += "\r\n";
  header.push_back(static_cast<char>(command));
  std::array<std::uint8_t, kMaxAddress> address;
  std::size_t address_len = PutAddress(target, address.data());
  // Tested before the first write, so a bad target sends nothing. Both failure paths close inner.
  if (address_len == 0) {
    inner->Close();
    co_return Errorf("trojan: invalid destination");
  }
  header.append(reinterpret_cast<const char*>(address.data()), address_len);
  header += "\r\n";
  auto [ec, n] = co_await asio::async_write(*inner, asio::buffer(header), kTok);
  if (ec) {
    inner->Close();
    co_return Errorf("trojan: writing the request: %w", Error::FromCode(ec));
  }
  // No reply is awaited: success means the header was written, not that the server accepted it.
  co_return inner;
}

asio::awaitable<ReadResult> ReadPacket(net::Stream& stream, asio::mutable_buffer into) {
  // Type and the first byte after it (a name's length), then the rest.
  std::array<std::uint8_t, 2 + 255 + 2 + 2 + 2> head{};
  auto fail = [](error_code ec) { return ReadResult{ec, 0, SocketAddr{}}; };
  // Even the shortest frame is longer than two bytes, so this read can not run into the next one.
  // For an IP, the second byte is already the first of the address.
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head.data(), 2), kTok);
  if (ec) co_return fail(ec);
  std::size_t addr_len = 0;
  switch (head[0]) {
    case kIPv4: addr_len = 4; break;
    case kIPv6: addr_len = 16; break;
    // Counts the length byte as part of the address: a name of 11 bytes gives 12.
    case kDomain: addr_len = 1 + head[1]; break;
    default: co_return fail(asio::error::invalid_argument);
  }
  std::size_t rest = addr_len + 2 + 2 + 2 - 1;  // address (one byte read), port, length, CRLF
  std::tie(ec, n) = co_await asio::async_read(stream, asio::buffer(head.data() + 2, rest), kTok);
  if (ec) co_return fail(ec);
  // Past the type and the address, at the port. For IPv4, 9 bytes were read after the first two,
  // and p is head + 5.
  const std::uint8_t* p = head.data() + 1 + addr_len;
  SocketAddr from;
  if (head[0] == kIPv4) {
    from.ip = IpAddr::V4(std::array<std::uint8_t, 4>{head[1], head[2], head[3], head[4]});
  } else if (head[0] == kIPv6) {
    std::array<std::uint8_t, 16> b;
    std::copy_n(head.data() + 1, 16, b.begin());
    from.ip = IpAddr::V6(b);
  }
  from.port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  std::size_t size = static_cast<std::size_t>(p[2] << 8 | p[3]);
  // A missing CRLF means the frames are out of step, so the size just read is not acted on.
  if (p[4] != '\r' || p[5] != '\n') co_return fail(asio::error::invalid_argument);

  std::size_t keep = std::min(size, into.size());
  std::tie(ec, n) = co_await asio::async_read(stream, asio::buffer(into.data(), keep), kTok);
  if (ec) co_return fail(ec);
  std::array<std::uint8_t, 512> sink;
  // The excess must be taken off the stream, or the next call would read payload as a type byte.
  // With 1500 bytes arriving for a 1000-byte buffer, 500 are read into sink.
  for (std::size_t left = size - keep; left != 0;) {
    auto [dec, dn] = co_await asio::async_read(stream, asio::buffer(sink.data(), std::min(left, sink.size())), kTok);
    if (dec) co_return fail(dec);
    left -= dn;
  }
  co_return ReadResult{error_code(), keep, from};
}

asio::awaitable<std::tuple<net::error_code, std::size_t>> WritePacket(net::Stream& stream, asio::const_buffer data,
                                                                      const Target& to) {
  // The length field has 16 bits, so 65535 bytes is the most one frame can carry.
  if (data.size() > 0xffff) co_return std::tuple{error_code(asio::error::message_size), std::size_t{0}};
  std::array<std::uint8_t, kMaxAddress + 4> head;
  std::size_t len = PutAddress(to, head.data());
  if (len == 0) co_return std::tuple{error_code(asio::error::invalid_argument), std::size_t{0}};
  head[len++] = static_cast<std::uint8_t>(data.size() >> 8);
  head[len++] = static_cast<std::uint8_t>(data.size());
  head[len++] = '\r';
  head[len++] = '\n';
  // Header and payload go out in one composed write without copying the payload; data must stay
  // valid until it completes.
  std::array<asio::const_buffer, 2> datagram{asio::buffer(head.data(), len), data};
  auto [ec, n] = co_await asio::async_write(stream, datagram, kTok);
  // Counts payload bytes and not the framing; on error it is 0 even if part of the frame went out.
  co_return std::tuple{ec, ec ? std::size_t{0} : data.size()};
}

}  // namespace vornik::trojan
