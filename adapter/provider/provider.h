// Proxy providers: named proxy lists that groups draw their members from,
// each with a health check that keeps its proxies' delays current.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "constant/provider.h"

namespace vornik::provider {

inline constexpr unsigned kDefaultTestTimeoutMs = 5000;
// At most this many URL tests of one check are in flight.
inline constexpr std::size_t kCheckConcurrency = 10;

// URL tests of a provider's proxies: periodically, lazily (only while a group
// uses the provider) or on demand, against the main URL and the extra URLs
// that groups register.
class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  // As configured; empty means no test of its own.
  virtual const std::string& URL() const = 0;
  virtual const IntRanges<std::uint16_t>& ExpectedStatus() const = 0;
  // Zero when there is no periodic loop.
  virtual std::chrono::seconds Interval() const = 0;
  virtual bool Lazy() const = 0;
  virtual std::chrono::milliseconds Timeout() const = 0;

  virtual void SetProxies(std::vector<ProxyPtr> proxies) = 0;
  virtual void Touch() = 0;
  // Another URL, tested on the proxies whose names match a pattern of the
  // backquote-separated filter (all when there is none). The first
  // registration of a URL fixes its expected statuses; later ones add
  // patterns. A zero interval takes interval_seconds.
  virtual void RegisterTask(std::string_view url, IntRanges<std::uint16_t> expected, std::string_view filter,
                            unsigned interval_seconds) = 0;

  // One check of every proxy. Joins a running check, and reuses one that
  // finished less than a second ago.
  virtual boost::asio::awaitable<void> Check() = 0;
  // Starts the periodic loop on the caller's executor (once; no-op without an
  // interval). It ends with Close.
  virtual boost::asio::awaitable<void> Start() = 0;
  virtual void Close() = 0;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// A provider whose proxies come from a file or a download (`file`, `http`):
// what the UI lists as an external provider and may hand content to.
class ProxySetProvider : public ProxyProvider {
 public:
  // The local copy of the content.
  virtual const std::string& Path() const = 0;
  // When the content last changed; a default time_point when it never did.
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
  // Content from elsewhere (the UI), parsed, applied and stored as if it had
  // been downloaded.
  virtual boost::asio::awaitable<Error> SideUpdate(std::string content) = 0;
};

// What a subscription's "subscription-userinfo" header tells: bytes used and
// allowed, and when it ends (Unix seconds).
struct SubscriptionInfo {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::int64_t Total = 0;
  std::int64_t Expire = 0;
};
// "upload=1; download=2; total=10; expire=1700000000": unknown keys are
// ignored, bad values skipped (with a warning when warn is set). nullopt for
// an empty text.
std::optional<SubscriptionInfo> ParseSubscriptionInfo(std::string_view raw, bool warn = true);

// One "proxy-providers" entry: `http`, `file` or `inline`. Option problems
// fail here; content problems only fail loads, and the provider keeps what
// it had (its `payload`, or nothing).
Result<ProxyProviderPtr> ParseProxyProvider(std::string name, const YAML::Node& mapping,
                                            std::shared_ptr<const ProxyLookup> tunnel);

// A zero timeout means 5000 ms; an empty URL means no interval and no
// expected statuses.
HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, unsigned timeout_ms,
                              unsigned interval_seconds, bool lazy, IntRanges<std::uint16_t> expected);

// A fixed list given at creation, such as the proxies a group names.
// Fails with "provider need one proxy at least" for an empty list.
Result<ProxyProviderPtr> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                               HealthCheckPtr health_check);

}  // namespace vornik::provider
