// Decoding the document over the defaults. Sections and switches go through
// the option decoder (unknown keys ignored); the large lists
// (proxies, groups, rules, listeners) are taken as they are, without copies.
#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "common/structure/structure.h"
#include "common/yaml.h"
#include "config/config.h"
#include "constant/constant.h"

namespace vornik::structure {

// Enumerations are written by name in documents.
template <class E, Result<E> (*ParseFn)(std::string_view)>
struct EnumCodec {
  // Reads the value as text, then hands it to the parse function given as template argument. out
  // is written only on success, so a bad name leaves the previous value in place.
  static Error Decode(const Decoder& d, const std::string& name, const YAML::Node& in, E& out) {
    std::string text;
    if (auto e = d.DecodeValue(name, in, text)) return e;
    auto parsed = ParseFn(text);
    if (!parsed) return parsed.error();
    out = *parsed;
    return {};
  }
};

// These specializations have to be visible before anything decodes a record with such a field; a
// specialization declared after its first implicit use is ill-formed.
template <>
struct Codec<config::TunnelMode> : EnumCodec<config::TunnelMode, config::ParseTunnelMode> {};
template <>
struct Codec<log::Level> : EnumCodec<log::Level, log::ParseLevel> {};
template <>
struct Codec<TUNStack> : EnumCodec<TUNStack, ParseTUNStack> {};
template <>
struct Codec<FindProcessMode> : EnumCodec<FindProcessMode, ParseFindProcessMode> {};
template <>
struct Codec<DNSMode> : EnumCodec<DNSMode, ParseDNSMode> {};
template <>
struct Codec<FilterMode> : EnumCodec<FilterMode, ParseFilterMode> {};

template <>
struct Codec<IpPrefix> {
  // Goes through text as the enumerations do, and quotes the text in the error so the user can
  // find the entry.
  static Error Decode(const Decoder& d, const std::string& name, const YAML::Node& in, IpPrefix& out) {
    std::string text;
    if (auto e = d.DecodeValue(name, in, text)) return e;
    auto prefix = IpPrefix::Parse(text);
    if (!prefix) return Errorf("netip.ParsePrefix(%q): invalid prefix", text);
    out = *prefix;
    return {};
  }
};

// A mapping in document order; a later duplicate key replaces the value in
// place.
template <class V>
struct Codec<config::OrderedMap<V>> {
  static Error Decode(const Decoder& d, const std::string& name, const YAML::Node& in, config::OrderedMap<V>& out) {
    if (!in.IsMap()) return detail::NotAMap(name, in);
    // Collected apart and moved into out at the end. A failing entry therefore leaves out
    // untouched, and a map in the document replaces a default map as a whole instead of being
    // merged with it.
    config::OrderedMap<V> map;
    map.reserve(in.size());
    for (const auto& entry : in) {
      std::string key;
      // The key goes through the decoder as well, so a key written as a number can become text if
      // the decoder's options allow it.
      if (auto e = d.DecodeValue(name, entry.first, key)) return e;
      V value{};
      if (auto e = d.DecodeValue(detail::EntryName(name, entry.first), entry.second, value)) return e;
      // Keys a, b, a give the order a, b, with a holding the last value. The search is linear,
      // which suits the short maps of a configuration.
      auto same = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; });
      if (same != map.end()) same->second = std::move(value);
      else map.emplace_back(std::move(key), std::move(value));
    }
    out = std::move(map);
    return {};
  }
};

}  // namespace vornik::structure

