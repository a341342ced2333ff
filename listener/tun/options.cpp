/*
 * Turns the TUN settings into checked, typed options, without opening a device or changing a
 * route. BuildOptions fills in defaults, sorts prefixes by address family, parses ranges and DNS
 * hijack entries, and stops at the first error. The device addresses must be parsed before the
 * hijack list is completed, since the DNS server addresses are derived from them. HijackList then
 * answers whether a destination counts as DNS to be taken over. The comparison helpers work on the
 * raw settings and do not need built options.
 */
#include "listener/tun/options.h"

#include <algorithm>
#include <charconv>

#include <cctype>

#include "common/format.h"

namespace vornik::tun {

namespace {

// A single value becomes a range of one, so "80" gives 80 to 80, and reversed bounds are swapped:
// "2000-1000" gives 1000 to 2000. Values too large for T fail, such as 70000 for a 16-bit port.
template <class T>
Result<Range<T>> ParseRange(std::string_view text) {
  // "a:b" as the device library writes it, "a-b" as ranges elsewhere do.
  auto sep = text.find_first_of(":-");
  std::string_view lo = text.substr(0, sep), hi = sep == std::string_view::npos ? lo : text.substr(sep + 1);
  T a{}, b{};
  auto ra = std::from_chars(lo.data(), lo.data() + lo.size(), a);
  auto rb = std::from_chars(hi.data(), hi.data() + hi.size(), b);
  // The end pointers must reach the end of the text, because from_chars stops quietly at the first
  // character it can't use. That rejects "10-20x" and "10-20-30"; "5-" fails on its empty upper
  // half.
  if (lo.empty() || hi.empty() || ra.ec != std::errc() || ra.ptr != lo.data() + lo.size() || rb.ec != std::errc() ||
      rb.ptr != hi.data() + hi.size())
    return Errorf("invalid range: %s", text);
  if (a > b) std::swap(a, b);
  return Range<T>{a, b};
}

// Single values come first, then the parsed ranges, without merging overlaps. One bad text fails
// the whole list, with context naming the setting at fault.
template <class T, class Single>
Result<std::vector<Range<T>>> Ranges(const std::vector<Single>& singles, const std::vector<std::string>& texts,
                                     std::string_view context) {
  std::vector<Range<T>> out;
  for (auto v : singles) out.push_back({static_cast<T>(v), static_cast<T>(v)});
  for (const auto& t : texts) {
    auto r = ParseRange<T>(t);
    if (!r) return Errorf("%s: %w", context, r.error());
    out.push_back(*r);
  }
  return out;
}

// keep_host keeps the address as written (a device address), not masked.
Error SplitPrefixes(const std::vector<std::string>& texts, std::vector<IpPrefix>& v4, std::vector<IpPrefix>& v6,
                    bool keep_host = false) {
  for (const auto& t : texts) {
    auto p = IpPrefix::Parse(t);
    if (p && keep_host) p->addr = *IpAddr::Parse(std::string_view(t).substr(0, t.find('/')));
    if (!p) {
      // A bare address routes just itself.
      auto ip = IpAddr::Parse(t);
      if (!ip) return Errorf("invalid prefix: %s", t);
      // The full bit length makes this a /32 for IPv4 and a /128 for IPv6.
      p = IpPrefix{*ip, ip->BitLen()};
    }
    (p->addr.Is4() ? v4 : v6).push_back(*p);
  }
  return {};
}

// Expects six pairs of hex digits, 17 characters in all, with a separator at each index that
// leaves 2 when divided by 3. Colons and dashes may be mixed, and an empty list passes.
Error CheckMACs(const std::vector<std::string>& macs, std::string_view context) {
  for (const auto& m : macs) {
    bool ok = m.size() == 17;
    for (std::size_t i = 0; ok && i < m.size(); ++i) {
      ok = (i % 3 == 2) ? (m[i] == ':' || m[i] == '-') : std::isxdigit(static_cast<unsigned char>(m[i])) != 0;
    }
    if (!ok) return Errorf("%s: invalid MAC address %s", context, m);
  }
  return {};
}

}  // namespace

bool HijackList::Match(const IpAddr& ip, std::uint16_t port) const {
  // An IPv4 address mapped into IPv6 is unwrapped first, so it can equal a plain IPv4 entry.
  IpAddr dst = ip.Unmap();
  for (const auto& e : entries_) {
    if (e.ip == dst && e.port == port) return true;
    if (port == 53 && e.ip.IsUnspecified()) return true;
  }
  return false;
}

bool ValidDeviceName(const std::string& name) {
  // Linux allows 16 bytes for an interface name including the closing zero, hence 15.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) || c == '\0';
  });
}

