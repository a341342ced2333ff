// The kernel's fixed-name enumerations. Their texts reach the configuration
// document, the log and JSON snapshots, so they are exact.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace vornik {

enum class DNSPrefer : std::uint8_t { DualStack, IPv4Only, IPv6Only, IPv4Prefer, IPv6Prefer };
std::string_view ToString(DNSPrefer p);          // "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"
DNSPrefer ParseDNSPrefer(std::string_view text);  // any case; unknown silently means "dual"

// How the fake-IP filter list is read.
enum class FilterMode : std::uint8_t { BlackList, WhiteList, Rule };
std::string_view ToString(FilterMode m);
Result<FilterMode> ParseFilterMode(std::string_view text);  // "invalid mode"

enum class TUNStack : std::uint8_t { GVisor, System, Mixed, Mips };
std::string_view ToString(TUNStack s);  // "gVisor", "System", "Mixed", "Mips", else "unknown"
Result<TUNStack> ParseTUNStack(std::string_view text);  // any case; "invalid tun stack"

// How the tunnel routes: every connection through GLOBAL, by rules, or directly.
enum class TunnelMode : std::uint8_t { Global, Rule, Direct };
std::string_view ToString(TunnelMode m);                    // "global", "rule", "direct", else "Unknown"
Result<TunnelMode> ParseTunnelMode(std::string_view text);  // any case; "invalid mode"

enum class FindProcessMode : std::uint8_t { Strict, Always, Off };
std::string_view ToString(FindProcessMode m);
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);  // "invalid find process mode"

enum class AdapterType : std::uint8_t {
  Direct, Reject, RejectDrop, Compatible, Pass, PassRule, Rematch, Dns, Relay, Selector, Fallback, URLTest,
  LoadBalance, Shadowsocks, ShadowsocksR, Snell, Socks5, Http, Vmess, Vless, Trojan, Hysteria, Hysteria2,
  WireGuard, Tuic, Ssh, Mieru, AnyTLS, Sudoku, Masque, TrustTunnel, ShadowQuic, OpenVPN, Tailscale, ZeroTier,
  EasyTier, GostRelay,
};
std::string_view ToString(AdapterType t);  // its name, else "Unknown"

enum class RuleType : std::uint8_t {
  Domain, DomainSuffix, DomainKeyword, DomainRegex, DomainWildcard, GeoSite, GeoIP, SrcGeoIP, IPASN, SrcIPASN,
  IPCIDR, SrcIPCIDR, IPSuffix, SrcIPSuffix, SrcPort, DstPort, InPort, DSCP, InUser, InName, InType, ProcessName,
  ProcessPath, ProcessNameRegex, ProcessPathRegex, ProcessNameWildcard, ProcessPathWildcard, RematchName, RuleSet,
  Network, Uid, SubRules, MATCH, AND, OR, NOT,
};
std::string_view ToString(RuleType t);  // "Domain" ... "Match", "AND", "OR", "NOT", else "Unknown"

enum class ProviderType : std::uint8_t { Proxy, Rule };
std::string_view ToString(ProviderType t);

enum class VehicleType : std::uint8_t { File, HTTP, Compatible, Inline };
std::string_view ToString(VehicleType t);

enum class RuleBehavior : std::uint8_t { Domain, IPCIDR, Classical };
std::string_view ToString(RuleBehavior b);
Result<RuleBehavior> ParseRuleBehavior(std::string_view text);  // "unsupported behavior type: %s"
std::uint8_t ByteCode(RuleBehavior b);  // 0, 1, 2; 255 for anything else

enum class RuleFormat : std::uint8_t { YamlRule, TextRule, MrsRule };
std::string_view ToString(RuleFormat f);
Result<RuleFormat> ParseRuleFormat(std::string_view text);  // "" is yaml; "unsupported format type: %s"

}  // namespace vornik
