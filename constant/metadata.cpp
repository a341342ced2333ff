/*
 * Gives the connection record its text forms, its address handling and its JSON snapshot. The
 * destination is held as Host, DstIP or both, and Host wins wherever one text or kind has to be
 * chosen. SetRemoteAddr and SetRemoteAddress fill these fields, String and AddrType read them, and
 * RemoteAddress builds on String. The record has no lock of its own, so callers that share one
 * must order their reads and writes.
 */
#include "constant/metadata.h"

#include <array>
#include <charconv>

#include "common/json.h"

namespace vornik {
namespace {

// Indexed by InboundType, like kInboundKeywords below; a new type needs an entry at the same
// position in both tables.
constexpr std::array<std::string_view, 21> kInboundNames = {
    "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess", "Vless", "Redir", "TProxy", "Trojan",
    "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku", "TrustTunnel", "ShadowQuic", "Inner"};
constexpr std::array<std::string_view, 21> kInboundKeywords = {
    "HTTP", "HTTPS", "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL", "VMESS", "VLESS", "REDIR", "TPROXY", "TROJAN",
    "TUNNEL", "TUN", "TUIC", "HYSTERIA2", "ANYTLS", "MIERU", "SUDOKU", "TRUSTTUNNEL", "SHADOWQUIC", "INNER"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its last group apart
// from the port: "::1" with 443 gives "[::1]:443", while "example.com" gives "example.com:443".
void AppendHostPort(std::string& out, std::string_view host, std::uint16_t port) {
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out += host;
  if (bracket) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port);
}

}  // namespace

std::string_view ToString(NetWork n) {
  switch (n) {
    case NetWork::TCP: return "tcp";
    case NetWork::UDP: return "udp";
    case NetWork::ALLNet: return "all";
  }
  return "invalid";
}

std::string_view ToString(InboundType t) {
  auto i = static_cast<std::size_t>(t);
  return i < kInboundNames.size() ? kInboundNames[i] : "Unknown";
}

Result<InboundType> ParseInboundType(std::string_view keyword) {
  // Case matters here: "SOCKS5" matches at index 3 and becomes SOCKS5, but the display name
  // "Socks5" is an error.
  for (std::size_t i = 0; i < kInboundKeywords.size(); ++i)
    if (keyword == kInboundKeywords[i]) return static_cast<InboundType>(i);
  return Errorf("unknown type: %s", keyword);
}

std::string_view ToString(DNSMode m) {
  switch (m) {
    case DNSMode::Normal: return "normal";
    case DNSMode::FakeIP: return "fake-ip";
    case DNSMode::Mapping: return "redir-host";
    case DNSMode::Hosts: return "hosts";
  }
  return "unknown";
}

// Accepts any case, but only three of the four modes: "hosts" is an error although ToString can
// produce it.
Result<DNSMode> ParseDNSMode(std::string_view text) {
  auto lower = Lower(text);
  if (lower == "normal") return DNSMode::Normal;
  if (lower == "fake-ip") return DNSMode::FakeIP;
  if (lower == "redir-host") return DNSMode::Mapping;
  return Error::New("invalid mode");
}

std::string_view ToString(AddrType t) {
  // The values 1, 3 and 4 leave gaps, so a switch is used instead of an indexed table.
  switch (t) {
    case AddrType::IPv4: return "IPv4";
    case AddrType::DomainName: return "DomainName";
    case AddrType::IPv6: return "IPv6";
  }
  return "Unknown";
}

std::string Metadata::RemoteAddress() const {
  std::string out;
  AppendHostPort(out, String(), DstPort);
  return out;
}

std::string Metadata::SourceAddress() const {
  std::string out;
  AppendHostPort(out, SrcIP.String(), SrcPort);
  return out;
}

std::string Metadata::SourceDetail() const {
  // Inner connections are shown by this fixed name, and their source address is not printed.
  if (Type == InboundType::INNER) return "vornik";
  std::string src = SourceAddress();
  // A uid of 0 counts as unknown and is left out. With process "curl" and uid 1000 the suffix is
  // "(curl, uid=1000)"; with uid 0 it is "(curl)".
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", src, Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", src, Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", src, Process);
  return src;
}

vornik::AddrType Metadata::AddrType() const {
  // A record with neither host nor IP also counts as a domain name, so the line below sees only
  // valid addresses.
  if (!Host.empty() || !DstIP.Valid()) return AddrType::DomainName;
  return DstIP.Is4() ? AddrType::IPv4 : AddrType::IPv6;
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.Valid()) return DstIP.String();
  return "<nil>";
}