IpAddr NextAddr(const IpAddr& ip) {
  auto b = ip.Bytes();
  int last = ip.Is4() ? 3 : 15;
  for (int i = last; i >= 0; --i)
    if (++b[i] != 0) break;
  if (ip.Is4()) return IpAddr::V4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]});
  return IpAddr::V6(b);
}

Result<Options> BuildOptions(const config::TunSettings& s) {
  Options o;
  o.name = s.Device;
  o.fd = static_cast<int>(s.FileDescriptor);
  // Here and in the fields below that test for it, 0 means not set and selects the default.
  o.mtu = s.MTU == 0 ? 9000 : s.MTU;
  o.gso = s.GSO;
  o.gso_max_size = s.GSOMaxSize == 0 ? 65536 : s.GSOMaxSize;
  o.auto_route = s.AutoRoute;
  o.strict_route = s.StrictRoute;
  o.auto_detect_interface = s.AutoDetectInterface;
  o.table = s.IPRoute2TableIndex == 0 ? 2022 : s.IPRoute2TableIndex;
  o.rule_index = s.IPRoute2RuleIndex == 0 ? 9000 : s.IPRoute2RuleIndex;
  o.udp_timeout = std::chrono::seconds(s.UDPTimeout == 0 ? 300 : s.UDPTimeout);
  o.icmp_timeout = std::chrono::seconds(s.ICMPTimeout == 0 ? 10 : s.ICMPTimeout);
  o.disable_icmp_forwarding = s.DisableICMPForwarding;
  o.include_interface = s.IncludeInterface;
  o.exclude_interface = s.ExcludeInterface;

  // Takes the prefixes of the other family, so an IPv6 entry among the IPv4 device addresses does
  // not reach the options.
  std::vector<IpPrefix> unused;
  if (auto err = SplitPrefixes(s.Inet4Address, o.inet4, unused, true)) return err;
  if (auto err = SplitPrefixes(s.Inet6Address, unused, o.inet6, true)) return err;
  // The general and per-family lists are joined first; SplitPrefixes then sorts by the address
  // itself, not by the list it came from.
  std::vector<std::string> route = s.RouteAddress, exclude = s.RouteExcludeAddress;
  route.insert(route.end(), s.Inet4RouteAddress.begin(), s.Inet4RouteAddress.end());
  route.insert(route.end(), s.Inet6RouteAddress.begin(), s.Inet6RouteAddress.end());
  exclude.insert(exclude.end(), s.Inet4RouteExcludeAddress.begin(), s.Inet4RouteExcludeAddress.end());
  exclude.insert(exclude.end(), s.Inet6RouteExcludeAddress.begin(), s.Inet6RouteExcludeAddress.end());
  if (auto err = SplitPrefixes(route, o.route4, o.route6)) return err;
  if (auto err = SplitPrefixes(exclude, o.exclude4, o.exclude6)) return err;

  auto inc = Ranges<std::uint32_t>(s.IncludeUID, s.IncludeUIDRange, "parse include_uid_range");
  if (!inc) return inc.error();
  o.include_uid = *inc;
  auto exc = Ranges<std::uint32_t>(s.ExcludeUID, s.ExcludeUIDRange, "parse exclude_uid_range");
  if (!exc) return exc.error();
  o.exclude_uid = *exc;
  auto sp = Ranges<std::uint16_t>(s.ExcludeSrcPort, s.ExcludeSrcPortRange, "parse exclude_src_port_range");
  if (!sp) return sp.error();
  o.exclude_src_port = *sp;
  auto dp = Ranges<std::uint16_t>(s.ExcludeDstPort, s.ExcludeDstPortRange, "parse exclude_dst_port_range");
  if (!dp) return dp.error();
  o.exclude_dst_port = *dp;
  if (auto err = CheckMACs(s.IncludeMACAddress, "parse include_mac_address")) return err;
  if (auto err = CheckMACs(s.ExcludeMACAddress, "parse exclude_mac_address")) return err;

  if (!s.DNSMode.empty() && s.DNSMode != "hijack" && s.DNSMode != "native" && s.DNSMode != "disabled")
    return Errorf("invalid dns-mode: %s", s.DNSMode);

  for (const auto& entry : s.DNSHijack) {
    std::string text = entry;
    if (auto at = text.find("://"); at != std::string::npos) text = text.substr(at + 3);
    if (auto any = text.find("any"); any != std::string::npos) text.replace(any, 3, "0.0.0.0");
    auto addr = SocketAddr::Parse(text);
    if (!addr) return Errorf("parse dns-hijack url error: %w", Errorf("invalid address: %s", text));
    o.hijack.Add(*addr);
  }
  for (const auto* list : {&o.inet4, &o.inet6}) {
    for (const auto& p : *list) {
      IpAddr server = NextAddr(p.addr);
      o.hijack.Add({server, 53});
      o.dns_servers.push_back(server.String());
    }
  }
  return o;
}

