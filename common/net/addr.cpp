/*
 * Parses, classifies, masks, orders and prints IP addresses kept as sixteen network-order bytes
 * and a family tag. An IPv4 address uses the first four bytes and leaves the rest zero, which lets
 * comparisons cover the whole array. SocketAddr::Parse and IpPrefix::Parse split their text and
 * leave the address part to IpAddr::Parse. IpPrefix::Parse also masks the address with Prefix, and
 * Contains depends on that.
 */
#include "common/net/addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vornik {

IpAddr IpAddr::V4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  a.family_ = Family::V4;
  return a;
}

// The highest byte comes first: 0x7F000001 becomes 127.0.0.1.
IpAddr IpAddr::V4(std::uint32_t host_order) {
  return V4({static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
             static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

IpAddr IpAddr::V6(const std::array<std::uint8_t, 16>& b) {
  IpAddr a;
  a.bytes_ = b;
  a.family_ = Family::V6;
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  char buf[64];
  // Leaves room for the terminating NUL that inet_pton needs and a string_view doesn't promise.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IpAddr a;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton accepts only the strict dotted quad, which is what we want.
    if (inet_pton(AF_INET, buf, a.bytes_.data()) != 1) return std::nullopt;
    a.family_ = Family::V4;
  } else {
    if (inet_pton(AF_INET6, buf, a.bytes_.data()) != 1) return std::nullopt;
    a.family_ = Family::V6;
  }
  return a;
}

bool IpAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

// Meaningful only for an IPv4 address; the family isn't checked.
std::uint32_t IpAddr::V4HostOrder() const {
  return (std::uint32_t(bytes_[0]) << 24) | (std::uint32_t(bytes_[1]) << 16) | (std::uint32_t(bytes_[2]) << 8) |
         bytes_[3];
}

bool IpAddr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

bool IpAddr::IsUnspecified() const {
  if (!Valid()) return false;
  for (int i = 0; i < BitLen() / 8; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

// The mask 0xF0 admits 172.16 to 172.31: 31 is 0x1F and leaves 16, 32 leaves 32. For IPv6, 0xFE
// matches both fc and fd.
bool IpAddr::IsPrivate() const {
  if (Is4())
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xF0) == 16) || (bytes_[0] == 192 && bytes_[1] == 168);
  return Is6() && (bytes_[0] & 0xFE) == 0xFC;
}

// The top two bits of the second byte decide, so fe80 through febf match.
bool IpAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  return Is6() && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool IpAddr::IsMulticast() const {
  if (Is4()) return (bytes_[0] & 0xF0) == 0xE0;
  return Is6() && bytes_[0] == 0xFF;
}

IpAddr IpAddr::Prefix(int bits) const {
  IpAddr a = *this;
  int len = BitLen();
  if (bits < 0) bits = 0;
  for (int i = 0; i < len / 8; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    a.bytes_[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - keep));
  }
  return a;
}

void IpAddr::AppendTo(std::string& out) const {
  if (!Valid()) return;
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(Is4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  out += buf;
}

std::string IpAddr::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  // The family comes first, so invalid addresses sort before IPv4 and IPv4 before IPv6; network
  // byte order then makes bytewise order numeric.
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  return a.bytes_ <=> b.bytes_;
}

std::string SocketAddr::String() const {
  std::string out;
  if (ip.Is6()) out.push_back('[');
  ip.AppendTo(out);
  if (ip.Is6()) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

std::optional<SocketAddr> SocketAddr::Parse(std::string_view text) {
  std::string_view host, port;
  if (!SplitHostPort(text, host, port)) return std::nullopt;
  auto ip = IpAddr::Parse(host);
  if (!ip) return std::nullopt;
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // Requires the whole port to be digits: "80x" stops early, and an empty port is a conversion
  // error.
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) return std::nullopt;
  return SocketAddr{*ip, static_cast<std::uint16_t>(p)};
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (!text.empty() && text[0] == '[') {
    auto end = text.find(']');
    // "[::1]" without a port fails here, before text[end + 1] could be read out of range.
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') return false;
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
    return port.find(':') == std::string_view::npos && port.find(']') == std::string_view::npos;
  }
  // host and port are views into text, and may already be set when the result is false. An empty
  // port, as in "host:", is accepted.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;  // IPv6 must be bracketed
  port = text.substr(colon + 1);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out += host;
  if (bracket) out.push_back(']');
  out.push_back(':');
  out += port;
  return out;
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  auto bits_text = text.substr(slash + 1);
  int bits = -1;
  auto r = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars accepts a minus sign, hence the range test. "0" is a valid length, but "08" is
  // refused.
  if (bits_text.empty() || r.ec != std::errc() || r.ptr != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > ip->BitLen() || (bits_text.size() > 1 && bits_text[0] == '0'))
    return std::nullopt;
  return IpPrefix{ip->Prefix(bits), bits};
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  if (!addr.Valid() || ip.Is4() != addr.Is4() || ip.Is6() != addr.Is6()) return false;
  return ip.Prefix(bits) == addr;
}

std::string IpPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

}  // namespace vornik
