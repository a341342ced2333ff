// Proxies: every outbound the kernel routes to, wrapped with its liveness and
// delay histories, and parsed from profile mappings.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <yaml-cpp/node/node.h>

#include "adapter/outbound/base.h"
#include "constant/adapters.h"

namespace vornik::adapter {

// Switched by the `unified-delay` setting: time only a second request over
// the warm connection.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

// One HEAD request for a delay test, sent over a connection the test already
// opened. Returns the status code of the response or a failure.
struct ProbeRequest {
  std::string url;
  bool twice = false;  // send again over the same connection (unified delay)
};
struct ProbeResult {
  Error error;                // the first request failed
  int status = 0;             // the status of the response that counts
  Error second_error;         // only when twice: the second request failed
  std::chrono::steady_clock::time_point second_start;  // when the counted request started
};
using Prober = std::function<boost::asio::awaitable<ProbeResult>(ConnPtr conn, ProbeRequest request)>;
// Replaces the HTTP client of delay tests (tests use it); nullptr restores it.
void SetProber(Prober prober);

// Wraps an adapter as a Proxy: alive, with empty histories.
ProxyPtr NewProxy(ProxyAdapterPtr adapter);

struct ProxyOptions {
  dialer::NetDialerPtr DialerForAPI;
  std::shared_ptr<const ProxyLookup> Tunnel;  // WithTunnelForAPI
  std::string ProviderName;                              // WithProviderName
};

// A proxy from one mapping of a profile or subscription.
Result<ProxyPtr> ParseProxy(const YAML::Node& mapping, const ProxyOptions& options = {});

// The destination of a delay test: host and port from the URL, 80 or 443 by
// scheme. Fails with "%s scheme not Support" for other schemes without port.
Result<std::string> TestDestination(std::string_view url);

}  // namespace vornik::adapter
