// Applying a parsed profile to the running kernel: every subsystem's settings
// replaced in one fixed order while the tunnel holds traffic back, providers
// initialised, then traffic let through. Also the "general" view of the
// running settings and the kernel's shutdown step.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "constant/tunnel.h"

namespace vornik::executor {

// Hooks the running kernel into profile parsing (its general settings, its
// proxies for `dialer-proxy`). Call before the first parse; idempotent.
void Install();

// Reads and parses a profile file.
Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path);

// Never fails as a whole: problems are logged and the next step runs. force
// also re-creates the port listeners and the LAN settings.
boost::asio::awaitable<void> ApplyConfig(config::Config& cfg, bool force);

// The running settings.
config::General GetGeneral();
// The general view's JSON, keys in their fixed order.
std::string GeneralJson(const config::General& general);
// Switches of the general record that live in the running kernel.
void UpdateGeneral(const config::General& general, bool with_log);
// The live "ipv6" switch: AAAA lookups and IPv6 hosts entries on or off.
void SetIPv6(bool on);

// The listeners of the configuration, re-created (force) or only patched.
void UpdateListeners(const config::Config& cfg, bool force);
// The classic listeners with port 0 (named ones stay).
void StopListeners();

void Shutdown();

// The tunnel as listeners hold it.
std::shared_ptr<Tunnel> KernelTunnel();

}  // namespace vornik::executor
