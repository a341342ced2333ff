// Shadowsocks on the wire: the AEAD chunk stream (with the target address in
// its first chunk), the per-packet UDP codec, the "2022" edition of both, and
// UDP-over-TCP framing. Both ends are here; the outbound uses the client side,
// tests and a future inbound the server side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"

namespace vornik::shadowsocks {

// ---- ciphers -------------------------------------------------------------------------

// A cipher with its key, checked once and shared by every connection of an
// adapter.
class Method {
 public:
  // "cipher %s not supported" for names outside the AEAD and 2022 sets; a
  // 2022 password must be the base64 of a key of exactly the cipher's size.
  static Result<std::shared_ptr<const Method>> New(std::string_view cipher, std::string_view password);

  enum class Kind : std::uint8_t { None, AEAD, AEAD2022 };
  enum class Aead : std::uint8_t { AES128GCM, AES256GCM, ChaCha20Poly1305 };

  const std::string& Name() const { return name_; }
  Kind kind() const { return kind_; }
  Aead aead() const { return aead_; }
  bool Is2022() const { return kind_ == Kind::AEAD2022; }
  std::size_t KeySize() const { return key_size_; }
  // The salt that starts every stream and (before 2022) every datagram.
  std::size_t SaltSize() const { return kind_ == Kind::None ? 0 : key_size_; }
  std::span<const std::uint8_t> Key() const { return {key_.data(), key_size_}; }
  // Payload bytes one chunk carries at most.
  std::size_t MaxPayload() const { return Is2022() ? 0xFFFF : 0x3FFF; }

 private:
  std::string name_;
  Kind kind_ = Kind::None;
  Aead aead_ = Aead::AES128GCM;
  std::size_t key_size_ = 0;
  std::array<std::uint8_t, 32> key_{};
};
using MethodPtr = std::shared_ptr<const Method>;

// The cipher names New accepts, for messages and tests.
std::span<const std::string_view> SupportedCiphers();

// ---- addresses -----------------------------------------------------------------------

// A destination in SOCKS form: a domain name or an IP, and a port.
struct Socksaddr {
  std::string domain;  // set for a name; ip is then invalid
  IpAddr ip;
  std::uint16_t port = 0;

