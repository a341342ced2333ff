/*
 * Moves the running kernel from one parsed profile to the next and reports its current settings.
 * ApplyConfig takes the apply lock, suspends the tunnel, replaces the subsystems' settings in
 * order, then opens the tunnel in two stages: Inner while providers load, Running afterwards. Many
 * switches live in the subsystems themselves; State keeps the last applied record, and GetGeneral
 * lays the live values over it. Profile parsing needs the hooks that Install sets, so
 * ParseWithPath calls it before reading anything.
 */
#include "hub/executor/executor.h"


#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/outboundgroup.h"
#include "common/async_mutex.h"
#include "common/json.h"
#include "common/memory.h"
#include "common/runtime.h"
#include "config/sniffer_check.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/cachefile/cachefile.h"
#include "component/resolver/resolver.h"
#include "component/resource/resource.h"
#include "component/resource/vehicle.h"
#include "component/sniffer/sniffer.h"
#include "component/updater/updater.h"
#include "dns/resolver.h"
#include "dns/service.h"
#include "listener/listener.h"
#include "listener/tun/tun.h"
#include "log/log.h"
#include "ntp/ntp.h"
#include "tunnel/tunnel.h"

namespace vornik::executor {

namespace asio = boost::asio;

namespace {

// General settings with no other owner in the running kernel.
struct Stored {
  // Guards both fields below.
  std::mutex mu;
  config::General general;  // as last applied; the running switches are read live
  // Kept apart from general because SetIPv6 flips it without a new profile; GetGeneral takes its
  // ipv6 value from here, not from the record.
  bool ipv6_disabled = false;
};

// Allocated once and never freed, so threads still running while the process exits can go on using
// it.
Stored& State() {
  static Stored* s = new Stored();
  return *s;
}

// Held across the apply's waits, which resume on any I/O thread, so it can't
// be a thread-owned mutex.
AsyncMutex& ApplyLock() {
  static AsyncMutex* m = new AsyncMutex(Runtime::Get().Executor());
  return *m;
}

// The profile's hosts as the routing core reads them.
class TrieHosts final : public resolver::Hosts {
 public:
  // Shares ownership of the trie, so lookups stay valid after the configuration it came from is
  // gone.
  explicit TrieHosts(std::shared_ptr<config::HostsTrie> trie) : trie_(std::move(trie)) {}
  std::optional<resolver::HostValue> Search(std::string_view host) const override {
    const auto* node = trie_->Search(host);
    // A node that isn't Inited counts as no entry, so the lookup falls through as if the host
    // weren't listed.
    if (!node || !node->Inited()) return std::nullopt;
    const config::HostValue& v = node->Data();
    resolver::HostValue out;
    // An entry gives either a domain or addresses; only the matching member of the result is
    // filled.
    if (v.IsDomain) {
      out.domain = v.Domain;
    } else {
      out.ips = v.IPs;
    }
    return out;
  }

