// What a listener knows about a connection, in the form the tunnel takes:
// additions for its metadata, destinations in SOCKS form, and the builders.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/stream.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace vornik {

using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;
Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
Addition WithDstAddr(SocketAddr addr);
Addition WithSrcAddr(SocketAddr addr);
Addition WithInAddr(SocketAddr addr);
void Apply(const Additions& additions, Metadata& metadata);

// A destination as SOCKS5 writes it: type byte (1, 3, 4), address, big-endian
// port. A fixed-size value, so per-datagram parsing never allocates.
class SocksAddr {
 public:
  static constexpr std::size_t kMaxLen = 1 + 1 + 255 + 2;

  SocksAddr() = default;
  // "host:port": an IP literal becomes type 1 or 4, anything else type 3.
  static Result<SocksAddr> Parse(std::string_view hostport);
  static SocksAddr FromSocketAddr(const SocketAddr& addr);
  // The address at the start of wire bytes; nullopt when short, of an
  // unknown type or naming something no host name may be. Size() is then the number of bytes it took.
  static std::optional<SocksAddr> Read(std::span<const std::uint8_t> wire);

  bool Empty() const { return len_ == 0; }
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  std::size_t Size() const { return len_; }
  vornik::AddrType Type() const { return static_cast<vornik::AddrType>(bytes_[0]); }
  std::uint16_t Port() const;
  std::string_view Domain() const;  // type 3 only
  IpAddr Ip() const;                // types 1 and 4; IPv4-mapped unmapped
  std::string String() const;       // "host:port", IPv6 bracketed
  // Destination of metadata: Host without a trailing "." or DstIP, and port.
  void ApplyTo(Metadata& metadata) const;

 private:
  std::array<std::uint8_t, kMaxLen> bytes_{};
  std::uint16_t len_ = 0;
};

Metadata NewSocket(const SocksAddr& target, const net::Stream& conn, InboundType type, const Additions& additions);
// conn only supplies addresses; the stream handed on is the tunnel end of a pipe.
Metadata NewHTTP(const SocksAddr& target, const net::Stream& conn, const Additions& additions);
Metadata NewPacket(const SocksAddr& target, const UDPPacket& packet, InboundType type, const Additions& additions);

}  // namespace vornik
