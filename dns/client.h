// Nameserver clients: one per parsed server entry, each exchanging one DNS
// message with its upstream. Every network client dials through the
// tunnel's DNS dialer, so a server can be reached by the rules, through a
// named proxy or bound to an interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/net/stream.h"
#include "component/dialer/dialer.h"
#include "dns/config.h"
#include "dns/msg.h"

namespace vornik::dns {

namespace asio = boost::asio;

class Client {
 public:
  virtual ~Client() = default;
  // The answer, or a failure no later than the deadline.
  virtual asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline deadline) = 0;
  // For logs: never carries credentials of the server's URL.
  virtual std::string Address() const = 0;
  virtual void ResetConnection() {}
  // The client a parameter wrapper wraps; null for the others.
  virtual std::shared_ptr<Client> Unwrap() const { return nullptr; }
  // A fixed-rcode client answers at once and its answers are not cached.
  virtual bool FixedRcode() const { return false; }
};
using ClientPtr = std::shared_ptr<Client>;

extern const Error ErrTimeout;  // "i/o timeout"

// One client per entry, wrapped by its parameters. resolver resolves the
// servers' host names (null: the system resolver).
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, dialer::ResolverPtr resolver);
ClientPtr NewClient(const NameServer& server, dialer::ResolverPtr resolver);
// The innermost client of c wrapped again with server's parameters.
ClientPtr RewrapClient(const ClientPtr& c, const NameServer& server);

// Addresses the system client never sends to (the TUN inbound's own).
void AddSystemDnsBlacklist(const std::vector<std::string>& addresses);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addresses);

// The empty success answer to a query: no records, authoritative.
Msg EmptySuccess(const Msg& query);

// Nameserver addresses of a resolv.conf text ("nameserver" lines).
std::vector<std::string> ParseResolvConf(std::string_view text);

}  // namespace vornik::dns