 private:
  std::shared_ptr<config::HostsTrie> trie_;
};

// While a profile parses it sees its own general settings; the running
// kernel gets its own back afterwards.
class ExecutorSettings final : public config::GeneralSettings {
 public:
  config::General Snapshot() const override { return GetGeneral(); }
  // Quiet, since these switches go back and forth around a parse and aren't a new configuration.
  void Apply(const config::General& general) override { UpdateGeneral(general, false); }
};

// A failed provider is logged and otherwise passed over, so one bad source doesn't stop the apply.
// The pointer is taken by value to keep the provider alive while the coroutine waits.
asio::awaitable<void> InitProvider(std::shared_ptr<Provider> p) {
  if (p->VehicleType() == VehicleType::Compatible) {
    log::Infoln("Start initial compatible provider %s", p->Name());
  } else {
    log::Infoln("Start initial provider %s", p->Name());
  }
  if (auto err = co_await p->Initial()) {
    if (p->Type() == ProviderType::Rule) {
      log::Errorln("initial rule provider %s error: %v", p->Name(), err);
    } else {
      log::Errorln("initial proxy provider %s error: %v", p->Name(), err);
    }
  }
}

// Every provider on its own task, all awaited together.
template <class Map>
asio::awaitable<void> InitProviders(const Map& providers) {
  auto ex = co_await asio::this_coro::executor;
  // With no tasks nobody would ever open the gate below, and the wait would never end.
  if (providers.empty()) co_return;
  auto left = std::make_shared<std::atomic<std::size_t>>(providers.size());
  // Shared: the last task may still be inside Unlock when this coroutine
  // resumes on another thread and returns.
  auto done = std::make_shared<AsyncMutex>(ex);
  // The mutex serves as a gate: it is taken here, the last task to finish releases it, and the
  // Lock further down waits for that.
  done->TryLock();
  for (const auto& [name, p] : providers) {
    // This handler also runs when a task ends with an exception, so the count still reaches zero.
    asio::co_spawn(ex, InitProvider(p), [left, done](std::exception_ptr) {
      // fetch_sub returns the value before the subtraction: with three tasks they see 3, 2 and 1,
      // and the one that sees 1 is the last.
      if (left->fetch_sub(1) == 1) done->Unlock();
    });
  }
  co_await done->Lock();
  done->Unlock();
}

// Stored members go in unchecked: a member that is gone now may come back
// with a provider's next update.
void RestoreSelections() {
  auto selected = cachefile::SelectedMap();
  // Nothing stored means no group needs a look.
  if (selected.empty()) return;
  for (const auto& [name, proxy] : tunnel::Default().GetProxies()) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    // Proxies that offer no selection give null here and are skipped, even if the cache has an
    // entry under their name.
    if (auto* s = outboundgroup::AsSelectAble(proxy)) s->ForceSet(it->second);
  }
}

}  // namespace

// The deleter does nothing, so dropping the last shared pointer never destroys the tunnel.
std::shared_ptr<Tunnel> KernelTunnel() {
  // The process's tunnel lives for the process; listeners only share it.
  static std::shared_ptr<Tunnel> t(&tunnel::Default(), [](Tunnel*) {});
  return t;
}

Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path) {
  Install();
  auto text = config::ReadConfigFile(path);
  if (!text) return text.error();
  return config::Parse(*text);
}