namespace vornik::config {

using structure::Field;

// Pairs each document key with its member. Decoding and Encode both walk these lists, so an option
// added here is read from documents and also shows up in RawConfigJson. As the return type is
// deduced, the definition has to come before the first use.
constexpr auto RawCors::Fields() {
  return std::tuple{
      Field("allow-origins,omitempty", &RawCors::AllowOrigins),
      Field("allow-private-network,omitempty", &RawCors::AllowPrivateNetwork),
  };
}

// Nested under "fallback-filter" of RawDNS; the decoder reaches it through that member.
constexpr auto RawFallbackFilter::Fields() {
  return std::tuple{
      Field("geoip,omitempty", &RawFallbackFilter::GeoIP),
      Field("geoip-code,omitempty", &RawFallbackFilter::GeoIPCode),
      Field("ipcidr,omitempty", &RawFallbackFilter::IPCIDR),
      Field("domain,omitempty", &RawFallbackFilter::Domain),
      Field("geosite,omitempty", &RawFallbackFilter::GeoSite),
  };
}

// ParseRawConfig copies this section whole into the Config, then empties FakeIPRange6 where IPv6
// is unavailable, and gives the copy to the DNS parser.
constexpr auto RawDNS::Fields() {
  return std::tuple{
      Field("enable,omitempty", &RawDNS::Enable),
      Field("prefer-h3,omitempty", &RawDNS::PreferH3),
      Field("ipv6,omitempty", &RawDNS::IPv6),
      Field("ipv6-timeout,omitempty", &RawDNS::IPv6Timeout),
      Field("use-hosts,omitempty", &RawDNS::UseHosts),
      Field("use-system-hosts,omitempty", &RawDNS::UseSystemHosts),
      Field("respect-rules,omitempty", &RawDNS::RespectRules),
      Field("nameserver,omitempty", &RawDNS::NameServer),
      Field("fallback,omitempty", &RawDNS::Fallback),
      Field("fallback-filter,omitempty", &RawDNS::FallbackFilter),
      Field("fallback-lazy-query,omitempty", &RawDNS::FallbackLazyQuery),
      Field("listen,omitempty", &RawDNS::Listen),
      Field("listen-routing-mark,omitempty", &RawDNS::ListenRoutingMark),
      Field("enhanced-mode,omitempty", &RawDNS::EnhancedMode),
      Field("fake-ip-range,omitempty", &RawDNS::FakeIPRange),
      Field("fake-ip-range6,omitempty", &RawDNS::FakeIPRange6),
      Field("fake-ip-filter,omitempty", &RawDNS::FakeIPFilter),
      Field("fake-ip-filter-mode,omitempty", &RawDNS::FakeIPFilterMode),
      Field("fake-ip-ttl,omitempty", &RawDNS::FakeIPTTL),
      Field("default-nameserver,omitempty", &RawDNS::DefaultNameserver),
      Field("cache-algorithm,omitempty", &RawDNS::CacheAlgorithm),
      Field("cache-max-size,omitempty", &RawDNS::CacheMaxSize),
      Field("nameserver-policy,omitempty", &RawDNS::NameServerPolicy),
      Field("proxy-server-nameserver,omitempty", &RawDNS::ProxyServerNameserver),
      Field("proxy-server-nameserver-policy,omitempty", &RawDNS::ProxyServerNameserverPolicy),
      Field("direct-nameserver,omitempty", &RawDNS::DirectNameServer),
      Field("direct-nameserver-follow-policy,omitempty", &RawDNS::DirectNameServerFollowPolicy),
  };
}

// CopySections passes these members on by position, so a new key here also needs a place in its
// NTP line.
constexpr auto RawNTP::Fields() {
  return std::tuple{
      Field("enable,omitempty", &RawNTP::Enable),
      Field("server,omitempty", &RawNTP::Server),
      Field("port,omitempty", &RawNTP::Port),
      Field("interval,omitempty", &RawNTP::Interval),
      Field("dialer-proxy,omitempty", &RawNTP::DialerProxy),
      Field("write-to-system,omitempty", &RawNTP::WriteToSystem),
  };
}

// There is no key for the device's IPv4 address: ParseRawConfig derives it from the fake-IP range
// through TunInet4. The IPv6 address can be written, but is emptied when IPv6 is off or the system
// has none.
constexpr auto RawTun::Fields() {
  return std::tuple{
      Field("enable,omitempty", &RawTun::Enable),
      Field("device,omitempty", &RawTun::Device),
      Field("stack,omitempty", &RawTun::Stack),
      Field("dns-mode,omitempty", &RawTun::DNSMode),
      Field("dns-hijack,omitempty", &RawTun::DNSHijack),
      Field("auto-route,omitempty", &RawTun::AutoRoute),
      Field("auto-detect-interface,omitempty", &RawTun::AutoDetectInterface),
      Field("mtu,omitempty", &RawTun::MTU),
      Field("gso,omitempty", &RawTun::GSO),
      Field("gso-max-size,omitempty", &RawTun::GSOMaxSize),
      Field("inet6-address,omitempty", &RawTun::Inet6Address),
      Field("strict-route,omitempty", &RawTun::StrictRoute),
      Field("route-address,omitempty", &RawTun::RouteAddress),
      Field("route-address-set,omitempty", &RawTun::RouteAddressSet),
      Field("route-exclude-address,omitempty", &RawTun::RouteExcludeAddress),
      Field("route-exclude-address-set,omitempty", &RawTun::RouteExcludeAddressSet),
      Field("include-interface,omitempty", &RawTun::IncludeInterface),
      Field("exclude-interface,omitempty", &RawTun::ExcludeInterface),
      Field("include-uid,omitempty", &RawTun::IncludeUID),
      Field("include-uid-range,omitempty", &RawTun::IncludeUIDRange),
      Field("exclude-uid,omitempty", &RawTun::ExcludeUID),
      Field("exclude-uid-range,omitempty", &RawTun::ExcludeUIDRange),
      Field("exclude-src-port,omitempty", &RawTun::ExcludeSrcPort),
      Field("exclude-src-port-range,omitempty", &RawTun::ExcludeSrcPortRange),
      Field("exclude-dst-port,omitempty", &RawTun::ExcludeDstPort),
      Field("exclude-dst-port-range,omitempty", &RawTun::ExcludeDstPortRange),
      Field("include-android-user,omitempty", &RawTun::IncludeAndroidUser),
      Field("include-package,omitempty", &RawTun::IncludePackage),
      Field("exclude-package,omitempty", &RawTun::ExcludePackage),
      Field("include-mac-address,omitempty", &RawTun::IncludeMACAddress),
      Field("exclude-mac-address,omitempty", &RawTun::ExcludeMACAddress),
      Field("loopback-address,omitempty", &RawTun::LoopbackAddress),
      Field("endpoint-independent-nat,omitempty", &RawTun::EndpointIndependentNat),
      Field("udp-timeout,omitempty", &RawTun::UDPTimeout),
      Field("icmp-timeout,omitempty", &RawTun::ICMPTimeout),
      Field("disable-icmp-forwarding,omitempty", &RawTun::DisableICMPForwarding),
      Field("congestion-controller,omitempty", &RawTun::CongestionController),
      Field("file-descriptor,omitempty", &RawTun::FileDescriptor),
      Field("iproute2-table-index,omitempty", &RawTun::IPRoute2TableIndex),
      Field("iproute2-rule-index,omitempty", &RawTun::IPRoute2RuleIndex),
      Field("auto-redirect,omitempty", &RawTun::AutoRedirect),
      Field("auto-redirect-input-mark,omitempty", &RawTun::AutoRedirectInputMark),
      Field("auto-redirect-output-mark,omitempty", &RawTun::AutoRedirectOutputMark),
      Field("auto-redirect-iproute2-fallback-rule-index,omitempty", &RawTun::AutoRedirectIPRoute2FallbackRuleIndex),
      Field("inet4-route-address,omitempty", &RawTun::Inet4RouteAddress),
      Field("inet6-route-address,omitempty", &RawTun::Inet6RouteAddress),
      Field("inet4-route-exclude-address,omitempty", &RawTun::Inet4RouteExcludeAddress),
      Field("inet6-route-exclude-address,omitempty", &RawTun::Inet6RouteExcludeAddress),
      Field("recvmsgx,omitempty", &RawTun::RecvMsgX),
      Field("sendmsgx,omitempty", &RawTun::SendMsgX),
      Field("processors-per-channel,omitempty", &RawTun::ProcessorsPerChannel),
  };
}

// The last field has no key of its own and takes the keys that the others leave over. Encode skips
// it, so those leftovers do not appear in the JSON.
constexpr auto RawTuicServer::Fields() {
  return std::tuple{
      Field("enable,omitempty", &RawTuicServer::Enable),
      Field("listen,omitempty", &RawTuicServer::Listen),
      Field("max-idle-time,omitempty", &RawTuicServer::MaxIdleTime),
      Field("authentication-timeout,omitempty", &RawTuicServer::AuthenticationTimeout),
      Field("alpn,omitempty", &RawTuicServer::ALPN),
      Field("max-udp-relay-packet-size,omitempty", &RawTuicServer::MaxUdpRelayPacketSize),
      Field(",remain", &RawTuicServer::Extra),
  };
}

// Carried into the Config by CopySections, where the values are matched by position.
constexpr auto RawIPTables::Fields() {
  return std::tuple{
      Field("enable,omitempty", &RawIPTables::Enable),
      Field("inbound-interface,omitempty", &RawIPTables::InboundInterface),
      Field("bypass,omitempty", &RawIPTables::Bypass),
      Field("dns-redirect,omitempty", &RawIPTables::DnsRedirect),
  };
}

// The document keys and the member names differ here: "dialer-ip4p-convert" sets IP4PEnable, for
// example, so search by key when tracing an option.
constexpr auto RawExperimental::Fields() {
  return std::tuple{
      Field("fingerprints,omitempty", &RawExperimental::Fingerprints),
      Field("quic-go-disable-gso,omitempty", &RawExperimental::QUICGoDisableGSO),
      Field("quic-go-disable-ecn,omitempty", &RawExperimental::QUICGoDisableECN),
      Field("dialer-ip4p-convert,omitempty", &RawExperimental::IP4PEnable),
  };
}

// Each switch decides one thing to be stored, and CopySections forwards both unchanged.
constexpr auto RawProfile::Fields() {
  return std::tuple{
      Field("store-selected,omitempty", &RawProfile::StoreSelected),
      Field("store-fake-ip,omitempty", &RawProfile::StoreFakeIP),
  };
}

// Unlike the other sections, this type is used as it is in General too, so NewGeneral can assign
// it in one go.
constexpr auto GeoXUrl::Fields() {
  return std::tuple{
      Field("geoip,omitempty", &GeoXUrl::GeoIp),
      Field("mmdb,omitempty", &GeoXUrl::Mmdb),
      Field("asn,omitempty", &GeoXUrl::ASN),
      Field("geosite,omitempty", &GeoXUrl::GeoSite),
  };
}

// Carries an override of its own beside the port list, separate from the "override-destination" of
// the whole sniffer.
constexpr auto RawSniffPorts::Fields() {
  return std::tuple{
      Field("ports,omitempty", &RawSniffPorts::Ports),
      Field("override-destination,omitempty", &RawSniffPorts::OverrideDest),
  };
}

// Used twice when parsing: Enable becomes General's Sniffing switch, and the whole section goes to
// the sniffer check and, if that accepts it, into the Config.
constexpr auto RawSniffer::Fields() {
  return std::tuple{
      Field("enable,omitempty", &RawSniffer::Enable),
      Field("override-destination,omitempty", &RawSniffer::OverrideDest),
      Field("sniffing,omitempty", &RawSniffer::Sniffing),
      Field("force-domain,omitempty", &RawSniffer::ForceDomain),
      Field("skip-src-address,omitempty", &RawSniffer::SkipSrcAddress),
      Field("skip-dst-address,omitempty", &RawSniffer::SkipDstAddress),
      Field("skip-domain,omitempty", &RawSniffer::SkipDomain),
      Field("port-whitelist,omitempty", &RawSniffer::Ports),
      Field("force-dns-mapping,omitempty", &RawSniffer::ForceDnsMapping),
      Field("parse-pure-ip,omitempty", &RawSniffer::ParsePureIP),
      Field("sniff,omitempty", &RawSniffer::Sniff),
  };
}

constexpr auto RawTLS::Fields() {
  return std::tuple{
      Field("certificate,omitempty", &RawTLS::Certificate),
      Field("private-key,omitempty", &RawTLS::PrivateKey),
      Field("client-auth-type,omitempty", &RawTLS::ClientAuthType),
      Field("client-auth-cert,omitempty", &RawTLS::ClientAuthCert),
      Field("ech-key,omitempty", &RawTLS::EchKey),
      Field("custom-certifactes,omitempty", &RawTLS::CustomTrustCert),
  };
}

// Decoded and shown in the JSON, but not carried into the Config by ParseRawConfig.
constexpr auto RawTollanForAndroid::Fields() {
  return std::tuple{
      Field("append-system-dns,omitempty", &RawTollanForAndroid::AppendSystemDNS),
      Field("ui-subtitle-pattern,omitempty", &RawTollanForAndroid::UiSubtitlePattern),
  };
}

// The big lists ("proxies", "proxy-groups", "rules", "listeners",
// "proxy-providers", "rule-providers", "sub-rules", "tunnels") are read by
// DecodeLists, not here.
constexpr auto RawConfig::Fields() {
  // The decoder ignores keys it does not know, so the big lists pass through it unnoticed.
  // "global-client-fingerprint" is still decoded so that ParseRawConfig can tell the user it no
  // longer has an effect.
  return std::tuple{
      Field("port,omitempty", &RawConfig::Port),
      Field("socks-port,omitempty", &RawConfig::SocksPort),
      Field("redir-port,omitempty", &RawConfig::RedirPort),
      Field("tproxy-port,omitempty", &RawConfig::TProxyPort),
      Field("mixed-port,omitempty", &RawConfig::MixedPort),
      Field("ss-config,omitempty", &RawConfig::ShadowSocksConfig),
      Field("vmess-config,omitempty", &RawConfig::VmessConfig),
      Field("inbound-tfo,omitempty", &RawConfig::InboundTfo),
      Field("inbound-mptcp,omitempty", &RawConfig::InboundMPTCP),
      Field("authentication,omitempty", &RawConfig::Authentication),
      Field("skip-auth-prefixes,omitempty", &RawConfig::SkipAuthPrefixes),
      Field("lan-allowed-ips,omitempty", &RawConfig::LanAllowedIPs),
      Field("lan-disallowed-ips,omitempty", &RawConfig::LanDisAllowedIPs),
      Field("allow-lan,omitempty", &RawConfig::AllowLan),
      Field("bind-address,omitempty", &RawConfig::BindAddress),
      Field("mode,omitempty", &RawConfig::Mode),
      Field("unified-delay,omitempty", &RawConfig::UnifiedDelay),
      Field("log-level,omitempty", &RawConfig::LogLevel),
      Field("ipv6,omitempty", &RawConfig::IPv6),
      Field("external-controller,omitempty", &RawConfig::ExternalController),
      Field("external-controller-routing-mark,omitempty", &RawConfig::ExternalControllerRoutingMark),
      Field("external-controller-pipe,omitempty", &RawConfig::ExternalControllerPipe),
      Field("external-controller-unix,omitempty", &RawConfig::ExternalControllerUnix),
      Field("external-controller-tls,omitempty", &RawConfig::ExternalControllerTLS),
      Field("external-controller-cors,omitempty", &RawConfig::ExternalControllerCors),
      Field("external-ui,omitempty", &RawConfig::ExternalUI),
      Field("external-ui-url,omitempty", &RawConfig::ExternalUIURL),
      Field("external-ui-name,omitempty", &RawConfig::ExternalUIName),
      Field("external-doh-server,omitempty", &RawConfig::ExternalDohServer),
      Field("secret,omitempty", &RawConfig::Secret),
      Field("interface-name,omitempty", &RawConfig::Interface),
      Field("routing-mark,omitempty", &RawConfig::RoutingMark),
      Field("geo-auto-update,omitempty", &RawConfig::GeoAutoUpdate),
      Field("geo-update-interval,omitempty", &RawConfig::GeoUpdateInterval),
      Field("geodata-mode,omitempty", &RawConfig::GeodataMode),
      Field("geodata-loader,omitempty", &RawConfig::GeodataLoader),
      Field("geosite-matcher,omitempty", &RawConfig::GeositeMatcher),
      Field("tcp-concurrent,omitempty", &RawConfig::TCPConcurrent),
      Field("find-process-mode,omitempty", &RawConfig::FindProcessMode),
      Field("global-client-fingerprint,omitempty", &RawConfig::GlobalClientFingerprint),
      Field("global-ua,omitempty", &RawConfig::GlobalUA),
      Field("etag-support,omitempty", &RawConfig::ETagSupport),
      Field("keep-alive-idle,omitempty", &RawConfig::KeepAliveIdle),
      Field("keep-alive-interval,omitempty", &RawConfig::KeepAliveInterval),
      Field("disable-keep-alive,omitempty", &RawConfig::DisableKeepAlive),
      Field("hosts,omitempty", &RawConfig::Hosts),
      Field("dns,omitempty", &RawConfig::DNS),
      Field("ntp,omitempty", &RawConfig::NTP),
      Field("tun,omitempty", &RawConfig::Tun),
      Field("tuic-server,omitempty", &RawConfig::TuicServer),
      Field("iptables,omitempty", &RawConfig::IPTables),
      Field("experimental,omitempty", &RawConfig::Experimental),
      Field("profile,omitempty", &RawConfig::Profile),
      Field("geox-url,omitempty", &RawConfig::GeoXUrl),
      Field("sniffer,omitempty", &RawConfig::Sniffer),
      Field("tls,omitempty", &RawConfig::TLS),
      Field("tollan-for-android,omitempty", &RawConfig::TollanForAndroid),
  };
}

namespace {

// Compared with the very first bytes of the document. With a blank line in front, the text is
// handled as plain YAML.
constexpr std::string_view kAgeArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";

// Identities that could open an age-armored profile; none are registered.
Result<std::string> DecryptAge(std::string_view) { return Error::New("no identities specified"); }

// Scalars convert to the field's kind where the text allows it (a port list
// written as numbers still reads as texts).
const structure::Decoder& Document() {
  static const structure::Decoder decoder{structure::Option{.weakly_typed_input = true}};
  return decoder;
}

// The value of key, exact match first, then blind to letter case, as the
// decoder matches the other keys.
YAML::Node Lookup(const YAML::Node& root, std::string_view key) {
  // A full pass for the exact spelling comes first, so "proxies" wins over "Proxies" even when it
  // stands later in the document.
  for (const auto& kv : root)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  // Folds ASCII letters only and does not depend on the locale: 'P' is 80 and becomes 112, which
  // is 'p'. Other bytes are compared as they are.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    // The sizes have to be compared first, as std::equal reads as many characters from key as k
    // holds.
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [&](char a, char b) {
          return fold(a) == fold(b);
        }))
      return kv.second;
  }
  // An undefined node tells callers the key is absent. A default-constructed node would count as
  // defined and null.
  return YAML::Node(YAML::NodeType::Undefined);
}

