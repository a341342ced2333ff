// Steps of the parse pipeline shared between its files.
#pragma once

#include <memory>

#include "config/config.h"

namespace vornik {
class ProxyLookup;
}

namespace vornik::config {

struct ParseContext {
  std::shared_ptr<const ProxyLookup> tunnel;  // given to every adapter
};

// Built-ins, "proxies", "proxy-groups", "proxy-providers", "default", GLOBAL
// and the dialer-proxy check, into cfg.Proxies and the provider maps.
Error ParseProxies(const RawConfig& raw, const ParseContext& ctx, Config& cfg);

}  // namespace vornik::config
