/*
 * Turns addresses and connection facts into the Metadata that goes to the tunnel. SocksAddr holds
 * a target in SOCKS5 wire form (type byte, address, big-endian port), built from text, a socket
 * address or received bytes. The builders write the target first, then the source and inbound
 * addresses, and run the caller's additions last, so an addition can override what the connection
 * itself supplied.
 */
#include <charconv>
#include <cstring>

#include "listener/metadata.h"

namespace vornik {

Addition WithInName(std::string name) {
  // The closure owns the name and copies it on each call, so one addition can serve any number of
  // connections.
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.SpecialProxy = name; };
}
Addition WithDstAddr(SocketAddr addr) {
  return [addr](Metadata& m) {
    // An invalid address changes nothing, so a destination set earlier survives.
    if (!addr.ip.Valid()) return;
    m.DstIP = addr.ip.Unmap();
    m.DstPort = addr.port;
  };
}
namespace {

// The builders below set these straight, without an Addition around them
// (one heap block each per connection).
void SetSrcAddr(Metadata& m, const SocketAddr& addr) {
  if (!addr.ip.Valid()) return;
  m.SrcIP = addr.ip.Unmap();
  m.SrcPort = addr.port;
}
void SetInAddr(Metadata& m, const SocketAddr& addr) {
  if (!addr.ip.Valid()) return;
  m.InIP = addr.ip.Unmap();
  m.InPort = addr.port;
}

}  // namespace

Addition WithSrcAddr(SocketAddr addr) {
  return [addr](Metadata& m) { SetSrcAddr(m, addr); };
}
Addition WithInAddr(SocketAddr addr) {
  return [addr](Metadata& m) { SetInAddr(m, addr); };
}

void Apply(const Additions& additions, Metadata& metadata) {
  // Run in order, so of two additions that set the same field the later one wins; empty ones are
  // skipped.
  for (const auto& a : additions) {
    if (a) a(metadata);
  }
}

// ---- SocksAddr ------------------------------------------------------------------------

Result<SocksAddr> SocksAddr::Parse(std::string_view hostport) {
  std::string_view host, port_text;
  if (!SplitHostPort(hostport, host, port_text)) return Errorf("invalid address %s", hostport);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80a" stops before the end, "-1" does not parse as unsigned,
  // and 65536 is over the range.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return Errorf("invalid port %s", port_text);
  SocksAddr a;
  if (auto ip = IpAddr::Parse(host)) {
    a = FromSocketAddr(SocketAddr{*ip, static_cast<std::uint16_t>(port)});
    return a;
  }
  // The length has to fit the single length byte of the wire form.
  if (host.size() > 255) return Errorf("domain name too long: %s", host);
  if (!ValidHostName(host)) return Errorf("invalid host name %q", host);
  // "example.com:443" becomes 3, 11, the eleven letters, then 0x01 0xBB: the port starts at offset
  // 13 and the length is 15.
  a.bytes_[0] = 3;
  a.bytes_[1] = static_cast<std::uint8_t>(host.size());
  std::memcpy(a.bytes_.data() + 2, host.data(), host.size());
  std::size_t at = 2 + host.size();
  a.bytes_[at] = static_cast<std::uint8_t>(port >> 8);
  a.bytes_[at + 1] = static_cast<std::uint8_t>(port);
  a.len_ = static_cast<std::uint16_t>(at + 2);
  return a;
}

SocksAddr SocksAddr::FromSocketAddr(const SocketAddr& addr) {
  SocksAddr a;
  // An IPv4-mapped IPv6 address is written in the short IPv4 form, type 1.
  IpAddr ip = addr.ip.Unmap();
  std::size_t at;
  if (ip.Is4()) {
    a.bytes_[0] = 1;
    std::memcpy(a.bytes_.data() + 1, ip.Bytes().data(), 4);
    at = 5;
  } else if (ip.Is6()) {
    a.bytes_[0] = 4;
    std::memcpy(a.bytes_.data() + 1, ip.Bytes().data(), 16);
    at = 17;
  } else {
    // Neither family: the result stays empty, and ApplyTo then leaves the metadata alone.
    return a;
  }
  a.bytes_[at] = static_cast<std::uint8_t>(addr.port >> 8);
  a.bytes_[at + 1] = static_cast<std::uint8_t>(addr.port);
  a.len_ = static_cast<std::uint16_t>(at + 2);
  return a;
}