// Treats a missing key and a key with nothing after it alike, so writing "proxies:" with no value
// keeps the default.
bool Present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

// A list kept as its nodes. Entries that outlive parsing are copied (clone),
// as any node shared with the document keeps the whole document alive.
Error TakeNodes(const YAML::Node& root, std::string_view key, std::vector<YAML::Node>& out, bool clone) {
  YAML::Node list = Lookup(root, key);
  // Leaves out as it was, which is how defaults survive a document that does not mention the key.
  if (!Present(list)) return {};
  if (!list.IsSequence()) return structure::detail::NotAList(std::string(key));
  // A list in the document replaces the earlier content, so an empty list really ends up empty,
  // unlike a null.
  out.clear();
  out.reserve(list.size());
  // Without clone the new node refers to the document's own data, which is cheap and lasts as long
  // as raw holds it. With clone it is a separate tree.
  for (const auto& item : list) out.push_back(clone ? YAML::Clone(item) : YAML::Node(item));
  return {};
}

Error TakeNodeMap(const YAML::Node& root, std::string_view key, std::map<std::string, YAML::Node>& out) {
  YAML::Node map = Lookup(root, key);
  if (!Present(map)) return {};
  // Anything but a map is an error that names the key, a list of providers for instance.
  if (!map.IsMap()) return structure::detail::NotAMap(std::string(key), map);
  out.clear();
  for (const auto& kv : map) {
    std::string name;
    if (auto e = Document().DecodeValue(std::string(key), kv.first, name)) return e;
    // Cloned because the provider options in the Config keep these mappings after parsing. When a
    // name occurs twice, the later entry replaces the earlier one.
    out.insert_or_assign(std::move(name), YAML::Clone(kv.second));
  }
  return {};
}

