// The parse pipeline, in its fixed order.
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "common/structure/structure.h"
#include "config/pipeline.h"
#include "config/sniffer_check.h"
#include "constant/path.h"

#include "listener/listener.h"
#include "rules/provider/provider.h"

namespace vornik::config {
namespace {

// Guards g_lookup alone. ParseRawConfig holds it just long enough to copy the pointer, and that
// copy keeps the old lookup alive for a parse that is still running when SetProxyLookup installs
// another.
std::mutex g_lookup_mu;
std::shared_ptr<const ProxyLookup> g_lookup;

// Copies option by option, so a new general option stays at its default until it gets a line here.
// Tun and TuicServer are left out: ParseRawConfig sets them later, after this General has already
// been applied to the running settings.
General NewGeneral(const RawConfig& raw) {
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.Authentication = raw.Authentication;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = raw.GeoXUrl;
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.Sniffing = raw.Sniffer.Enable;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

// A relative name that stays inside the folder it is joined to.
bool IsLocalName(std::string_view name) {
  // A name that starts with a separator is rooted and would not extend the folder. The empty test
  // comes first because front() on an empty view is undefined.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive letter
  // depth is how far below the starting folder the name has got. "a/../b" goes 1, 0, 1 and passes;
  // "a/../../b" goes 1, 0, -1 and is refused at the second "..".
  int depth = 0;
  std::size_t start = 0;
  // The test is <= because a name ending in a separator has one last, empty part at start == size.
  // After the final part start becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Error ParseController(const RawConfig& raw, Controller& c) {
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalControllerRoutingMark = raw.ExternalControllerRoutingMark;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors = {raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork};
  if (!raw.ExternalUI.empty()) {
    // The check is made on the resolved path, which is also the one kept. An empty option skips
    // both steps and leaves c.ExternalUI as it was.
    c.ExternalUI = path::Resolve(raw.ExternalUI);
    if (!path::IsSafePath(c.ExternalUI)) return path::ErrNotSafePath(c.ExternalUI);
  }
  // An empty name means none was given and is accepted here, though IsLocalName alone would refuse
  // it.
  if (!raw.ExternalUIName.empty() && !IsLocalName(raw.ExternalUIName))
    return Errorf("external UI name is not local: %s", raw.ExternalUIName);
  c.ExternalUIName = raw.ExternalUIName;
  return {};
}

// The aggregates are filled by position, so the order inside each pair of braces has to follow the
// member order of the target struct. Swapping two values of the same type would still compile.
void CopySections(const RawConfig& raw, Config& cfg) {
  const auto& x = raw.Experimental;
  cfg.Experimental = {x.Fingerprints, x.QUICGoDisableGSO, x.QUICGoDisableECN, x.IP4PEnable};
  const auto& t = raw.IPTables;
  cfg.IPTables = {t.Enable, t.InboundInterface, t.Bypass, t.DnsRedirect};
  const auto& n = raw.NTP;
  cfg.NTP = {n.Enable, n.Server, n.Port, n.Interval, n.DialerProxy, n.WriteToSystem};
  cfg.Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  const auto& s = raw.TLS;
  cfg.TLS = {s.Certificate, s.PrivateKey, s.ClientAuthType, s.ClientAuthCert, s.EchKey, s.CustomTrustCert};
}

// Gives an empty string for a node that is no map, for a missing key and for a value that is not
// text. Because mapping is const, asking for a missing key does not add it.
std::string StringKey(const YAML::Node& mapping, const char* key) {
  if (!mapping.IsMap()) return {};
  YAML::Node v = mapping[key];
  return v && v.IsScalar() && structure::detail::IsString(v) ? v.Scalar() : std::string();
}

Error ParseListeners(const RawConfig& raw, Config& cfg) {
  for (std::size_t i = 0; i < raw.Listeners.size(); ++i) {
    const YAML::Node& mapping = raw.Listeners[i];
    ListenerEntry entry;
    auto listener = vornik::ParseListener(mapping);
    if (!listener) return Errorf("listener %d: %w", i, listener.error());
    entry.Name = (*listener)->Name();
    entry.Listener = std::move(*listener);
    entry.Type = StringKey(mapping, "type");
    // The mapping is kept with the listener. DecodeLists cloned the listener nodes, so holding one
    // does not keep the whole document in memory.
    entry.Options = mapping;
    if (cfg.Listeners.count(entry.Name)) return Errorf("listener %s is the duplicate name", entry.Name);
    // The key is copied from entry.Name before the entry is moved, since a map pair constructs its
    // first member ahead of its second.
    cfg.Listeners.emplace(entry.Name, std::move(entry));
  }
  return {};
}

// Classical rule sets hold rules without targets.
Result<RulePtr> ParseClassicalEntry(std::string_view type, std::string_view payload,
                                    std::span<const std::string> params) {
  return ParseRule(type, payload, "", params);
}

Error ParseRuleProviders(const RawConfig& raw, Config& cfg) {
  for (const auto& [name, mapping] : raw.RuleProvider) {
    auto provider = ruleprovider::ParseRuleProvider(name, mapping, ParseClassicalEntry);
    if (!provider) return provider.error();
    // Two maps are filled under one name: the options as written, which the rule parsers and the
    // DNS step consult, and the built provider itself.
    cfg.RuleProviders[name] = ProviderOptions{name, StringKey(mapping, "type"), mapping};
    cfg.RuleProviderSets[name] = std::move(provider).value();
  }
  return {};
}

Error ParseSubRules(const RawConfig& raw, Config& cfg) {
  cfg.SubRules = std::make_shared<SubRuleSets>();
  // Every name is entered with an empty set first. While one sub-rule is being parsed, the names
  // of all the others can then be found already, including those that come later in the map.
  for (const auto& [name, _] : raw.SubRules) (*cfg.SubRules)[name];
  for (const auto& [name, lines] : raw.SubRules) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    auto rules = ParseRuleList(Sprintf("sub-rules[%s]", name), lines, cfg.Proxies, cfg.RuleProviders,
                               cfg.SubRules, false);
    if (!rules) return rules.error();
    (*cfg.SubRules)[name] = std::move(*rules);
  }
  // Runs after the loop because a set is still empty until its own turn, so an earlier check would
  // judge incomplete rules.
  return VerifySubRules(*cfg.SubRules);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsHostPort(std::string_view text) {
  std::string_view host, port;
  return SplitHostPort(text, host, port) && !port.empty();
}

// One "tunnels" entry: a mapping, or "network,address,target[,proxy]".
Result<TunnelEntry> ParseTunnel(const YAML::Node& node) {
  TunnelEntry t;
  if (node.IsMap()) {
    struct Option {
      std::vector<std::string> Network;
      std::string Address, Target, Proxy;
      static constexpr auto Fields() {
        using structure::Field;
        return std::tuple{Field("network", &Option::Network), Field("address", &Option::Address),
                          Field("target", &Option::Target), Field("proxy,omitempty", &Option::Proxy)};
      }
    } o;
    if (auto e = structure::Decoder{}.Decode(node, o)) return e;
    t = {o.Network, o.Address, o.Target, o.Proxy};
  } else {
    // A node that is neither map nor scalar leaves the text empty. That splits into one empty item
    // and ends in the count error below.
    std::string text = node.IsScalar() ? node.Scalar() : std::string();
    std::vector<std::string_view> items;
    std::string_view rest = text;
    // Cuts at each comma and trims the piece, so "tcp/udp, :7000, dns:53" gives three items. The
    // last one has no comma after it and is added once the loop is over.
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
      items.push_back(Trim(rest.substr(0, comma)));
    items.push_back(Trim(rest));
    if (items.size() != 3 && items.size() != 4) return Errorf("invalid tunnel config %s", text);
    std::string_view network = items[0];
    // "tcp/udp" yields tcp, then udp, and breaks for want of another slash. "tcp/" has nothing
    // left after the cut and yields just tcp, while an empty field yields nothing and is caught by
    // the empty test below.
    for (std::size_t slash; !network.empty(); network.remove_prefix(std::min(slash + 1, network.size()))) {
      slash = network.find('/');
      t.Network.emplace_back(network.substr(0, slash));
      if (slash == std::string_view::npos) break;
    }
    t.Address = items[1];
    t.Target = items[2];
    if (items.size() == 4) t.Proxy = items[3];
  }
  // Both forms of the entry meet here, so these checks apply to mappings and to comma-separated
  // text alike.
  for (const auto& n : t.Network)
    if (n != "tcp" && n != "udp") return Errorf("invalid tunnel network %s", n);
  if (t.Network.empty()) return Error::New("invalid tunnel network");
  if (!IsHostPort(t.Address)) return Errorf("invalid tunnel address %s", t.Address);
  if (!IsHostPort(t.Target)) return Errorf("invalid tunnel target %s", t.Target);
  return t;
}

std::vector<User> ParseUsers(const std::vector<std::string>& entries) {
  std::vector<User> users;
  for (const auto& entry : entries) {
    // Splits at the first colon, so "bob:a:b" is user "bob" with password "a:b". An entry without
    // a colon is skipped without an error.
    auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
  }
  return users;
}

// The TUN device's IPv4 address: the fake-IP range's address with /30.
std::string TunInet4(const RawDNS& dns) {
  std::string_view range = dns.FakeIPRange;
  // Only the address is reused; a length such as /16 in the range gives way to /30. The range has
  // to parse as a prefix and be IPv4, otherwise the fixed address below is used.
  auto addr = IpAddr::Parse(range.substr(0, range.find('/')));
  if (IpPrefix::Parse(range) && addr && addr->Is4()) return addr->String() + "/30";
  return "198.18.0.1/30";
}

// Puts the running general settings back when parsing ends, however it ends.
class BorrowedGeneral {
 public:
  BorrowedGeneral(std::shared_ptr<GeneralSettings> settings, const General& next)
      : settings_(std::move(settings)), saved_(settings_->Snapshot()) {
    settings_->Apply(next);
  }
  ~BorrowedGeneral() { settings_->Apply(saved_); }
  BorrowedGeneral(const BorrowedGeneral&) = delete;
  BorrowedGeneral& operator=(const BorrowedGeneral&) = delete;
  const GeneralSettings& settings() const { return *settings_; }

 private:
  // Has to stay declared before saved_. Members are initialized in declaration order, and saved_
  // takes its snapshot through settings_, as the constructor's parameter has been moved from by
  // then.
  std::shared_ptr<GeneralSettings> settings_;
  General saved_;
};

// Parses borrow process-wide settings, so they take turns.
std::mutex g_parse_mu;

}  // namespace

namespace {
// Guards both hooks below. A hook may be left empty, in which case ParseRawConfig skips its step.
std::mutex g_dns_mu;
DNSParser g_dns_parser;
SnifferCheck g_sniffer_check;
}  // namespace

void SetSnifferCheck(SnifferCheck check) {
  std::lock_guard lock(g_dns_mu);
  g_sniffer_check = std::move(check);
}

void SetDNSParser(DNSParser parser) {
  std::lock_guard lock(g_dns_mu);
  g_dns_parser = std::move(parser);
}

void SetProxyLookup(std::shared_ptr<const ProxyLookup> lookup) {
  std::lock_guard lock(g_lookup_mu);
  g_lookup = std::move(lookup);
}

// Each step reads what earlier ones left in cfg: rules look up proxies, rule providers and
// sub-rules, and tunnels look up proxies. The first error returns at once and drops the half-built
// Config, so a caller gets a complete one or none.
Result<std::unique_ptr<Config>> ParseRawConfig(const RawConfig& raw) {
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  auto cfg = std::make_unique<Config>();

  cfg->General = NewGeneral(raw);
  if (!raw.GlobalClientFingerprint.empty())
    log::Errorln("The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the proxy instead");

  // Taken before borrowed is constructed, hence released after its destructor has put the settings
  // back. The other way round, a second parse could snapshot the borrowed values and later restore
  // those.
  std::lock_guard parse_lock(g_parse_mu);
  BorrowedGeneral borrowed(CurrentGeneralSettings(), cfg->General);

  if (auto e = ParseController(raw, cfg->Controller)) return e;
  CopySections(raw, *cfg);

  ParseContext ctx;
  {
    std::lock_guard lock(g_lookup_mu);
    ctx.tunnel = g_lookup;
  }
  if (auto e = ParseProxies(raw, ctx, *cfg)) return e;
  if (auto e = ParseListeners(raw, *cfg)) return e;

  // Read back from the settings object rather than from raw, so the log shows what is in effect
  // during this parse.
  const General in_effect = borrowed.settings().Snapshot();
  log::Infoln("Geodata Loader mode: %s", in_effect.GeodataLoader);
  log::Infoln("Geosite Matcher implementation: %s", in_effect.GeositeMatcher);

  if (auto e = ParseRuleProviders(raw, *cfg)) return e;
  if (auto e = ParseSubRules(raw, *cfg)) return e;
  auto rules = ParseRuleList("rules", raw.Rule, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, true);
  if (!rules) return rules.error();
  cfg->Rules = std::move(*rules);

  auto hosts = ParseHosts(raw);
  if (!hosts) return hosts.error();
  cfg->Hosts = std::move(*hosts);

  cfg->DNS = raw.DNS;
  cfg->General.Tun = raw.Tun;
  // Changes the copies in cfg, not raw, and does so before dns_parser runs, so that the parser is
  // handed no IPv6 fake range when IPv6 is switched off or the system lacks it.
  if (!raw.IPv6 || !SystemHasIPv6()) {
    cfg->DNS.FakeIPRange6.clear();
    cfg->General.Tun.Inet6Address.clear();
  }
  cfg->General.Tun.Inet4Address = {TunInet4(cfg->DNS)};
  DNSParser dns_parser;
  {
    std::lock_guard lock(g_dns_mu);
    // Copied under the lock and called without it. A slow hook then does not block the setters,
    // and one that calls a setter does not deadlock on g_dns_mu. The sniffer check below is
    // handled the same way.
    dns_parser = g_dns_parser;
  }
  if (dns_parser) {
    std::vector<std::string> providers;
    for (const auto& [name, option] : cfg->RuleProviders) providers.push_back(name);
    auto dns = dns_parser(cfg->DNS, raw.IPv6, providers);
    if (!dns) return dns.error();
    cfg->DNSConfig = std::move(*dns);
  }
  cfg->General.TuicServer = raw.TuicServer;
  cfg->Users = ParseUsers(raw.Authentication);

  for (const auto& node : raw.Tunnels) {
    auto tunnel = ParseTunnel(node);
    if (!tunnel) return tunnel.error();
    // Proxies holds built-ins and groups by now as well, so a tunnel may name "DIRECT" or a group.
    // An empty name means the entry chose no proxy.
    if (!tunnel->Proxy.empty() && !cfg->Proxies.count(tunnel->Proxy))
      return Errorf("tunnel proxy %s not found", tunnel->Proxy);
    cfg->Tunnels.push_back(std::move(*tunnel));
  }
  SnifferCheck sniffer_check;
  {
    std::lock_guard lock(g_dns_mu);
    sniffer_check = g_sniffer_check;
  }
  if (sniffer_check) {
    if (auto err = sniffer_check(raw.Sniffer)) return err;
  }
  cfg->Sniffer = raw.Sniffer;

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<std::int64_t>(elapsed.count()));
  return cfg;
}

Result<std::unique_ptr<Config>> Parse(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return raw.error();
  return ParseRawConfig(*raw);
}

Result<std::string> ReadConfigFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Saved before anything else runs, as formatting the message could overwrite errno.
    int err = errno;
    return Error::FromCode(std::error_code(err, std::system_category()), Sprintf("open %s", file));
  }
  std::ostringstream data;
  data << in.rdbuf();
  // Only a file of zero length, or one that yields no bytes, fails here. A file of blanks passes
  // and is left to the YAML step.
  if (data.str().empty()) return Errorf("configuration file %s is empty", file);
  return data.str();
}

}  // namespace vornik::config
