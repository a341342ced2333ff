// Name resolution as the routing core sees it: the hosts table, the DNS
// enhancer's reverse mapping (fake-IP and redir-host), and the lazy lookup
// rules ask for. Each is a process-wide seam that the DNS resolver fills;
// until then hosts and mapping are empty and lookups use the system.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/addr.h"

namespace vornik::resolver {

extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error" (the dialer's, recognised as one)
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

// One hosts entry: addresses, or another domain to use instead.
struct HostValue {
  std::vector<IpAddr> ips;
  std::string domain;
  bool IsDomain() const { return !domain.empty(); }
  // A uniformly random one of the addresses; invalid when there are none.
  IpAddr RandIP() const;
};

class Hosts {
 public:
  virtual ~Hosts() = default;
  virtual std::optional<HostValue> Search(std::string_view host) const = 0;
};

// The DNS enhancer's view of addresses it handed out.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  // Fake-IP or redir-host mode is on.
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const IpAddr& ip) const = 0;
  virtual std::optional<std::string> FindHostByIP(const IpAddr& ip) const = 0;
};

// Installed by whoever owns them; nullptr removes. Reads are lock-free for
// the caller's purposes and see either the old or the new table whole.
void SetHosts(std::shared_ptr<const Hosts> hosts);
std::shared_ptr<const Hosts> DefaultHosts();
void SetEnhancer(std::shared_ptr<const Enhancer> enhancer);
std::shared_ptr<const Enhancer> DefaultEnhancer();

// Hosts entry of a name, if a table is installed and has one.
std::optional<HostValue> LookupHosts(std::string_view host);

// The first address of host through the default resolver; ErrIPNotFound when
// it has none.
boost::asio::awaitable<Result<IpAddr>> ResolveIP(std::string host);

}  // namespace vornik::resolver