Error TakeStrings(const structure::Decoder& d, const std::string& name, const YAML::Node& list,
                  std::vector<std::string>& out) {
  if (!Present(list)) return {};
  if (!list.IsSequence()) return structure::detail::NotAList(name);
  out.clear();
  out.reserve(list.size());
  for (const auto& item : list) {
    // Text is by far the common case; its element name is only needed for
    // a failure.
    if (item.IsScalar() && structure::detail::IsString(item)) {
      out.push_back(item.Scalar());
      continue;
    }
    std::string text;
    // Each item adds exactly one string, so out.size() is also the index of the current item and
    // gives the right name in an error.
    if (auto e = d.DecodeValue(structure::detail::ElementName(name, out.size()), item, text)) return e;
    out.push_back(std::move(text));
  }
  return {};
}

// Fills what RawConfig::Fields leaves out. The first failure returns with raw partly filled, which
// does no harm as DecodeRawConfig then discards it.
Error DecodeLists(const YAML::Node& root, bool json, RawConfig& raw) {
  if (auto e = TakeNodes(root, "proxies", raw.Proxy, false)) return e;
  if (auto e = TakeNodes(root, "proxy-groups", raw.ProxyGroup, false)) return e;
  // Listeners are the one node list that is cloned, since ParseListeners stores the mapping in the
  // Config. The other three are only read while parsing.
  if (auto e = TakeNodes(root, "listeners", raw.Listeners, true)) return e;
  if (auto e = TakeNodes(root, "tunnels", raw.Tunnels, false)) return e;
  if (auto e = TakeNodeMap(root, "proxy-providers", raw.ProxyProvider)) return e;
  if (auto e = TakeNodeMap(root, "rule-providers", raw.RuleProvider)) return e;

  // JSON documents carry the rule list under "rule". Bound once: assigning
  // to a node that holds one rewrites it and merges the whole document in.
  const YAML::Node rules = [&] {
    // When "rule" is missing or null in a JSON document, "rules" is tried as well, so both
    // spellings work there. A YAML document is read by "rules" alone.
    if (json)
      if (YAML::Node rule = Lookup(root, "rule"); Present(rule)) return rule;
    return Lookup(root, "rules");
  }();
  if (auto e = TakeStrings(Document(), "rules", rules, raw.Rule)) return e;

  YAML::Node subs = Lookup(root, "sub-rules");
  if (Present(subs)) {
    if (!subs.IsMap()) return structure::detail::NotAMap("sub-rules", subs);
    // Sub-rules from the document replace any that raw already had; they are not added to them.
    raw.SubRules.clear();
    for (const auto& kv : subs) {
      std::string name;
      if (auto e = Document().DecodeValue("sub-rules", kv.first, name)) return e;
      // New for each set. A name with a null value leaves it empty and is still stored, as a set
      // without rules.
      std::vector<std::string> lines;
      if (auto e = TakeStrings(Document(), structure::detail::EntryName("sub-rules", kv.first), kv.second, lines))
        return e;
      raw.SubRules.insert_or_assign(std::move(name), std::move(lines));
    }
  }
  return {};
}

