// Proxy groups: outbounds that send each connection through one of their
// members, chosen by hand (select), by delay (url-test), by order of liveness
// (fallback) or spread over all (load-balance). Members come from providers:
// the group's own, holding the proxies it names, and those it `use`s.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "constant/adapters.h"
#include "constant/provider.h"

namespace vornik::outboundgroup {

extern const Error ErrFormat;                // "format error"
extern const Error ErrUnsupportedType;       // "unsupported type"
extern const Error ErrMissProxy;             // "`use` or `proxies` missing"
extern const Error ErrDuplicateProvider;     // "duplicate provider name"
extern const Error ErrUnsupportedStrategy;   // "unsupported strategy"
extern const Error ErrUnsupportedHashKey;    // "unsupported hash-key"

// Tested when a group names no URL and its providers have none.
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

class ProxyGroup : public ProxyAdapter {
 public:
  virtual bool Hidden() const = 0;
  virtual const std::string& Icon() const = 0;
  // The member in use, chosen without touching the providers; "" for
  // load-balance.
  virtual std::string Now() = 0;
  virtual const std::vector<ProxyProviderPtr>& Providers() const = 0;
  // The current members; never empty, the empty-fallback proxy stands in.
  virtual std::vector<ProxyPtr> Proxies() = 0;
  // Marks every provider as in use.
  virtual void Touch() = 0;
  // Tests every member at once: member name to delay for those that
  // answered. Fails with "get delay: all proxies timeout" when none did.
  // url-test groups test their own URL whatever is passed.
  virtual boost::asio::awaitable<Result<std::map<std::string, std::uint16_t>>> URLTest(
      std::string url, IntRanges<std::uint16_t> expected) = 0;
};

// Groups whose member is chosen by name: select, url-test, fallback.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Fails with "proxy not exist" when no current member has the name.
  virtual boost::asio::awaitable<Error> Set(std::string name) = 0;
  // Stores the name unchecked (restoring saved selections).
  virtual void ForceSet(std::string name) = 0;
};

// The group behind a proxy, or nullptr.
ProxyGroup* AsGroup(const ProxyPtr& proxy);
SelectAble* AsSelectAble(const ProxyPtr& proxy);

// One `proxy-groups` entry. Groups it names must already be in proxies; its
// own provider (when it names proxies) is added to providers. all_proxies and
// all_providers are the profile's names in byte order.
Result<ProxyAdapterPtr> ParseProxyGroup(const YAML::Node& mapping, const std::map<std::string, ProxyPtr>& proxies,
                                        std::map<std::string, ProxyProviderPtr>& providers,
                                        const std::vector<std::string>& all_proxies,
                                        const std::vector<std::string>& all_providers);

// The built-in GLOBAL selector over the named proxies and groups, in the
// order given ("DIRECT", "REJECT", profile proxies, groups); Pass kinds are
// left out. Their provider is added to providers as "default"; "COMPATIBLE"
// stands in when nothing is left.
Result<ProxyAdapterPtr> NewGlobalSelector(const std::vector<std::string>& names,
                                          const std::map<std::string, ProxyPtr>& proxies,
                                          std::map<std::string, ProxyProviderPtr>& providers);

}  // namespace vornik::outboundgroup