// Pushes each switch to the component that owns it, then records the whole set for GetGeneral. Log
// level, ports, LAN rules and TUN aren't pushed from here: ApplyConfig and UpdateListeners do
// that.
void UpdateGeneral(const config::General& g, bool with_log) {
  auto& t = tunnel::Default();
  t.SetMode(g.Mode);
  t.SetFindProcessMode(g.FindProcessMode);
  dialer::SetTcpConcurrent(g.TCPConcurrent);
  if (with_log && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  vornik::SetInboundTfo(g.InboundTfo);
  vornik::SetInboundMPTCP(g.InboundMPTCP);
  dialer::SetKeepAlive({std::chrono::seconds(g.KeepAliveIdle), std::chrono::seconds(g.KeepAliveInterval),
                        g.DisableKeepAlive});
  adapter::SetUnifiedDelay(g.UnifiedDelay);
  dialer::SetDefaultInterface(g.Interface);
  dialer::SetDefaultRoutingMark(static_cast<int>(g.RoutingMark));
  if (with_log && g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
  // Must run before CurrentSettings is read below, which is expected to return the names just set
  // in their normalised form.
  geodata::SetSettings({g.GeodataMode, g.GeodataLoader, g.GeositeMatcher, g.GeoXUrl.GeoIp, g.GeoXUrl.Mmdb,
                        g.GeoXUrl.ASN, g.GeoXUrl.GeoSite});
  resource::SetUserAgent(g.GlobalUA);
  resource::SetETagSupport(g.ETagSupport);
  // Held across both the flag and the DNS switch, so a SetIPv6 call at the same moment can't leave
  // the two disagreeing.
  std::lock_guard lock(State().mu);
  State().ipv6_disabled = !g.IPv6;
  dns::SetIPv6Disabled(!g.IPv6);
  State().general = g;
  // As the geo-data component reads them ("memc", "hybrid" normalised).
  auto geo = geodata::CurrentSettings();
  State().general.GeodataLoader = geo.loader;
  State().general.GeositeMatcher = geo.matcher;
}

void SetIPv6(bool on) {
  std::lock_guard lock(State().mu);
  State().ipv6_disabled = !on;
  dns::SetIPv6Disabled(!on);
}

// Starts from the last applied record and overwrites what can be read live. The lock covers only
// the record, and the live values are read one after another, so a concurrent apply may show up in
// part. Fields not overwritten here, such as the geo-data URLs, the user agent and the TUIC
// server, are as last applied.
config::General GetGeneral() {
  config::General g;
  {
    std::lock_guard lock(State().mu);
    g = State().general;
    g.IPv6 = !State().ipv6_disabled;
  }
  auto ports = vornik::GetPorts();
  g.Port = ports.port;
  g.SocksPort = ports.socks_port;
  g.RedirPort = ports.redir_port;
  g.TProxyPort = ports.tproxy_port;
  g.MixedPort = ports.mixed_port;
  g.ShadowSocksConfig = ports.ss_config;
  g.VmessConfig = ports.vmess_config;
  // Without TUN settings from the listener side, those of the last applied record stay.
  if (auto tun = vornik::LastTunSettings()) g.Tun = *tun;
  // Cleared first, so that users from the record don't show once the authenticator has been
  // removed.
  g.Authentication.clear();
  if (auto auth = vornik::DefaultAuthStore()->Authenticator()) g.Authentication = auth->Users();
  auto lan = vornik::CurrentLanSettings();
  g.AllowLan = lan.allow_lan;
  g.BindAddress = lan.bind_address;
  g.SkipAuthPrefixes = lan.skip_auth_prefixes;
  g.LanAllowedIPs = lan.lan_allowed_ips;
  g.LanDisAllowedIPs = lan.lan_disallowed_ips;
  auto& t = tunnel::Default();
  g.Mode = t.Mode();
  g.FindProcessMode = t.FindProcess();
  g.Sniffing = t.IsSniffing();
  g.LogLevel = log::CurrentLevel();
  g.TCPConcurrent = dialer::TcpConcurrent();
  g.Interface = dialer::DefaultInterface();
  g.RoutingMark = dialer::DefaultRoutingMark();
  g.UnifiedDelay = adapter::UnifiedDelay();
  auto ka = dialer::CurrentKeepAlive();
  g.KeepAliveIdle = ka.idle.count();
  g.KeepAliveInterval = ka.interval.count();
  g.DisableKeepAlive = ka.disabled;
  return g;
}

// Keys appear in the order of the calls below, so moving a call changes the output. Each Begin
// needs its End, also inside the two list helpers.
std::string GeneralJson(const config::General& g) {
  std::string out;
  json::Writer w(out);
  auto prefixes = [&](const char* key, const std::vector<IpPrefix>& list) {
    w.Key(key).BeginArray();
    for (const auto& p : list) w.String(p.String());
    w.EndArray();
  };
  auto strings = [&](const char* key, const std::vector<std::string>& list) {
    w.Key(key).BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("port").Int(g.Port);
  w.Key("socks-port").Int(g.SocksPort);
  w.Key("redir-port").Int(g.RedirPort);
  w.Key("tproxy-port").Int(g.TProxyPort);
  w.Key("mixed-port").Int(g.MixedPort);
  // Only a selection of the TUN settings is written; a new one must be added here to be visible.
  w.Key("tun").BeginObject();
  w.Key("enable").Bool(g.Tun.Enable);
  w.Key("device").String(g.Tun.Device);
  w.Key("stack").String(ToString(g.Tun.Stack));
  strings("dns-hijack", g.Tun.DNSHijack);
  w.Key("auto-route").Bool(g.Tun.AutoRoute);
  w.Key("auto-detect-interface").Bool(g.Tun.AutoDetectInterface);
  w.Key("mtu").Uint(g.Tun.MTU);
  strings("route-address", g.Tun.RouteAddress);
  w.EndObject();
  w.Key("tuic-server").BeginObject();
  w.Key("enable").Bool(g.TuicServer.Enable);
  w.Key("listen").String(g.TuicServer.Listen);
  w.EndObject();
  w.Key("ss-config").String(g.ShadowSocksConfig);
  w.Key("vmess-config").String(g.VmessConfig);
  strings("authentication", g.Authentication);
  prefixes("skip-auth-prefixes", g.SkipAuthPrefixes);
  prefixes("lan-allowed-ips", g.LanAllowedIPs);
  prefixes("lan-disallowed-ips", g.LanDisAllowedIPs);
  w.Key("allow-lan").Bool(g.AllowLan);
  w.Key("bind-address").String(g.BindAddress);
  w.Key("inbound-tfo").Bool(g.InboundTfo);
  w.Key("inbound-mptcp").Bool(g.InboundMPTCP);
  w.Key("mode").String(ToString(g.Mode));
  w.Key("unified-delay").Bool(g.UnifiedDelay);
  w.Key("log-level").String(log::LevelText(g.LogLevel));
  w.Key("ipv6").Bool(g.IPv6);
  w.Key("interface-name").String(g.Interface);
  w.Key("routing-mark").Int(g.RoutingMark);
  w.Key("geox-url").BeginObject();
  w.Key("geo-ip").String(g.GeoXUrl.GeoIp);
  w.Key("mmdb").String(g.GeoXUrl.Mmdb);
  w.Key("asn").String(g.GeoXUrl.ASN);
  w.Key("geo-site").String(g.GeoXUrl.GeoSite);
  w.EndObject();
  w.Key("geo-auto-update").Bool(g.GeoAutoUpdate);
  w.Key("geo-update-interval").Int(g.GeoUpdateInterval);
  w.Key("geodata-mode").Bool(g.GeodataMode);
  w.Key("geodata-loader").String(g.GeodataLoader);
  w.Key("geosite-matcher").String(g.GeositeMatcher);
  w.Key("tcp-concurrent").Bool(g.TCPConcurrent);
  w.Key("find-process-mode").String(ToString(g.FindProcessMode));
  w.Key("sniffing").Bool(g.Sniffing);
  w.Key("global-ua").String(g.GlobalUA);
  w.Key("etag-support").Bool(g.ETagSupport);
  w.Key("keep-alive-idle").Int(g.KeepAliveIdle);
  w.Key("keep-alive-interval").Int(g.KeepAliveInterval);
  w.Key("disable-keep-alive").Bool(g.DisableKeepAlive);
  w.EndObject();
  return out;
}

// Named listeners and TUN are handled on every call; the port listeners and LAN settings only with
// force.
void UpdateListeners(const config::Config& cfg, bool force) {
  auto tunnel = KernelTunnel();
  std::map<std::string, vornik::InboundListenerPtr> named;
  for (const auto& [name, entry] : cfg.Listeners) {
    // Entries without a listener object are left out. The cast is unchecked, so what the parser
    // stores there must really be an InboundListener.
    if (entry.Listener) named[name] = std::static_pointer_cast<vornik::InboundListener>(entry.Listener);
  }
  vornik::PatchInboundListeners(named, tunnel, true);
  // An unforced update ends here, with the ports and LAN rules left as they were.
  if (!force) {
    vornik::ReCreateTun(cfg.General.Tun, tunnel);
    return;
  }
  const auto& g = cfg.General;
  // LAN rules and bind address are set before the listeners below are re-created, so these start
  // out under the new values.
  vornik::SetAllowLan(g.AllowLan);
  vornik::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  vornik::SetLanAllowedIPs(g.LanAllowedIPs);
  vornik::SetLanDisallowedIPs(g.LanDisAllowedIPs);
  vornik::SetBindAddress(g.BindAddress);
  vornik::ReCreateHTTP(static_cast<int>(g.Port), tunnel);
  vornik::ReCreateSocks(static_cast<int>(g.SocksPort), tunnel);
  vornik::ReCreateRedir(static_cast<int>(g.RedirPort), tunnel);
  vornik::ReCreateTProxy(static_cast<int>(g.TProxyPort), tunnel);
  vornik::ReCreateMixed(static_cast<int>(g.MixedPort), tunnel);
  vornik::ReCreateShadowSocks(g.ShadowSocksConfig, tunnel);
  vornik::ReCreateVmess(g.VmessConfig, tunnel);
  vornik::ReCreateTuic({g.TuicServer.Enable, g.TuicServer.Listen}, tunnel);
  vornik::ReCreateTun(g.Tun, tunnel);
}

// Port 0 and empty configurations stand for "no listener" in the calls below.
void StopListeners() {
  auto tunnel = KernelTunnel();
  vornik::ReCreateHTTP(0, tunnel);
  vornik::ReCreateSocks(0, tunnel);
  vornik::ReCreateRedir(0, tunnel);
  vornik::ReCreateTProxy(0, tunnel);
  vornik::ReCreateMixed(0, tunnel);
  vornik::ReCreateShadowSocks("", tunnel);
  vornik::ReCreateVmess("", tunnel);
  vornik::ReCreateTuic({}, tunnel);
  // The current TUN settings with only Enable turned off, so that device, stack and routes are
  // passed on unchanged.
  config::TunSettings off = GetGeneral().Tun;
  off.Enable = false;
  vornik::ReCreateTun(off, tunnel);
  vornik::CloseTun();
}

// The static initialiser runs exactly once, and callers on other threads wait until it has
// finished, so nobody parses with half of the hooks in place.
void Install() {
  static const bool installed = [] {
    config::SetGeneralSettings(std::make_shared<ExecutorSettings>());
    // `dialer-proxy` names are looked up in the running tunnel at dial time.
    config::SetProxyLookup(std::shared_ptr<const ProxyLookup>(&tunnel::Default(), [](auto*) {}));
    geodata::Install();
    // Converts the provider names to the set that the DNS parser takes.
    config::SetDNSParser([](const config::RawDNS& raw, bool ipv6, const std::vector<std::string>& providers) {
      return dns::ParseConfig(raw, ipv6, std::set<std::string>(providers.begin(), providers.end()));
    });
    // Only tells whether the section is valid; the parsed result is dropped, and ApplyConfig
    // parses the section again when it needs it.
    config::SetSnifferCheck([](const config::RawSniffer& raw) -> Error {
      auto c = sniffer::ParseSniffer(raw);
      return c ? Error() : c.error();
    });
    // Every dial resolves through the kernel's resolvers from now on.
    dns::InstallDialerResolvers();
    return true;
  }();
  (void)installed;
}

// cfg is held by reference across the waits, so the caller must keep it alive until the coroutine
// ends.
asio::awaitable<void> ApplyConfig(config::Config& cfg, bool force) {
  Install();
  // Held to the end of the coroutine, so a second apply waits until this one has finished,
  // provider loading included.
  auto lock = co_await ApplyLock().Scoped();

  auto& t = tunnel::Default();
  // Set first, so the messages of the steps below already follow the new level.
  log::SetLevel(cfg.General.LogLevel);
  // From here until Inner is set, the proxies, rules, DNS and listeners may belong to different
  // profiles, so traffic is held back.
  t.SetStatus(tunnel::TunnelStatus::Suspend);

  // Reset before adding, or certificates dropped from the profile would stay in force.
  ca::ResetCertificate();
  for (const auto& cert : cfg.TLS.CustomTrustCert) {
    if (auto err = ca::AddCertificate(cert)) log::Warnln("%s\nadd error: %s", cert, err);
  }
  dialer::SetIP4PEnabled(cfg.Experimental.IP4PEnable);

  if (!cfg.Users.empty()) {
    std::vector<vornik::AuthUser> users;
    for (const auto& u : cfg.Users) users.push_back({u.Username, u.Password});
    vornik::DefaultAuthStore()->SetAuthenticator(vornik::NewAuthenticator(users));
    log::Infoln("Authentication of local server updated");
  } else {
    // No users means no authenticator at all; otherwise the previous profile's users would remain.
    vornik::DefaultAuthStore()->SetAuthenticator(nullptr);
  }

  // Copies of the maps, so cfg keeps its own for the provider loading further down.
  tunnel::Proxies proxies(cfg.Proxies.begin(), cfg.Proxies.end());
  tunnel::Providers providers(cfg.Providers.begin(), cfg.Providers.end());
  t.UpdateProxies(std::move(proxies), std::move(providers));
  // Always a map, if perhaps an empty one, so that the sub-rules of the previous profile are
  // replaced even when this one has none.
  auto subs = std::make_shared<tunnel::SubRules>();
  if (cfg.SubRules) {
    for (const auto& [name, rules] : *cfg.SubRules) (*subs)[name] = rules;
  }
  t.UpdateRules(cfg.Rules, std::move(subs));
  ruleprovider::InstallProviders(cfg.RuleProviderSets);

  // Stays null if either step fails, and is handed over all the same, so the previous profile's
  // sniffer doesn't live on.
  std::shared_ptr<SnifferDispatcher> dispatcher;
  if (auto sc = sniffer::ParseSniffer(cfg.Sniffer); !sc) {
    log::Warnln("initial sniffer failed, err:%v", sc.error());
  } else if (auto d = sniffer::NewDispatcher(*sc); !d) {
    log::Warnln("initial sniffer failed, err:%v", d.error());
  } else {
    dispatcher = *d;
  }
  t.UpdateSniffer(dispatcher);
  if (cfg.Sniffer.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }

  // Null removes the previous profile's hosts.
  resolver::SetHosts(cfg.Hosts ? std::make_shared<TrieHosts>(cfg.Hosts) : nullptr);
  UpdateGeneral(cfg.General, true);

  if (cfg.DNSConfig && cfg.DNSConfig->Enable) {
    auto resolvers = dns::BuildResolvers(*cfg.DNSConfig);
    dns::SetResolvers(resolvers);
    dns::ApplyService(cfg.DNSConfig.get(), resolvers->default_resolver, cfg.Profile.StoreFakeIP);
  } else {
    // Both calls are needed to switch DNS off: one drops the resolvers, the other the service
    // built on them.
    dns::SetResolvers(nullptr);
    dns::ApplyService(nullptr, nullptr, false);
  }

  if (!cfg.NTP.Enable) {
    // Default settings replace whatever service the previous profile set up.
    ntp::ReCreateNTPService({});
  } else {
    ntp::ServiceSettings s;
    s.server = JoinHostPort(cfg.NTP.Server, std::to_string(cfg.NTP.Port));
    // The profile gives this in minutes: 30 means a sync every half hour.
    s.interval = std::chrono::minutes(cfg.NTP.Interval);
    s.write_to_system = cfg.NTP.WriteToSystem;
    ntp::ReCreateNTPService(s);
  }

  // Done while the tunnel is still suspended, so connections accepted this early aren't routed
  // yet.
  UpdateListeners(cfg, force);
  std::vector<vornik::TunnelEntry> forwards;
  for (const auto& e : cfg.Tunnels) forwards.push_back({e.Network, e.Address, e.Target, e.Proxy});
  vornik::PatchTunnel(forwards, KernelTunnel());

  // Lets the kernel's own connections through while others still wait: providers may have to
  // download through the tunnel, and waiting for Running would block them for good.
  t.SetStatus(tunnel::TunnelStatus::Inner);
  // Must be in place before the providers load, since their downloads may go out through this
  // dial.
  resource::SetInnerDial([](std::string_view address, std::string_view proxy) {
    return vornik::HandleTcp(KernelTunnel(), address, proxy);
  });
  // Rule providers start only after each proxy provider has finished or failed, so their downloads
  // can use proxies that came from a provider.
  co_await InitProviders(cfg.Providers);
  co_await InitProviders(cfg.RuleProviderSets);
  cachefile::SetStoreSelected(cfg.Profile.StoreSelected);
  // After the providers, and before Running, so the first ordinary connections already use the
  // stored choices.
  if (cfg.Profile.StoreSelected) RestoreSelections();
  ReleaseFreeMemory();
  t.SetStatus(tunnel::TunnelStatus::Running);
  geodata::SetAutoUpdate(cfg.General.GeoAutoUpdate, cfg.General.GeoUpdateInterval);
  const auto& c = cfg.Controller;
  auto ui = std::make_shared<updater::UiUpdater>(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  updater::SetDefault(ui);
  // Detached, so a slow download doesn't hold up the apply or its lock. The lambda's own copy of
  // ui keeps the updater alive, even if a later apply sets another default.
  asio::co_spawn(
      Runtime::Get().Executor(), [ui]() -> asio::awaitable<void> { co_await ui->AutoDownloadUI(); }, asio::detached);
  dns::ResetConnection();
}

void Shutdown() {
  // TUN goes first, so that the system stops sending traffic in before the state is saved.
  vornik::CloseTun();
  // Comes before Sync, so that whatever it queues is flushed too. Without an enhancer there is no
  // pool to store.
  if (auto enhancer = dns::CurrentEnhancer()) enhancer->StoreFakePoolState();
  // A restart or exit may follow at once: what is queued must be on disk.
  cachefile::Sync();
  log::Warnln("Vornik shutting down");
}

}  // namespace vornik::executor