bool LooksLikeJson(std::string_view doc) {
  // Looks at the first character that is not blank. YAML's flow style may also start with a brace
  // and then counts as JSON, which matters only for the "rule" key. An empty document gives false.
  auto first = doc.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && doc[first] == '{';
}

}  // namespace

RawConfig DefaultRawConfig() {
  RawConfig raw;
  // Set here because it is put together from the version constant. Starting from std::string makes
  // + join texts.
  raw.GlobalUA = std::string("corvane/") + kVersion;
  return raw;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view document) {
  // Declared outside the block because document is a view: once it points at the decrypted text,
  // that text has to live until the end of the function.
  std::string decrypted;
  if (document.substr(0, kAgeArmorHeader.size()) == kAgeArmorHeader) {
    auto plain = DecryptAge(document);
    if (!plain) return Errorf("decrypt config error: %w", plain.error());
    decrypted = std::move(*plain);
    document = decrypted;
  }
  // JSON takes this path too, as the YAML loader can read it. The JSON test below looks at the
  // document after any decryption, not at the armored text.
  auto root = LoadYaml(document);
  if (!root) return root.error();
  return DecodeRawConfig(*root, LooksLikeJson(document));
}

Result<RawConfig> DecodeRawConfig(const YAML::Node& root, bool json) {
  RawConfig raw = DefaultRawConfig();
  // An empty document is valid and stands for the defaults alone.
  if (!root.IsDefined() || root.IsNull()) return raw;
  // Decodes over the defaults, so an option the document omits keeps its value. The sections and
  // switches come first and the lists second; each pass leaves the other's keys alone.
  if (auto e = Document().Decode(root, raw)) return e;
  if (auto e = DecodeLists(root, json, raw)) return e;
  return raw;
}

