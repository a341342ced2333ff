// The profile document (YAML or JSON) and its parsing into the typed Config
// that the executor applies to the running kernel.
//
// Parse = UnmarshalRawConfig (document over the defaults) + ParseRawConfig
// (the fixed pipeline: proxies, groups, providers, listeners, rule
// providers, sub-rules, rules, hosts, DNS, TUN, users, tunnels, sniffer).
// The first failure stops the pipeline and is returned; nothing of a failed
// parse reaches the running kernel.
//
// Sections whose interpreting component is not built yet are kept as typed
// records (their defaults filled in) or as the document's own mappings, so
// that nothing of the profile is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "common/error.h"
#include "common/json.h"
#include "common/net/addr.h"
#include "component/trie/trie.h"
#include "constant/adapters.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "constant/provider.h"
#include "constant/rule.h"
#include "log/log.h"
#include "rules/provider/provider.h"
#include "rules/rules.h"

namespace vornik {
class InboundListener;
class ProxyLookup;
}  // namespace vornik
namespace vornik::dns {
struct Config;
}  // namespace vornik::dns

namespace vornik::config {

using vornik::ParseTunnelMode;
using vornik::TunnelMode;

// A mapping whose document order matters (DNS policies).
template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

// ---- Sections of the document ----------------------------------------------

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  static constexpr auto Fields();
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::optional<std::vector<std::string>> Domain;  // absent unless written
  std::vector<std::string> GeoSite;
  static constexpr auto Fields();
};

// "dns": converted by the resolver component when it exists.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 100;  // milliseconds
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer{"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  std::int64_t ListenRoutingMark = 0;
  DNSMode EnhancedMode = DNSMode::Mapping;  // "redir-host"
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  FilterMode FakeIPFilterMode = FilterMode::BlackList;
  std::int64_t FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  // Values are one server text or a list of them.
  OrderedMap<YAML::Node> NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  OrderedMap<YAML::Node> ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  static constexpr auto Fields();
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  std::int64_t Port = 123;
  std::int64_t Interval = 30;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
  static constexpr auto Fields();
};

// "tun", and also the general record's TUN settings (with Inet4Address
// filled in by the parser).
struct RawTun {
  bool Enable = false;
  std::string Device;
  TUNStack Stack = TUNStack::Mips;
  std::string DNSMode;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  std::vector<std::string> Inet4Address;  // never read from "tun"; derived
  std::vector<std::string> Inet6Address{"fdfe:dcba:9876::1/126"};
  bool StrictRoute = false;
  std::vector<std::string> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<std::string> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<std::uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<std::uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<std::int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  std::vector<std::string> LoopbackAddress;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  std::int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::string CongestionController;
  std::int64_t FileDescriptor = 0;
  std::uint32_t IPRoute2TableIndex = 0;
  std::uint32_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  std::uint32_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  // Legacy route keys; the TUN component merges them into the lists above.
  std::vector<std::string> Inet4RouteAddress;
  std::vector<std::string> Inet6RouteAddress;
  std::vector<std::string> Inet4RouteExcludeAddress;
  std::vector<std::string> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  std::int64_t ProcessorsPerChannel = 1;
  static constexpr auto Fields();
  friend bool operator==(const RawTun&, const RawTun&) = default;
};
using TunSettings = RawTun;

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::int64_t MaxIdleTime = 15000;            // milliseconds
  std::int64_t AuthenticationTimeout = 1000;   // milliseconds
  std::vector<std::string> ALPN{"h3"};
  std::int64_t MaxUdpRelayPacketSize = 1500;
  YAML::Node Extra;  // every other key, for the TUIC server to read
  static constexpr auto Fields();
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  static constexpr auto Fields();
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;  // "dialer-ip4p-convert"
  static constexpr auto Fields();
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  static constexpr auto Fields();
};

