/*
 * Decides whether a name should get its real address instead of a fake one, and finds the host
 * that an address was given out for. The host is looked up in the fake-ip pools first and then in
 * a bounded mapping guarded by a mutex. NewEnhancer builds an enhancer from the Config, PatchFrom
 * carries over the state of the previous one, and SetEnhancer publishes it for CurrentEnhancer.
 */
#include "dns/enhancer.h"

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

#include "log/log.h"

namespace vornik::dns {
namespace {

struct IpHash {
  std::size_t operator()(const IpAddr& ip) const noexcept {
    std::string_view bytes(reinterpret_cast<const char*>(ip.Bytes().data()), ip.Is4() ? 4 : 16);
    return std::hash<std::string_view>{}(bytes);
  }
};

constexpr std::size_t kMappingSize = 4096;

std::atomic<std::shared_ptr<const ResolverEnhancer>> g_enhancer;

}  // namespace

// True means the name gets its real address. In rule mode the first matching rule decides and a
// name without a match gets a fake one; a blacklist hit returns true, while a whitelist hit
// returns false.
bool Skipper::ShouldSkipped(std::string_view name) const {
  switch (mode) {
    case Mode::Rule: {
      Metadata md;
      md.Host = std::string(name);
      for (const auto& rule : rules) {
        if (rule->Match(md, {}).matched) return rule->Adapter() == "real-ip";
      }
      return false;
    }
    case Mode::Blacklist:
      for (const auto& m : host)
        if (m->MatchDomain(name)) return true;
      return false;
    case Mode::Whitelist:
      for (const auto& m : host)
        if (m->MatchDomain(name)) return false;
      return true;
  }
  return false;
}

// Address -> host with expiry, least recently used out first.
struct ResolverEnhancer::Mapping {
  struct Entry {
    IpAddr ip;
    std::string host;
    std::chrono::steady_clock::time_point expires;  // max(): never
  };
  mutable std::mutex mu;
  std::list<Entry> order;  // front: most recent
  // List iterators stay valid when entries are spliced or others erased, so moving an entry to the
  // front needs no change here.
  std::unordered_map<IpAddr, std::list<Entry>::iterator, IpHash> index;