std::optional<SocketAddr> Metadata::UDPAddr() const {
  if (NetWork != NetWork::UDP || !DstIP.Valid()) return std::nullopt;
  return AddrPort();
}

// Copies only when the host must go, and into storage the caller owns. The result refers to either
// this record or scratch, so both must outlive its use.
const Metadata& Metadata::Pure(Metadata& scratch) const {
  if ((DNSMode == DNSMode::Mapping || DNSMode == DNSMode::Hosts) && DstIP.Valid()) {
    scratch = *this;
    scratch.Host.clear();
    return scratch;
  }
  return *this;
}

void Metadata::SetRemoteAddr(const SocketAddr& addr) {
  // With both a port and an IP the fields are set directly and Host keeps its value. Otherwise the
  // address goes through its text form, where SetRemoteAddress chooses between Host and DstIP. An
  // address with neither part changes nothing.
  if (addr.port != 0) {
    DstPort = addr.port;
    if (addr.ip.Valid()) {
      DstIP = addr.ip.Unmap();
      return;
    }
  }
  if (addr.ip.Valid() || addr.port != 0) (void)SetRemoteAddress(addr.String());
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  std::string_view host, port;
  // The shape is checked before any field is written, so a failure leaves the record as it was.
  if (!SplitHostPort(hostport, host, port)) return Errorf("address %s: missing port in address", hostport);
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole port text must be a number up to 65535: "443" is kept, while "", "80x" and "65536"
  // all store 0.
  DstPort = (r.ec == std::errc() && r.ptr == port.data() + port.size() && p <= 65535) ? static_cast<std::uint16_t>(p) : 0;
  // Setting one form of the destination clears the other, so a stale host cannot hide a new IP or
  // the reverse.
  if (auto ip = IpAddr::Parse(host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::string(host);
    DstIP = IpAddr();
  }
  return {};
}

// Only the IPs, ports, ASN texts and GeoIP lists trade places; Host and the inbound fields stay.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

void Metadata::WriteJson(json::Writer& w) const {
  // Keeps "not looked up" apart from "looked up, nothing found": the first is written as null, the
  // second as an empty array.
  auto geo = [&](const char* key, const std::optional<std::vector<std::string>>& list) {
    w.Key(key);
    if (!list) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& s : *list) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("network").String(ToString(NetWork));
  w.Key("type").String(ToString(Type));
  w.Key("sourceIP").String(SrcIP.String());
  w.Key("destinationIP").String(DstIP.String());
  geo("sourceGeoIP", SrcGeoIP);
  geo("destinationGeoIP", DstGeoIP);
  w.Key("sourceIPASN").String(SrcIPASN);
  w.Key("destinationIPASN").String(DstIPASN);
  // Ports are written as strings, while uid and dscp are numbers; readers of the snapshot depend
  // on these types.
  w.Key("sourcePort").String(std::to_string(SrcPort));
  w.Key("destinationPort").String(std::to_string(DstPort));
  w.Key("inboundIP").String(InIP.String());
  w.Key("inboundPort").String(std::to_string(InPort));
  w.Key("inboundName").String(InName);
  w.Key("inboundUser").String(InUser);
  w.Key("rematchName").String(RematchName);
  w.Key("host").String(Host);
  w.Key("dnsMode").String(ToString(DNSMode));
  w.Key("uid").Uint(Uid);
  w.Key("process").String(Process);
  w.Key("processPath").String(ProcessPath);
  w.Key("specialProxy").String(SpecialProxy);
  w.Key("specialRules").String(SpecialRules);
  w.Key("remoteDestination").String(RemoteDst);
  w.Key("dscp").Uint(DSCP);
  w.Key("sniffHost").String(SniffHost);
  w.EndObject();
}

std::string Metadata::Json() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

}  // namespace vornik
