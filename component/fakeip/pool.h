// A fake-IP pool: one address per host name, handed out from a private
// prefix, so that a connection to the address can be routed by the name.
//
// The gateway (network + 1), network + 2 and + 3 and the last address are
// never handed out. In memory the pool keeps one entry per address it can
// hand out and reuses the least recently used one once all are taken; with
// the cache file it hands addresses out in ascending order, wrapping at the
// end, and keeps the pairs across restarts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"

namespace vornik::fakeip {

// The most addresses a memory pool tracks; larger prefixes reuse addresses
// past this many.
inline constexpr std::size_t kMemoryPoolMax = 1u << 18;

struct PoolOptions {
  IpPrefix ipnet;
  bool persist = false;  // keep the pairs in the cache file
};

class Pool {
 public:
  // "ipnet don't have valid ip" when the prefix leaves nothing to hand out.
  static Result<std::shared_ptr<Pool>> New(const PoolOptions& options);
  ~Pool();

  // The host's address, allocating one when it has none.
  IpAddr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const IpAddr& ip);
  bool Exist(const IpAddr& ip);

  IpAddr Gateway() const { return gateway_; }
  IpAddr Broadcast() const { return broadcast_; }
  const IpPrefix& IPNet() const { return ipnet_; }
  // Inside the prefix; no lock.
  bool Contains(const IpAddr& ip) const { return ipnet_.Contains(ip.Unmap()); }
  bool Persistent() const { return persist_; }
  // Built from the same options: a new configuration can keep this pool.
  bool SameOptions(const PoolOptions& o) const {
    return o.ipnet.bits == ipnet_.bits && o.ipnet.addr.Prefix(o.ipnet.bits) == ipnet_.addr && o.persist == persist_asked_;
  }

  // Takes over the previous pool's assignments (memory pools of the same
  // range) and its position when the ranges match.
  void CloneFrom(Pool& previous);
  Error FlushFakeIP();
  // Saves the allocation position (cache-file pools only).
  void StoreState();
  // Addresses currently assigned (memory pools).
  std::size_t Size();

  struct Memory;

 private:
  Pool() = default;
  IpAddr Allocate(std::string_view host);  // cache-file allocation, lock held
  void Restore();

  IpPrefix ipnet_;
  IpAddr gateway_, broadcast_;
  bool v4_ = true;
  unsigned __int128 first_ = 0, last_ = 0, offset_ = 0;
  bool cycle_ = false;
  bool persist_ = false;
  bool persist_asked_ = false;
  std::mutex mu_;
  std::unique_ptr<Memory> memory_;
};

}  // namespace vornik::fakeip
