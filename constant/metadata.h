// The per-connection record that inbounds fill, the tunnel completes, and
// rules, DNS and statistics read; plus the small enumerations it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace vornik {

namespace json {
class Writer;
}

enum class NetWork : std::uint8_t { TCP, UDP, ALLNet };
std::string_view ToString(NetWork n);  // "tcp", "udp", "all", else "invalid"

// The kind of inbound that accepted a connection.
enum class InboundType : std::uint8_t {
  HTTP, HTTPS, SOCKS4, SOCKS5, SHADOWSOCKS, SNELL, VMESS, VLESS, REDIR, TPROXY, TROJAN,
  TUNNEL, TUN, TUIC, HYSTERIA2, ANYTLS, MIERU, SUDOKU, TRUSTTUNNEL, SHADOWQUIC, INNER,
};
std::string_view ToString(InboundType t);  // display name ("Socks5"), else "Unknown"
Result<InboundType> ParseInboundType(std::string_view keyword);  // "SOCKS5"; "unknown type: %s"

enum class DNSMode : std::uint8_t { Normal, FakeIP, Mapping, Hosts };
std::string_view ToString(DNSMode m);  // "normal", "fake-ip", "redir-host", "hosts", else "unknown"
Result<DNSMode> ParseDNSMode(std::string_view text);  // "invalid mode"

// SOCKS-style kind of a destination address.
enum class AddrType : std::uint8_t { IPv4 = 1, DomainName = 3, IPv6 = 4 };
std::string_view ToString(AddrType t);  // "IPv4", "DomainName", "IPv6", else "Unknown"

struct Metadata {
  vornik::NetWork NetWork = vornik::NetWork::TCP;
  InboundType Type = InboundType::HTTP;
  IpAddr SrcIP;
  IpAddr DstIP;
  std::optional<std::vector<std::string>> SrcGeoIP;  // null until looked up
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  IpAddr InIP;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string RematchName;
  std::string Host;
  vornik::DNSMode DNSMode = vornik::DNSMode::Normal;
  std::uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  std::uint8_t DSCP = 0;
  SocketAddr RawSrcAddr;  // the inbound connection's own remote address
  SocketAddr RawDstAddr;  // ... and its own local address
  std::string SniffHost;

  // "host:port", "[v6]:port" or "<nil>:port".
  std::string RemoteAddress() const;
  std::string SourceAddress() const;
  // The source text of connection log lines, with process and uid.
  std::string SourceDetail() const;
  bool SourceValid() const { return SrcPort != 0 && SrcIP.Valid(); }
  vornik::AddrType AddrType() const;
  bool Resolved() const { return DstIP.Valid(); }
  bool Valid() const { return !Host.empty() || DstIP.Valid(); }
  // Domain rules match the sniffed host when there is one.
  std::string_view RuleHost() const { return SniffHost.empty() ? std::string_view(Host) : SniffHost; }
  std::string String() const;
  SocketAddr AddrPort() const { return {DstIP.Unmap(), DstPort}; }
  SocketAddr SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }
  std::optional<SocketAddr> UDPAddr() const;

  // With a known IP in redir-host or hosts mode, a copy without the host so
  // the outbound dials that IP; otherwise the record itself.
  const Metadata& Pure(Metadata& scratch) const;
  Metadata Clone() const { return *this; }

  void SetRemoteAddr(const SocketAddr& addr);
  // Splits "host:port"; fails only when the text has no such shape. A bad
  // port becomes 0.
  Error SetRemoteAddress(std::string_view hostport);
  void SwapSrcDst();

  void WriteJson(json::Writer& w) const;
  std::string Json() const;
};

}  // namespace vornik
