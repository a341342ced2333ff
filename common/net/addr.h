// IP addresses and socket addresses as small values (no system headers), so
// metadata and rules can hold and compare them cheaply.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornik {

class IpAddr {
 public:
  IpAddr() = default;  // invalid: no address
  static IpAddr V4(std::array<std::uint8_t, 4> b);
  static IpAddr V4(std::uint32_t host_order);
  static IpAddr V6(const std::array<std::uint8_t, 16>& b);
  // Dotted or colon text; nullopt when it is not an address.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool Valid() const { return family_ != Family::None; }
  bool Is4() const { return family_ == Family::V4; }
  bool Is6() const { return family_ == Family::V6; }
  bool Is4In6() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned unchanged.
  IpAddr Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // Network-order bytes; for IPv4 the first four.
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }
  std::uint32_t V4HostOrder() const;
  // The address with every bit past the first bits cleared.
  IpAddr Prefix(int bits) const;

  // "" for an invalid address, dotted quad or RFC 5952 text otherwise.
  std::string String() const;
  void AppendTo(std::string& out) const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);

 private:
  enum class Family : std::uint8_t { None, V4, V6 };
  std::array<std::uint8_t, 16> bytes_{};
  Family family_ = Family::None;
};

// An IP address and port; the port is 0 when unknown.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  bool Valid() const { return ip.Valid(); }
  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;
  // Parses "host:port" with a literal IP host.
  static std::optional<SocketAddr> Parse(std::string_view text);
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// Splits "host:port" or "[host]:port"; false when the text has no such shape.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Whether a destination name from a client may be routed and dialled: 1 to
// 255 bytes of letters, digits, '-', '_', '.' and UTF-8 beyond ASCII. A NUL
// or a separator would let rules match one name while the dialer uses another.
bool ValidHostName(std::string_view name);

// A CIDR prefix: address and prefix length.
struct IpPrefix {
  IpAddr addr;
  int bits = -1;
  static std::optional<IpPrefix> Parse(std::string_view text);
  bool Contains(const IpAddr& ip) const;
  std::string String() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace vornik
