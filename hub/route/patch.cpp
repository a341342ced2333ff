// PATCH /configs: live settings of the running kernel, not of the profile
// the core holds.
#include "common/json.h"
#include "component/dialer/dialer.h"
#include "hub/executor/executor.h"
#include "hub/route/exchange.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace vornik::route {
namespace {

// The patch, read and checked whole before anything changes.
struct Patch {
  // An empty optional means that the key was absent or null, and PatchConfigs then leaves that
  // setting as it is.
  std::optional<std::int64_t> port, socks_port, redir_port, tproxy_port, mixed_port;
  std::optional<std::string> ss_config, vmess_config, bind_address, interface_name;
  std::optional<bool> allow_lan, ipv6, sniffing, tcp_concurrent;
  std::optional<std::vector<IpPrefix>> skip_auth, lan_allowed, lan_disallowed;
  std::optional<TunnelMode> mode;
  std::optional<FindProcessMode> find_process;
  std::optional<log::Level> level;
};

// Returns a patch only when every key it looks at has a usable value. One wrong type or unknown
// mode yields nullopt, so PatchConfigs can answer 400 with nothing changed yet. Keys it does not
// look up are ignored.
std::optional<Patch> Decode(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& o = doc->get_object();
  Patch p;
  bool ok = true;
  auto find = [&](std::string_view key) -> const json::value* {
    const auto* v = json::Find(o, key);
    // A null value counts as absent, so {"port": null} changes nothing and is no error.
    return v && !v->is_null() ? v : nullptr;
  };
  auto integer = [&](std::string_view key, std::optional<std::int64_t>& out) {
    if (const auto* v = find(key)) {
      // A string such as "7890" or a fraction such as 7890.5 reaches the last branch and fails the
      // patch.
      if (v->is_int64()) out = v->get_int64();
      else if (v->is_uint64() && v->get_uint64() <= 65535) out = static_cast<std::int64_t>(v->get_uint64());
      else ok = false;
    }
  };
  auto text = [&](std::string_view key, std::optional<std::string>& out) {
    if (const auto* v = find(key)) {
      if (v->is_string()) out = std::string(v->get_string());
      else ok = false;
    }
  };
  auto flag = [&](std::string_view key, std::optional<bool>& out) {
    if (const auto* v = find(key)) {
      if (v->is_bool()) out = v->get_bool();
      else ok = false;
    }
  };
  auto prefixes = [&](std::string_view key, std::optional<std::vector<IpPrefix>>& out) {
    const auto* v = find(key);
    if (!v) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    // Filled before the loop so that [] gives an empty list, which replaces the current one, while
    // an absent key leaves it in place.
    out.emplace();
    for (const auto& item : v->get_array()) {
      auto prefix = item.is_string() ? IpPrefix::Parse(item.get_string()) : std::nullopt;
      if (!prefix) {
        ok = false;
        return;
      }
      out->push_back(*prefix);
    }
  };
  // Reads through text first. A value of the wrong type has then already cleared ok and left t
  // empty, so the early return covers both that case and a missing key.
  auto parsed = [&]<class T>(std::string_view key, std::optional<T>& out, auto parse) {
    std::optional<std::string> t;
    text(key, t);
    if (!t) return;
    auto r = parse(*t);
    if (r) out = *r;
    else ok = false;
  };
  integer("port", p.port);
  integer("socks-port", p.socks_port);
  integer("redir-port", p.redir_port);
  integer("tproxy-port", p.tproxy_port);
  integer("mixed-port", p.mixed_port);
  text("ss-config", p.ss_config);
  text("vmess-config", p.vmess_config);
  text("bind-address", p.bind_address);
  text("interface-name", p.interface_name);
  flag("allow-lan", p.allow_lan);
  flag("ipv6", p.ipv6);
  flag("sniffing", p.sniffing);
  flag("tcp-concurrent", p.tcp_concurrent);
  prefixes("skip-auth-prefixes", p.skip_auth);
  prefixes("lan-allowed-ips", p.lan_allowed);
  prefixes("lan-disallowed-ips", p.lan_disallowed);
  parsed("mode", p.mode, [](std::string_view t) { return ParseTunnelMode(t); });
  parsed("find-process-mode", p.find_process, [](std::string_view t) { return ParseFindProcessMode(t); });
  parsed("log-level", p.level, [](std::string_view t) { return log::ParseLevel(t); });
  // These keys have no field in Patch, but a value of the wrong type still fails the request.
  for (const char* key : {"tun", "tuic-server"})
    if (const auto* v = find(key); v && !v->is_object()) ok = false;
  for (const char* key : {"tcptun-config", "udptun-config"})
    if (const auto* v = find(key); v && !v->is_string()) ok = false;
  if (!ok) return std::nullopt;
  return p;
}

}  // namespace

// Applies in a fixed order: LAN settings and sniffing first, then the listeners, then the general
// settings, and the log level last. Decode has checked everything beforehand, so no step here has
// to be undone for a bad value.
asio::awaitable<void> PatchConfigs(Exchange& x) {
  auto p = Decode(x.req.body());
  if (!p) co_return co_await x.Fail(Status::bad_request, kBodyInvalid);
  if (p->allow_lan) SetAllowLan(*p->allow_lan);
  if (p->skip_auth) SetSkipAuthPrefixes(*p->skip_auth);
  if (p->lan_allowed) SetLanAllowedIPs(*p->lan_allowed);
  if (p->lan_disallowed) SetLanDisallowedIPs(*p->lan_disallowed);
  if (p->bind_address) SetBindAddress(*p->bind_address);
  if (p->sniffing) tunnel::Default().SetSniffing(*p->sniffing);

  // Starts from the running settings and overwrites just the patched fields, because UpdateGeneral
  // is handed the complete set and not the differences.
  config::General g = executor::GetGeneral();
  if (p->tcp_concurrent) g.TCPConcurrent = *p->tcp_concurrent;
  if (p->interface_name) g.Interface = *p->interface_name;
  if (p->mode) g.Mode = *p->mode;
  if (p->find_process) g.FindProcessMode = *p->find_process;
  if (p->ipv6) g.IPv6 = *p->ipv6;

  // Every listener comes back with its patched or its current setting, so
  // the LAN settings above reach those that keep their port.
  Ports now = GetPorts();
  TunnelPtr tunnel = executor::KernelTunnel();
  // With {"mixed-port": 7891} the mixed listener gets 7891, and the others are given the port they
  // already have in now.
  auto port = [](const std::optional<std::int64_t>& v, int current) { return v ? static_cast<int>(*v) : current; };
  ReCreateHTTP(port(p->port, now.port), tunnel);
  ReCreateSocks(port(p->socks_port, now.socks_port), tunnel);
  ReCreateRedir(port(p->redir_port, now.redir_port), tunnel);
  ReCreateTProxy(port(p->tproxy_port, now.tproxy_port), tunnel);
  ReCreateMixed(port(p->mixed_port, now.mixed_port), tunnel);
  // An empty string counts as given and is passed on; only an absent or null key falls back to the
  // current setting.
  ReCreateShadowSocks(p->ss_config.value_or(now.ss_config), tunnel);
  ReCreateVmess(p->vmess_config.value_or(now.vmess_config), tunnel);

  executor::UpdateGeneral(g, false);
  // The level is not carried in g, so it is set directly.
  if (p->level) log::SetLevel(*p->level);
  co_await x.NoContent();
}

}  // namespace vornik::route
