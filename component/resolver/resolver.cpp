/*
 * Keeps the process-wide hosts table and enhancer, and turns names into addresses. Both are atomic
 * shared pointers, so a replacement can happen while other threads read. LookupHosts consults the
 * installed table, whereas ResolveIP goes to the dialer's default resolver without looking at that
 * table.
 */
#include "component/resolver/resolver.h"

#include <atomic>
#include <random>

#include "component/dialer/dialer.h"

namespace vornik::resolver {

const Error ErrIPNotFound = Error::New("couldn't find ip");
const Error ErrIPVersion = dialer::ErrIPVersion;
const Error ErrIPv6Disabled = Error::New("ipv6 disabled");

namespace {
std::atomic<std::shared_ptr<const Hosts>> g_hosts;
std::atomic<std::shared_ptr<const Enhancer>> g_enhancer;
}  // namespace

IpAddr HostValue::RandIP() const {
  if (ips.empty()) return {};
  if (ips.size() == 1) return ips.front();
  // One generator per thread needs no lock. The distribution includes both bounds, hence size() -
  // 1.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return ips[std::uniform_int_distribution<std::size_t>(0, ips.size() - 1)(rng)];
}

void SetHosts(std::shared_ptr<const Hosts> hosts) { g_hosts.store(std::move(hosts)); }
std::shared_ptr<const Hosts> DefaultHosts() { return g_hosts.load(); }
void SetEnhancer(std::shared_ptr<const Enhancer> enhancer) { g_enhancer.store(std::move(enhancer)); }
std::shared_ptr<const Enhancer> DefaultEnhancer() { return g_enhancer.load(); }

std::optional<HostValue> LookupHosts(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // This copy keeps the table alive through the search even if SetHosts replaces it meanwhile.
  auto hosts = DefaultHosts();
  if (!hosts) return std::nullopt;
  return hosts->Search(host);
}

boost::asio::awaitable<Result<IpAddr>> ResolveIP(std::string host) {
  if (auto ip = IpAddr::Parse(host)) co_return ip->Unmap();
  auto addrs = co_await dialer::DefaultResolver()->LookupIP(std::move(host));
  if (!addrs) co_return addrs.error();
  if (addrs->empty()) co_return ErrIPNotFound;
  co_return addrs->front();
}

}  // namespace vornik::resolver