// Addresses and MTU come from the built options, so defaults show up as resolved, while the stack
// and DNS mode are printed from the settings. The descriptor is added to the name only when above
// 0, and an empty address list prints as "[]".
std::string AddressText(const config::TunSettings& s, const Options& o) {
  auto join = [](const std::vector<IpPrefix>& ps) {
    std::string out = "[";
    for (std::size_t i = 0; i < ps.size(); ++i) out += (i ? " " : "") + ps[i].String();
    return out + "]";
  };
  std::string name = o.name;
  if (o.fd > 0) name += Sprintf("(fd=%d)", o.fd);
  return Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s, dns mode: %s", name,
                 join(o.inet4), join(o.inet6), o.mtu, s.AutoRoute, false, ToString(s.Stack), s.DNSMode);
}

// Works on its own copy, so the caller's order is untouched. Duplicates stay. A list setting that
// is not sorted here keeps its order, and SameSettings would then compare it in that order.
config::TunSettings Sorted(config::TunSettings s) {
  auto sort = [](auto& v) { std::sort(v.begin(), v.end()); };
  sort(s.DNSHijack), sort(s.Inet4Address), sort(s.Inet6Address), sort(s.RouteAddress), sort(s.RouteAddressSet);
  sort(s.RouteExcludeAddress), sort(s.RouteExcludeAddressSet), sort(s.IncludeInterface), sort(s.ExcludeInterface);
  sort(s.IncludeUID), sort(s.IncludeUIDRange), sort(s.ExcludeUID), sort(s.ExcludeUIDRange), sort(s.ExcludeSrcPort);
  sort(s.ExcludeSrcPortRange), sort(s.ExcludeDstPort), sort(s.ExcludeDstPortRange), sort(s.IncludeAndroidUser);
  sort(s.IncludePackage), sort(s.ExcludePackage), sort(s.IncludeMACAddress), sort(s.ExcludeMACAddress);
  sort(s.LoopbackAddress), sort(s.Inet4RouteAddress), sort(s.Inet6RouteAddress), sort(s.Inet4RouteExcludeAddress);
  sort(s.Inet6RouteExcludeAddress);
  return s;
}

bool SameSettings(const config::TunSettings& a, const config::TunSettings& b) { return Sorted(a) == Sorted(b); }

}  // namespace vornik::tun
