/*
 * Keeps one process-wide LanSettings behind a single mutex. Setters replace one field through
 * Update, while readers either copy the whole struct or test an address against the prefix lists
 * under the lock. The mutex is not recursive, so code running inside Update must not call back
 * into these functions.
 */
#include "listener/lan.h"

#include <mutex>

#include "common/format.h"

namespace vornik {
namespace {

std::mutex lan_mu;
LanSettings& Lan() {
  // Allocated once and never destroyed, so it stays usable for threads still running at process
  // exit.
  static LanSettings* settings = new LanSettings();
  return *settings;
}

template <class F>
void Update(F f) {
  std::lock_guard lock(lan_mu);
  f(Lan());
}

bool AnyContains(const std::vector<IpPrefix>& prefixes, const IpAddr& ip) {
  for (const auto& p : prefixes) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

LanSettings CurrentLanSettings() {
  std::lock_guard lock(lan_mu);
  return Lan();
}

void SetAllowLan(bool on) { Update([&](LanSettings& s) { s.allow_lan = on; }); }
void SetBindAddress(std::string address) { Update([&](LanSettings& s) { s.bind_address = std::move(address); }); }
void SetLanAllowedIPs(std::vector<IpPrefix> prefixes) {
  Update([&](LanSettings& s) { s.lan_allowed_ips = std::move(prefixes); });
}
void SetLanDisallowedIPs(std::vector<IpPrefix> prefixes) {
  Update([&](LanSettings& s) { s.lan_disallowed_ips = std::move(prefixes); });
}
void SetSkipAuthPrefixes(std::vector<IpPrefix> prefixes) {
  Update([&](LanSettings& s) { s.skip_auth_prefixes = std::move(prefixes); });
}
void SetInboundTfo(bool on) { Update([&](LanSettings& s) { s.inbound_tfo = on; }); }
void SetInboundMPTCP(bool on) { Update([&](LanSettings& s) { s.inbound_mptcp = on; }); }

bool IsLanAllowed(const SocketAddr& client) {
  IpAddr ip = client.ip.Unmap();
  if (!ip.Valid()) return false;
  std::lock_guard lock(lan_mu);
  const LanSettings& s = Lan();
  return AnyContains(s.lan_allowed_ips, ip) && !AnyContains(s.lan_disallowed_ips, ip);
}

bool IsSkipAuth(const SocketAddr& client) {
  IpAddr ip = client.ip.Unmap();
  if (!ip.Valid()) return false;
  std::lock_guard lock(lan_mu);
  return AnyContains(Lan().skip_auth_prefixes, ip);
}

std::string ListenAddress(int port) {
  // Works on one copy, so allow_lan and bind_address belong to the same moment.
  LanSettings s = CurrentLanSettings();
  if (!s.allow_lan) return Sprintf("127.0.0.1:%d", port);
  if (s.bind_address == "*") return Sprintf(":%d", port);
  return Sprintf("%s:%d", s.bind_address, port);
}

}  // namespace vornik
