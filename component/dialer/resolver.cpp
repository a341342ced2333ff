/*
 * Resolves host names through the system's getaddrinfo and lets other resolvers be installed in
 * its place at run time. Three atomic slots hold the default, proxy-server and direct resolvers.
 * The last two are reached through a Forward object that reads its slot on each call, falls back
 * to the default one when the slot is empty, and from there to System. System moves the blocking
 * call off the coroutine through BlockingLookup and turns the resulting Answer into addresses or
 * an error.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "common/runtime.h"
#include "component/dialer/dialer.h"

namespace vornik::dialer {
namespace {

// What the blocking pool hands back: plain data, since a failed look-up
// still needs a value to travel in.
struct Answer {
  int status = 0;
  Addrs addrs;
};

Answer GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Answer answer;
  answer.status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // On failure there is no list to free, and the status travels back for Lookup to word the error.
  if (answer.status != 0) return answer;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    IpAddr ip;
    if (ai->ai_family == AF_INET) {
      sockaddr_in in;
      std::memcpy(&in, ai->ai_addr, sizeof in);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &in.sin_addr, 4);
      ip = IpAddr::V4(b);
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 in6;
      std::memcpy(&in6, ai->ai_addr, sizeof in6);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &in6.sin6_addr, 16);
      ip = IpAddr::V6(b);
    } else {
      continue;
    }
    // Keeps the first occurrence, so the system's order of preference survives: A, B, A becomes A,
    // B.
    if (std::find(answer.addrs.begin(), answer.addrs.end(), ip) == answer.addrs.end()) answer.addrs.push_back(ip);
  }
  freeaddrinfo(list);
  return answer;
}

class System final : public Resolver {
 public:
  asio::awaitable<Result<Addrs>> LookupIP(std::string host) override { return Lookup(std::move(host), AF_UNSPEC); }
  asio::awaitable<Result<Addrs>> LookupIPv4(std::string host) override { return Lookup(std::move(host), AF_INET); }
  asio::awaitable<Result<Addrs>> LookupIPv6(std::string host) override { return Lookup(std::move(host), AF_INET6); }

 private:
  static asio::awaitable<Result<Addrs>> Lookup(std::string host, int family) {
    // The lambda takes its own copy of host, because the name is needed again below for the error
    // text.
    Answer answer = co_await BlockingLookup([host, family] { return GetAddrInfo(host, family); });
    // A successful answer can still be empty once other families are skipped, and it reads the
    // same as an unknown name.
    if (answer.status == EAI_NONAME || answer.status == EAI_NODATA || (answer.status == 0 && answer.addrs.empty()))
      co_return Errorf("lookup %s: no such host", host);
    if (answer.status != 0) co_return Errorf("lookup %s: %s", host, gai_strerror(answer.status));
    // A member of a local is not moved implicitly, so without std::move the list would be copied.
    co_return std::move(answer.addrs);
  }
};

// The slot is allocated once and never freed, so look-ups during process exit still find a live
// object.
std::atomic<ResolverPtr>& DefaultSlot() {
  static auto* slot = new std::atomic<ResolverPtr>();
  return *slot;
}

std::atomic<ResolverPtr>& ProxyServerSlot() {
  static auto* slot = new std::atomic<ResolverPtr>();
  return *slot;
}
std::atomic<ResolverPtr>& DirectSlot() {
  static auto* slot = new std::atomic<ResolverPtr>();
  return *slot;
}

// Looked up per call, so a dialer made before installation follows it.
class Forward final : public Resolver {
 public:
  explicit Forward(std::atomic<ResolverPtr>& slot) : slot_(slot) {}
  asio::awaitable<Result<Addrs>> LookupIP(std::string host) override { return Get()->LookupIP(std::move(host)); }
  asio::awaitable<Result<Addrs>> LookupIPv4(std::string host) override { return Get()->LookupIPv4(std::move(host)); }
  asio::awaitable<Result<Addrs>> LookupIPv6(std::string host) override { return Get()->LookupIPv6(std::move(host)); }

 private:
  ResolverPtr Get() const {
    // One load serves both the test and the result; loading twice could see a resolver first and
    // null after a concurrent store.
    auto r = slot_.load();
    return r ? r : DefaultResolver();
  }
  std::atomic<ResolverPtr>& slot_;
};

}  // namespace

void SetProxyServerResolver(ResolverPtr resolver) { ProxyServerSlot().store(std::move(resolver)); }
ResolverPtr ProxyServerResolver() {
  static ResolverPtr* r = new ResolverPtr(std::make_shared<Forward>(ProxyServerSlot()));
  return *r;
}
void SetDirectResolver(ResolverPtr resolver) { DirectSlot().store(std::move(resolver)); }
ResolverPtr DirectResolver() {
  static ResolverPtr* r = new ResolverPtr(std::make_shared<Forward>(DirectSlot()));
  return *r;
}

ResolverPtr SystemResolver() {
  static ResolverPtr* system = new ResolverPtr(std::make_shared<System>());
  return *system;
}

// Storing null brings back the system resolver, since DefaultResolver tests the slot on each call.
void SetDefaultResolver(ResolverPtr resolver) { DefaultSlot().store(std::move(resolver)); }

ResolverPtr DefaultResolver() {
  auto r = DefaultSlot().load();
  return r ? r : SystemResolver();
}

}  // namespace vornik::dialer