  // "host:port", IPv6 bracketed.
  std::string String() const;
  friend bool operator==(const Socksaddr&, const Socksaddr&) = default;
};

// ATYP(1) + length(1) + 255 bytes of name + port(2).
inline constexpr std::size_t kMaxSocksaddrLen = 259;

// The two address tag sets on the wire: SOCKS5's (1 IPv4, 3 name, 4 IPv6)
// everywhere except inside UDP-over-TCP, which numbers them 0, 1, 2.
enum class AddrTags : std::uint8_t { Socks, UoT };

// Writes the address; returns its length, or 0 for an empty address or a name
// longer than 255 bytes. out needs kMaxSocksaddrLen bytes.
std::size_t PutSocksaddr(const Socksaddr& addr, std::uint8_t* out, AddrTags tags = AddrTags::Socks);
std::size_t SocksaddrLen(const Socksaddr& addr);
// An address at the start of in and the bytes it took; nullopt when in is
// short or the tag unknown.
std::optional<std::pair<Socksaddr, std::size_t>> ParseSocksaddr(std::span<const std::uint8_t> in,
                                                                AddrTags tags = AddrTags::Socks);

// ---- failures ------------------------------------------------------------------------

// The error codes of a broken or forged stream or datagram (category
// "shadowsocks"; messages start "shadowsocks: "). Streams fail with them;
// datagram decoding returns them as Errors.
enum class Errc {
  bad_message = 1,      // "message authentication failed" (wrong password or cipher, or tampering)
  bad_chunk_length,     // "invalid chunk length"
  bad_header,           // "invalid header"
  bad_timestamp,        // "timestamp out of range"
  salt_replayed,        // "salt not unique"
  bad_request_salt,     // "request salt mismatch"
  packet_replayed,      // "packet id replayed"
  session_mismatch,     // "session id mismatch"
  short_packet,         // "packet too short"
  truncated,            // "stream truncated" (the peer ended inside a chunk)
};
const boost::system::error_category& Category();
boost::system::error_code make_error_code(Errc e);
// The Error of a stream's error code, recognisable with Is(code).
Error StreamError(boost::system::error_code ec);

// ---- TCP -----------------------------------------------------------------------------

// The client stream to target over inner (already connected to the server).
// Nothing is sent until the first write, which carries the request header and
// the target in front of its data, or the first read, which sends the header
// alone (so server-first protocols work). Reads fail with a Category() code
// when the server's answer does not decrypt or check. A write cancelled
// before any of it reached the wire takes nothing; once part of its sealed
// chunk is out, it ignores cancellation and completes.
net::StreamPtr NewClientStream(net::StreamPtr inner, MethodPtr method, Socksaddr target);

// The server side: reads and checks the request header (under inner's
// deadlines) and returns the stream and the target the client asked for.
// Data that came with the header is left for the first reads.
boost::asio::awaitable<Result<std::pair<net::StreamPtr, Socksaddr>>> AcceptServerStream(net::StreamPtr inner,
                                                                                        MethodPtr method);

// ---- UDP -----------------------------------------------------------------------------

// Datagrams of one association (one client socket, or one server session).
// Encode and Decode reuse the object's keys and buffers: no allocation per
// packet. Not thread-safe; one per packet connection.
class PacketCodec {
 public:
  // server: encodes responses and decodes requests.
  PacketCodec(MethodPtr method, bool server);
  ~PacketCodec();
  PacketCodec(const PacketCodec&) = delete;
  PacketCodec& operator=(const PacketCodec&) = delete;

  // The most bytes Encode adds to a payload.
  std::size_t Overhead() const;

  // Encrypts addr and payload into out (Overhead() + payload.size() bytes);
  // returns the datagram's length.
  Result<std::size_t> Encode(const Socksaddr& addr, std::span<const std::uint8_t> payload,
                             std::span<std::uint8_t> out);

  struct Packet {
    Socksaddr addr;  // the source of a response, the destination of a request
    std::span<std::uint8_t> payload;  // within the decoded datagram
  };
  // Decrypts a datagram in place; checks timestamps, session and replay for
  // 2022. The returned payload points into datagram.
  Result<Packet> Decode(std::span<std::uint8_t> datagram);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- UDP over TCP --------------------------------------------------------------------

// The stream destinations that announce UDP-over-TCP, versions 1 and 2.
inline constexpr std::string_view kUoTMagicV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUoTMagicV2 = "sp.v2.udp-over-tcp.arpa";
Socksaddr UoTDestination(int version);

// Version 2 starts with a request: is-connect flag and destination.
// Returns its length; out needs 1 + kMaxSocksaddrLen bytes.
std::size_t PutUoTRequest(bool is_connect, const Socksaddr& destination, std::uint8_t* out);
// Each packet (not connected): address, big-endian length, payload. Returns
// the header's length; out needs kMaxUoTHeaderLen bytes.
inline constexpr std::size_t kMaxUoTHeaderLen = kMaxSocksaddrLen + 2;
std::size_t PutUoTPacketHeader(const Socksaddr& addr, std::size_t payload_len, std::uint8_t* out);

// Reads one packet's header from a UoT stream: the address and the payload
// length that follows.
boost::asio::awaitable<std::tuple<boost::system::error_code, Socksaddr, std::size_t>> ReadUoTPacketHeader(
    net::Stream& stream);
// Reads a version 2 request.
boost::asio::awaitable<std::tuple<boost::system::error_code, bool, Socksaddr>> ReadUoTRequest(net::Stream& stream);

}  // namespace vornik::shadowsocks

namespace boost::system {
template <>
struct is_error_code_enum<vornik::shadowsocks::Errc> : std::true_type {};
}  // namespace boost::system