// ---- The document as JSON --------------------------------------------------

namespace {

// All overloads are declared before any template body because the templates call each other. For a
// type such as a vector of strings, argument-dependent lookup searches only namespace std, so an
// overload declared further down would not be found. A new overload needs its declaration here.
json::value Encode(const YAML::Node& n);
json::value Encode(bool b);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
json::value Encode(T v);
json::value Encode(const std::string& s);
json::value Encode(const IpPrefix& p);
json::value Encode(TunnelMode m);
json::value Encode(log::Level l);
json::value Encode(TUNStack s);
json::value Encode(FindProcessMode m);
json::value Encode(DNSMode m);
json::value Encode(FilterMode m);
template <class T>
json::value Encode(const std::optional<T>& v);
template <class V>
json::value Encode(const std::vector<std::pair<std::string, V>>& map);
template <class T>
json::value Encode(const std::vector<T>& list);
template <class V>
json::value Encode(const std::map<std::string, V>& map);
template <structure::detail::Record R>
json::value Encode(const R& record);

// An undefined node has nothing to convert and becomes null.
json::value Encode(const YAML::Node& n) { return n.IsDefined() ? YamlToJson(n) : json::value(nullptr); }
// The integer template excludes bool, so switches come out as true or false and not as 1 or 0. A
// bare string literal would also land here, since pointer to bool beats the conversion to
// std::string, so pass a std::string.
json::value Encode(bool b) { return b; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
json::value Encode(T v) {
  // Widens to one of two 64-bit kinds by signedness, so a 16-bit port of 7890 becomes an unsigned
  // 64-bit value and no integer type loses range.
  if constexpr (std::is_signed_v<T>) return static_cast<std::int64_t>(v);
  else return static_cast<std::uint64_t>(v);
}
json::value Encode(const std::string& s) { return json::string(s); }
json::value Encode(const IpPrefix& p) { return json::string(p.String()); }
// Enumerations are written by name, the form in which EnumCodec reads them.
json::value Encode(TunnelMode m) { return json::string(ToString(m)); }
json::value Encode(log::Level l) { return json::string(log::LevelText(l)); }
json::value Encode(TUNStack s) { return json::string(ToString(s)); }
json::value Encode(FindProcessMode m) { return json::string(ToString(m)); }
json::value Encode(DNSMode m) { return json::string(ToString(m)); }
json::value Encode(FilterMode m) { return json::string(ToString(m)); }
template <class T>
json::value Encode(const std::optional<T>& v) {
  // An unset option shows as null, which keeps it apart from one set to zero or false.
  return v ? Encode(*v) : json::value(nullptr);
}
// Empty lists and maps are absent ones.
template <class V>
json::value Encode(const std::vector<std::pair<std::string, V>>& map) {
  // This overload is more specialized than the one for plain vectors and so is picked for a vector
  // of pairs, whose elements have no Encode of their own. Null is written in place of an empty
  // object, and the enclosing record still lists the key.
  if (map.empty()) return nullptr;
  json::object o;
  for (const auto& [k, v] : map) o[k] = Encode(v);
  return o;
}
template <class T>
json::value Encode(const std::vector<T>& list) {
  // Null and not an empty array, so a reader of the JSON has to accept null for any list.
  if (list.empty()) return nullptr;
  json::array a;
  a.reserve(list.size());
  for (const auto& v : list) a.push_back(Encode(v));
  return a;
}
template <class V>
json::value Encode(const std::map<std::string, V>& map) {
  // Entries follow the map's sorted key order, not the order of the document.
  if (map.empty()) return nullptr;
  json::object o;
  for (const auto& [k, v] : map) o[k] = Encode(v);
  return o;
}
template <structure::detail::Record R>
json::value Encode(const R& record) {
  // Walks the same field list the decoder uses, one put call per field. Nested records come back
  // to this overload through Encode, so the JSON takes the shape of the document.
  json::object o;
  std::apply(
      [&](const auto&... field) {
        auto put = [&](const auto& f) {
          // Either option bit is enough to leave the field out. "omitempty" is not looked at, so
          // empty texts and zeros are written as well.
          if (f.options & (structure::kRemain | structure::kSkip)) return;
          json::value v = Encode(record.*(f.member));
          if (f.options & structure::kSquash) {
            // A squashed field has no level of its own: its entries move up into the parent and
            // replace an equal key written before. The field has to encode to an object, so an
            // empty map, which encodes to null, does not fit here.
            for (auto& kv : v.as_object()) o[kv.key()] = std::move(kv.value());
          } else {
            o[f.key] = std::move(v);
          }
        };
        (put(field), ...);
      },
      structure::detail::kFieldsOf<R>);
  return o;
}

}  // namespace

json::object RawConfigJson(const RawConfig& raw) {
  // Covers the fields that RawConfig::Fields lists. The lists read by DecodeLists are missing from
  // it and are added one by one below, so a list added there needs a line here too.
  json::object o = Encode(raw).as_object();
  o["proxy-providers"] = Encode(raw.ProxyProvider);
  o["rule-providers"] = Encode(raw.RuleProvider);
  o["proxies"] = Encode(raw.Proxy);
  o["proxy-groups"] = Encode(raw.ProxyGroup);
  // Written under "rule" even when the document had "rules". DecodeRawConfig looks for that key
  // first in JSON, so the output can be read back with its rules in place.
  o["rule"] = Encode(raw.Rule);
  o["sub-rules"] = Encode(raw.SubRules);
  // Nodes are converted as they stand in the document, including keys the listener parser may not
  // know.
  o["listeners"] = Encode(raw.Listeners);
  o["tunnels"] = Encode(raw.Tunnels);
  return o;
}

}  // namespace vornik::config
