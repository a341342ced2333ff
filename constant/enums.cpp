/*
 * Turns enumerations into text and parses text back into them. Tables list the names in enumerator
 * order, so ToString indexes one through Name, and the parsers search one through Find, where the
 * position found becomes the enumerator. TunnelMode has no table and uses a switch and plain
 * comparisons. A value outside the enumeration gives a fallback text; unknown input gives an
 * error, except for DNSPrefer, which takes its default. The tables are constant, so calls may come
 * in any order.
 */
#include "constant/enums.h"

#include <array>
#include <optional>
#include <string>

namespace vornik {
namespace {

// A value past the table, such as 7 cast to a FilterMode with its 3 names, gives the fallback
// instead of reading out of bounds. The names are views of string literals, so results stay valid
// for the whole run.
template <std::size_t N>
std::string_view Name(const std::array<std::string_view, N>& names, std::size_t i, std::string_view other) {
  return i < N ? names[i] : other;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the cast to unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The matching index is cast straight to E, so "ipv6" at index 2 of kPrefer becomes IPv6Only. The
// comparison is exact: a parser that accepts any case must pass lowered text and a lower-case
// table.
template <class E, std::size_t N>
std::optional<E> Find(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

constexpr std::array<std::string_view, 5> kPrefer = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilter = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 4> kStack = {"gVisor", "System", "Mixed", "Mips"};
// Same order as kStack. Lowered input could never equal "gVisor", so parsing needs this second
// table.
constexpr std::array<std::string_view, 4> kStackLower = {"gvisor", "system", "mixed", "mips"};
constexpr std::array<std::string_view, 3> kFindProcess = {"strict", "always", "off"};
// Only position ties a name to its AdapterType. A type inserted mid-enum without a name at the
// same place here would shift the names of those after it.
constexpr std::array<std::string_view, 37> kAdapter = {
    "Direct", "Reject", "RejectDrop", "Compatible", "Pass", "PassRule", "Rematch", "Dns", "Relay", "Selector",
    "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http", "Vmess", "Vless",
    "Trojan", "Hysteria", "Hysteria2", "WireGuard", "Tuic", "Ssh", "Mieru", "AnyTLS", "Sudoku", "Masque",
    "TrustTunnel", "ShadowQuic", "OpenVPN", "Tailscale", "ZeroTier", "EasyTier", "GostRelay"};
constexpr std::array<std::string_view, 36> kRule = {
    "Domain", "DomainSuffix", "DomainKeyword", "DomainRegex", "DomainWildcard", "GeoSite", "GeoIP", "SrcGeoIP",
    "IPASN", "SrcIPASN", "IPCIDR", "SrcIPCIDR", "IPSuffix", "SrcIPSuffix", "SrcPort", "DstPort", "InPort", "DSCP",
    "InUser", "InName", "InType", "ProcessName", "ProcessPath", "ProcessNameRegex", "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RematchName", "RuleSet", "Network", "Uid", "SubRules", "Match",
    "AND", "OR", "NOT"};
constexpr std::array<std::string_view, 2> kProvider = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 4> kVehicle = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 3> kBehavior = {"Domain", "IPCIDR", "Classical"};
// Input spellings, which differ from the display names in kBehavior but must keep the same order.
constexpr std::array<std::string_view, 3> kBehaviorInput = {"domain", "ipcidr", "classical"};
constexpr std::array<std::string_view, 3> kFormat = {"YamlRule", "TextRule", "MrsRule"};
constexpr std::array<std::string_view, 3> kFormatInput = {"yaml", "text", "mrs"};

}  // namespace

std::string_view ToString(DNSPrefer p) { return Name(kPrefer, static_cast<std::size_t>(p), "dual"); }
DNSPrefer ParseDNSPrefer(std::string_view text) {
  return Find<DNSPrefer>(kPrefer, Lower(text)).value_or(DNSPrefer::DualStack);
}

std::string_view ToString(FilterMode m) { return Name(kFilter, static_cast<std::size_t>(m), "unknown"); }
Result<FilterMode> ParseFilterMode(std::string_view text) {
  if (auto m = Find<FilterMode>(kFilter, Lower(text))) return *m;
  return Error::New("invalid mode");
}

std::string_view ToString(TUNStack s) { return Name(kStack, static_cast<std::size_t>(s), "unknown"); }
Result<TUNStack> ParseTUNStack(std::string_view text) {
  if (auto s = Find<TUNStack>(kStackLower, Lower(text))) return *s;
  return Error::New("invalid tun stack");
}

std::string_view ToString(FindProcessMode m) { return Name(kFindProcess, static_cast<std::size_t>(m), "strict"); }
Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  if (auto m = Find<FindProcessMode>(kFindProcess, Lower(text))) return *m;
  return Error::New("invalid find process mode");
}

std::string_view ToString(AdapterType t) { return Name(kAdapter, static_cast<std::size_t>(t), "Unknown"); }
std::string_view ToString(RuleType t) { return Name(kRule, static_cast<std::size_t>(t), "Unknown"); }
std::string_view ToString(ProviderType t) { return Name(kProvider, static_cast<std::size_t>(t), "Unknown"); }
std::string_view ToString(VehicleType t) { return Name(kVehicle, static_cast<std::size_t>(t), "Unknown"); }
std::string_view ToString(RuleBehavior b) { return Name(kBehavior, static_cast<std::size_t>(b), "Unknown"); }

Result<RuleBehavior> ParseRuleBehavior(std::string_view text) {
  // Text is not lowered here, so "domain" parses and "Domain" is an error.
  if (auto b = Find<RuleBehavior>(kBehaviorInput, text)) return *b;
  return Errorf("unsupported behavior type: %s", text);
}

std::uint8_t ByteCode(RuleBehavior b) {
  auto v = static_cast<std::uint8_t>(b);
  return v <= 2 ? v : 255;
}

std::string_view ToString(RuleFormat f) { return Name(kFormat, static_cast<std::size_t>(f), "Unknown"); }
Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // An empty text must be caught before the search, which would otherwise report it as
  // unsupported.
  if (text.empty()) return RuleFormat::YamlRule;
  if (auto f = Find<RuleFormat>(kFormatInput, text)) return *f;
  return Errorf("unsupported format type: %s", text);
}

std::string_view ToString(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  // Reached only by a value that is no enumerator, since each case returns.
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lower == "global") return TunnelMode::Global;
  if (lower == "rule") return TunnelMode::Rule;
  if (lower == "direct") return TunnelMode::Direct;
  return Error::New("invalid mode");
}

}  // namespace vornik