// Takes one address from the front of wire; bytes after it are ignored, so a datagram's payload
// may follow. Truncated input, an unknown type or a bad host name gives nullopt.
std::optional<SocksAddr> SocksAddr::Read(std::span<const std::uint8_t> wire) {
  if (wire.empty()) return std::nullopt;
  std::size_t len;
  switch (wire[0]) {
    // Type byte, address and two port bytes: 1 + 4 + 2 = 7 for IPv4 and 1 + 16 + 2 = 19 for IPv6.
    case 1: len = 7; break;
    case 4: len = 19; break;
    case 3:
      if (wire.size() < 2) return std::nullopt;
      // Type, length byte and port make 4 bytes around the name, so an 11-byte name needs 15. The
      // length byte must be present before it is read, hence the check above.
      len = 4 + std::size_t{wire[1]};
      break;
    default: return std::nullopt;
  }
  if (wire.size() < len) return std::nullopt;
  if (wire[0] == 3 && !ValidHostName({reinterpret_cast<const char*>(wire.data()) + 2, wire[1]})) return std::nullopt;
  SocksAddr a;
  std::memcpy(a.bytes_.data(), wire.data(), len);
  a.len_ = static_cast<std::uint16_t>(len);
  return a;
}

std::uint16_t SocksAddr::Port() const {
  if (len_ < 2) return 0;
  // The port is the last two bytes in every form, high byte first: 0x01 0xBB gives 443.
  return static_cast<std::uint16_t>((bytes_[len_ - 2] << 8) | bytes_[len_ - 1]);
}

std::string_view SocksAddr::Domain() const {
  if (len_ == 0 || bytes_[0] != 3) return {};
  // A view into this object's own bytes, valid only while the object lives and is not changed.
  return {reinterpret_cast<const char*>(bytes_.data() + 2), bytes_[1]};
}

IpAddr SocksAddr::Ip() const {
  if (len_ == 0) return {};
  if (bytes_[0] == 1) return IpAddr::V4({bytes_[1], bytes_[2], bytes_[3], bytes_[4]});
  if (bytes_[0] == 4) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), bytes_.data() + 1, 16);
    // Read keeps a mapped address in its 16-byte form, so it is unmapped here for callers to see
    // IPv4.
    return IpAddr::V6(b).Unmap();
  }
  return {};
}

std::string SocksAddr::String() const {
  if (len_ == 0) return "";
  std::string port = std::to_string(Port());
  if (bytes_[0] == 3) return JoinHostPort(Domain(), port);
  return JoinHostPort(Ip().String(), port);
}

void SocksAddr::ApplyTo(Metadata& m) const {
  if (len_ == 0) return;
  m.DstPort = Port();
  if (bytes_[0] == 3) {
    // Trailing dots are dropped, so "example.com." and "example.com" give the same Host. DstIP is
    // cleared so that no earlier address stands beside the name.
    std::string_view host = Domain();
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    m.Host.assign(host);
    m.DstIP = {};
  } else {
    m.DstIP = Ip();
  }
}

// ---- builders -------------------------------------------------------------------------

Metadata NewSocket(const SocksAddr& target, const net::Stream& conn, InboundType type, const Additions& additions) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = type;
  target.ApplyTo(m);
  SetSrcAddr(m, conn.RemoteAddr());
  SetInAddr(m, conn.LocalAddr());
  Apply(additions, m);
  return m;
}

Metadata NewHTTP(const SocksAddr& target, const net::Stream& conn, const Additions& additions) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = InboundType::HTTP;
  target.ApplyTo(m);
  // The raw pair keeps the addresses as the connection reports them, while SrcIP and InIP below
  // are unmapped.
  m.RawSrcAddr = conn.RemoteAddr();
  m.RawDstAddr = conn.LocalAddr();
  SetSrcAddr(m, conn.RemoteAddr());
  SetInAddr(m, conn.LocalAddr());
  Apply(additions, m);
  return m;
}

Metadata NewPacket(const SocksAddr& target, const UDPPacket& packet, InboundType type, const Additions& additions) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = type;
  target.ApplyTo(m);
  m.RawSrcAddr = packet.LocalAddr();
  // A domain target has no address yet, so RawDstAddr is left unset for it.
  if (target.Type() != AddrType::DomainName) m.RawDstAddr = SocketAddr{target.Ip(), target.Port()};
  // For a packet, LocalAddr is the client's side, so it becomes the source; InAddr is where the
  // datagram came in.
  SetSrcAddr(m, packet.LocalAddr());
  SetInAddr(m, packet.InAddr());
  Apply(additions, m);
  return m;
}

}  // namespace vornik