  void Set(const IpAddr& ip, std::string_view host, std::chrono::steady_clock::time_point expires) {
    std::lock_guard lock(mu);
    if (auto it = index.find(ip); it != index.end()) {
      it->second->host.assign(host);
      it->second->expires = expires;
      order.splice(order.begin(), order, it->second);
      return;
    }
    if (order.size() >= kMappingSize) {
      // The index entry goes first, because its key is read from the list node that pop_back
      // destroys.
      index.erase(order.back().ip);
      order.pop_back();
    }
    order.push_front({ip, std::string(host), expires});
    index.emplace(ip, order.begin());
  }
  std::optional<std::string> Get(const IpAddr& ip) {
    std::lock_guard lock(mu);
    auto it = index.find(ip);
    if (it == index.end()) return std::nullopt;
    if (it->second->expires < std::chrono::steady_clock::now()) {
      // The list node goes first, since erasing from the index invalidates the iterator that leads
      // to it.
      order.erase(it->second);
      index.erase(it);
      return std::nullopt;
    }
    order.splice(order.begin(), order, it->second);
    return it->second->host;
  }
  std::vector<Entry> Snapshot() const {
    std::lock_guard lock(mu);
    // Copies oldest first, so replaying the entries through Set, as PatchFrom does, leaves the
    // most recent at the front again.
    return {order.rbegin(), order.rend()};
  }
};

ResolverEnhancer::ResolverEnhancer(EnhancerOptions options) : options_(std::move(options)) {
  // Pools that the mode or the ipv6 setting rules out are dropped here, so later methods only need
  // to test the pointers.
  if (options_.mode != DNSMode::FakeIP) options_.pool = options_.pool6 = nullptr;
  if (!options_.ipv6) options_.pool6 = nullptr;
  if (options_.mode != DNSMode::Normal) mapping_ = std::make_unique<Mapping>();
}
// Must be defined here, where Mapping is a complete type, as destroying mapping_ needs it.
ResolverEnhancer::~ResolverEnhancer() = default;

bool ResolverEnhancer::MappingEnabled() const {
  return options_.mode == DNSMode::FakeIP || options_.mode == DNSMode::Mapping;
}

bool ResolverEnhancer::IsFakeIP(const IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (options_.pool && options_.pool->Contains(ip)) || (options_.pool6 && options_.pool6->Contains(ip));
}

bool ResolverEnhancer::IsExistFakeIP(const IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (options_.pool && options_.pool->Exist(ip)) || (options_.pool6 && options_.pool6->Exist(ip));
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IpAddr& addr) const {
  if (!FakeIPEnabled()) return false;
  IpAddr ip = addr.Unmap();
  return (options_.pool && options_.pool->Broadcast() == ip) || (options_.pool6 && options_.pool6->Broadcast() == ip);
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const IpAddr& addr) const {
  IpAddr ip = addr.Unmap();
  if (options_.pool) {
    if (auto host = options_.pool->LookBack(ip)) return host;
  }
  if (options_.pool6) {
    if (auto host = options_.pool6->LookBack(ip)) return host;
  }
  if (mapping_) return mapping_->Get(ip);
  return std::nullopt;
}

void ResolverEnhancer::InsertHostByIP(const IpAddr& ip, std::string_view host) const {
  // The entry has no expiry, but it can still be evicted as the least recently used once the
  // mapping is full.
  if (mapping_) mapping_->Set(ip.Unmap(), host, std::chrono::steady_clock::time_point::max());
}

void ResolverEnhancer::InsertMapping(const IpAddr& ip, std::string_view host, std::chrono::seconds ttl) const {
  if (!mapping_) return;
  // A ttl of zero would expire at once; with the floor the host can still be found for about a
  // second.
  if (ttl < std::chrono::seconds(1)) ttl = std::chrono::seconds(1);
  mapping_->Set(ip.Unmap(), host, std::chrono::steady_clock::now() + ttl);
}

Error ResolverEnhancer::FlushFakeIP() const {
  std::vector<Error> errs;
  // Both pools are flushed even when the first one fails, and the errors are joined. The mapping
  // is left as it is.
  if (options_.pool) {
    if (auto err = options_.pool->FlushFakeIP()) errs.push_back(err);
  }
  if (options_.pool6) {
    if (auto err = options_.pool6->FlushFakeIP()) errs.push_back(err);
  }
  return errs.empty() ? Error() : Error::Join(std::move(errs));
}

// Entries keep their expiry times, and one already stored here for the same address is overwritten
// by the previous enhancer's.
void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) const {
  if (mapping_ && previous.mapping_) {
    for (const auto& e : previous.mapping_->Snapshot()) mapping_->Set(e.ip, e.host, e.expires);
  }
  if (options_.pool && previous.options_.pool) options_.pool->CloneFrom(*previous.options_.pool);
  if (options_.pool6 && previous.options_.pool6) options_.pool6->CloneFrom(*previous.options_.pool6);
}

void ResolverEnhancer::StoreFakePoolState() const {
  if (options_.pool) options_.pool->StoreState();
  if (options_.pool6) options_.pool6->StoreState();
}

Result<std::shared_ptr<ResolverEnhancer>> NewEnhancer(const Config& config, bool persist,
                                                      const ResolverEnhancer* previous) {
  EnhancerOptions o;
  o.ipv6 = config.IPv6;
  o.mode = config.EnhancedMode;
  o.use_hosts = config.UseHosts;
  o.fake_ip_ttl = config.FakeIPTTL;
  auto make = [&](const IpPrefix& range, const std::shared_ptr<fakeip::Pool>& old)
      -> Result<std::shared_ptr<fakeip::Pool>> {
    fakeip::PoolOptions po{range, persist};
    // Sharing the old pool when the options are equal keeps the addresses it has given out.
    if (old && old->SameOptions(po)) return old;
    return fakeip::Pool::New(po);
  };
  if (config.EnhancedMode == DNSMode::FakeIP) {
    o.skipper = config.FakeIPSkipper;
    if (config.FakeIPRange) {
      auto pool = make(*config.FakeIPRange, previous ? previous->Options().pool : nullptr);
      if (!pool) return pool.error();
      o.pool = std::move(*pool);
    }
    if (config.FakeIPRange6 && config.IPv6) {
      auto pool = make(*config.FakeIPRange6, previous ? previous->Options().pool6 : nullptr);
      if (!pool) return pool.error();
      o.pool6 = std::move(*pool);
    }
  }
  return std::make_shared<ResolverEnhancer>(std::move(o));
}

std::shared_ptr<const ResolverEnhancer> CurrentEnhancer() { return g_enhancer.load(); }

void SetEnhancer(std::shared_ptr<const ResolverEnhancer> enhancer) {
  // A copy is stored first because the move below empties enhancer.
  g_enhancer.store(enhancer);
  resolver::SetEnhancer(std::move(enhancer));
}

}  // namespace vornik::dns