struct GeoXUrl {
  std::string GeoIp = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat";
  std::string Mmdb = "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-Country.mmdb";
  std::string ASN = "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-ASN.mmdb";
  std::string GeoSite = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";
  static constexpr auto Fields();
  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

struct RawSniffPorts {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;
  static constexpr auto Fields();
};

// "sniffer": converted by the sniffer component when it exists.
struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;  // "port-whitelist"
  bool ForceDnsMapping = true;
  bool ParsePureIP = true;
  std::map<std::string, RawSniffPorts> Sniff;
  static constexpr auto Fields();
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;  // "custom-certifactes"
  static constexpr auto Fields();
};

struct RawTollanForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  static constexpr auto Fields();
};

// ---- The document ----------------------------------------------------------

struct RawConfig {
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::vector<IpPrefix> SkipAuthPrefixes;
  std::vector<IpPrefix> LanAllowedIPs{*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")};
  std::vector<IpPrefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::Level LogLevel = log::Level::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  // No dashboard is fetched unless the profile names an archive.
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;  // "interface-name"
  std::int64_t RoutingMark = 0;
  std::vector<YAML::Node> Tunnels;  // mappings or "network,address,target[,proxy]" texts
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 24;  // hours
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  vornik::FindProcessMode FindProcessMode = vornik::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;  // DefaultRawConfig fills "corvane/" + the kernel version
  bool ETagSupport = true;
  std::int64_t KeepAliveIdle = 0;      // seconds
  std::int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;

  std::map<std::string, YAML::Node> ProxyProvider;  // "proxy-providers"
  std::map<std::string, YAML::Node> RuleProvider;   // "rule-providers"
  std::vector<YAML::Node> Proxy;                    // "proxies"
  std::vector<YAML::Node> ProxyGroup;               // "proxy-groups"
  std::vector<std::string> Rule;                    // "rules" ("rule" in JSON)
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<YAML::Node> Listeners;
  OrderedMap<YAML::Node> Hosts;  // domain -> string or list of strings

  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  config::GeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawTollanForAndroid TollanForAndroid;
  static constexpr auto Fields();
};

// ---- The typed result ------------------------------------------------------

// Top-level switches and inbound settings; its JSON form is the "general"
// view of the executor.
struct General {
  // Inbound.
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  TunSettings Tun;
  RawTuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<IpPrefix> SkipAuthPrefixes;
  std::vector<IpPrefix> LanAllowedIPs;
  std::vector<IpPrefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  // Kernel switches.
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::Level LogLevel = log::Level::Info;
  bool IPv6 = true;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  vornik::FindProcessMode FindProcessMode = vornik::FindProcessMode::Strict;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = true;
  std::int64_t KeepAliveIdle = 0;
  std::int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = true;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalUI;  // resolved against the home directory
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  std::vector<std::string> Fingerprints;
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  std::int64_t Port = 123;
  std::int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

// One value of the hosts table: addresses, or an alias to follow.
struct HostValue {
  bool IsDomain = false;
  std::vector<IpAddr> IPs;
  std::string Domain;
};
using HostsTrie = DomainTrie<HostValue>;

struct User {
  std::string Username;
  std::string Password;
};

// A fixed port forward: connections to Address go to Target through Proxy
// (empty: the rules decide).
struct TunnelEntry {
  std::vector<std::string> Network;  // "tcp", "udp"
  std::string Address;
  std::string Target;
  std::string Proxy;
};

// A provider entry kept as decoded until its component exists: the name and
// the document's option mapping.
struct ProviderOptions {
  std::string Name;
  std::string Type;  // "file", "http", "inline"
  YAML::Node Options;
};

// A named inbound listener: the parsed listener (not yet listening) and its
// option mapping.
struct ListenerEntry {
  std::string Name;
  std::string Type;
  YAML::Node Options;
  std::shared_ptr<InboundListener> Listener;  // null in builds without listener/
};

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  RawDNS DNS;                          // as written
  std::shared_ptr<const dns::Config> DNSConfig;  // converted; null without a DNS parser
  std::shared_ptr<HostsTrie> Hosts;    // compacted; "localhost" included
  config::Profile Profile;
  std::vector<RulePtr> Rules;          // each a RuleWrapper
  // Shared because SUB-RULE rules keep a weak reference to it.
  std::shared_ptr<SubRuleSets> SubRules;
  std::vector<User> Users;
  std::map<std::string, ProxyPtr> Proxies;
  std::map<std::string, ListenerEntry> Listeners;
  // "default", the groups' own ones and the document's "proxy-providers".
  std::map<std::string, ProxyProviderPtr> Providers;
  std::map<std::string, ProviderOptions> ProxyProviderOptions;  // as written
  std::map<std::string, ProviderOptions> RuleProviders;         // as written
  ruleprovider::RuleProviders RuleProviderSets;                 // built
  std::vector<TunnelEntry> Tunnels;
  RawSniffer Sniffer;                  // converted by the sniffer component
  config::TLS TLS;
};

// ---- Interfaces ------------------------------------------------------------

RawConfig DefaultRawConfig();
Result<RawConfig> UnmarshalRawConfig(std::string_view document);
// The same over a document already read (json: the rule list may come as
// "rule", as JSON documents carry it).
Result<RawConfig> DecodeRawConfig(const YAML::Node& document, bool json);
// The decoded document as JSON: every key with its value or default, the
// rule list under "rule".
json::object RawConfigJson(const RawConfig& raw);
Result<std::unique_ptr<Config>> ParseRawConfig(const RawConfig& raw);
Result<std::unique_ptr<Config>> Parse(std::string_view document);

// Reads a profile file: "configuration file %s is empty" for an empty one,
// the system's not-exist failure for a missing one.
Result<std::string> ReadConfigFile(const std::string& path);

// The running kernel's general settings as parsing borrows them: the
// executor installs its GetGeneral and its quiet updateGeneral. Parsing takes
// a snapshot, applies the new record, and applies the snapshot again when it
// ends, so the pipeline sees the new geo-data, download and dialer settings
// while the running kernel keeps its own.
class GeneralSettings {
 public:
  virtual ~GeneralSettings() = default;
  virtual General Snapshot() const = 0;
  virtual void Apply(const General& general) = 0;
};
// nullptr restores the built-in one, which covers the dialer switches and
// unified delay and keeps the rest (mode, geo data, downloads) in itself.
void SetGeneralSettings(std::shared_ptr<GeneralSettings> settings);
std::shared_ptr<GeneralSettings> CurrentGeneralSettings();

// Where adapters look up their `dialer-proxy` at dial time: the tunnel
// installs itself once it exists. nullptr until then.
void SetProxyLookup(std::shared_ptr<const ProxyLookup> lookup);

// Converts and checks the "dns" section (given the top-level "ipv6" and the
// rule provider names); the DNS component installs it.
using DNSParser = std::function<Result<std::shared_ptr<const dns::Config>>(
    const RawDNS& dns, bool ipv6, const std::vector<std::string>& rule_providers)>;
void SetDNSParser(DNSParser parser);

// The pipeline steps, exposed for the executor and tests.
Result<std::shared_ptr<HostsTrie>> ParseHosts(const RawConfig& raw);
// The rules of one section ("rules" or "sub-rules[name]").
Result<std::vector<RulePtr>> ParseRuleList(std::string_view section, const std::vector<std::string>& lines,
                                           const std::map<std::string, ProxyPtr>& proxies,
                                           const std::map<std::string, ProviderOptions>& rule_providers,
                                           const std::shared_ptr<const SubRuleSets>& sub_rules, bool wrap);
Error VerifySubRules(const SubRuleSets& sets);
// Group mappings ordered so that each comes after every group it lists.
Result<std::vector<YAML::Node>> ProxyGroupsDagSort(const std::vector<YAML::Node>& groups);
Error VerifyDialerProxies(const std::map<std::string, ProxyPtr>& proxies);
// Whether this host has a global unicast IPv6 address (SKIP_SYSTEM_IPV6_CHECK
// and unreadable interfaces count as yes).
bool SystemHasIPv6();

}  // namespace vornik::config
