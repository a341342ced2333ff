/*
 * Spreads connections over the members by one of three strategies. Dials, UDP setups and queries
 * all go through Pick, which takes the current member list and lets the strategy choose an index,
 * preferring members alive for the test URL. Consistent hashing depends only on the key, the list
 * and who is alive; round robin and sticky sessions also keep state, guarded by one mutex. The
 * hash strategies build their key from the user, or from the destination, joined by the source
 * address for sticky sessions.
 */
#include <list>
#include <random>
#include <unordered_map>

#include "adapter/outboundgroup/group_base.h"
#include "adapter/outboundgroup/public_suffix.h"

namespace vornik::outboundgroup {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kHashTries = 5;
constexpr int kStickyTries = 4;
constexpr std::size_t kStickyEntries = 1000;
constexpr auto kStickyLifetime = std::chrono::seconds(600);

// Seeded once per process, never zero, so keys do not map the same way in
// every run.
std::uint64_t Seed() {
  static const std::uint64_t seed = [] {
    // Each draw gives 32 bits, so two of them fill the seed. The static initializer runs once even
    // if several threads arrive together.
    std::random_device rd;
    std::uint64_t s = 0;
    while (s == 0) s = (std::uint64_t(rd()) << 32) | rd();
    return s;
  }();
  return seed;
}

// A seeded 64-bit string hash fed piece by piece, so keys made of parts
// are never assembled in memory.
class KeyHash {
 public:
  KeyHash() : h_(0xcbf29ce484222325ull ^ Seed()) {}
  // Works byte by byte, so only the joined bytes count, not how they were split into calls.
  void Add(std::string_view s) {
    for (unsigned char c : s) {
      h_ ^= c;
      h_ *= 0x100000001b3ull;
    }
  }
  std::uint64_t Sum() const {
    // Final avalanche: FNV's low bits alone spread poorly.
    std::uint64_t x = h_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
  }

 private:
  std::uint64_t h_;
};

// Lamping and Veach's jump consistent hash.
std::size_t JumpHash(std::uint64_t key, std::size_t buckets) {
  // Returns an index below buckets, which must be at least 1: with 0 the loop never runs and -1
  // turns into a huge index. The quotient is at least 1, so j always moves past b and the loop
  // ends; with one bucket, b is 0 after the first round and the result is 0. Adding a bucket moves
  // only about one key in that many.
  std::int64_t b = -1, j = 0;
  while (j < static_cast<std::int64_t>(buckets)) {
    b = j;
    key = key * 2862933555777941757ull + 1;
    j = static_cast<std::int64_t>(double(b + 1) * (double(std::int64_t(1) << 31) / double((key >> 33) + 1)));
  }
  return static_cast<std::size_t>(b);
}

// Text of an IP without allocating after the first use on a thread.
std::string_view IpText(const IpAddr& ip) {
  // The view points into this buffer and is overwritten by the next call on the same thread, so it
  // must be hashed at once.
  thread_local std::string buffer;
  buffer.clear();
  ip.AppendTo(buffer);
  return buffer;
}

// The host's registrable domain, the host itself when it is an IP literal,
// else the destination IP.
void AddBaseKey(KeyHash& h, const Metadata& md) {
  if (!md.Host.empty()) {
    if (IpAddr::Parse(md.Host)) {
      h.Add(md.Host);
      return;
    }
    if (auto domain = RegistrableDomain(md.Host); !domain.empty()) {
      h.Add(domain);
      return;
    }
  }
  if (md.DstIP.Valid()) h.Add(IpText(md.DstIP));
}

std::uint64_t BaseKey(const Metadata& md, bool in_user) {
  KeyHash h;
  if (in_user && !md.InUser.empty()) {
    h.Add(md.InUser);
  } else {
    AddBaseKey(h, md);
  }
  return h.Sum();
}

// With a user present and in_user set, the source address is left out, so a user keeps the same
// key from different devices.
std::uint64_t SourceDestinationKey(const Metadata& md, bool in_user) {
  KeyHash h;
  if (in_user && !md.InUser.empty()) {
    h.Add(md.InUser);
  } else {
    if (md.SrcIP.Valid()) h.Add(IpText(md.SrcIP));
    AddBaseKey(h, md);
  }
  return h.Sum();
}

// Wall clock time, used only to vary a hash input, so clock jumps do no harm.
std::uint64_t UnixNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Which member a source and destination went to, for at most ten minutes,
// least recently used dropped first.
class StickyCache {
 public:
  std::optional<std::size_t> Get(std::uint64_t key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Measured from the last Set. A hit moves the entry to the front but does not renew its time,
    // so even a busy entry expires.
    if (Clock::now() - it->second->written > kStickyLifetime) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    // Splicing moves the node without invalidating iterators, so the one stored in index_ stays
    // right.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->member;
  }
  void Set(std::uint64_t key, std::size_t member) {
    auto now = Clock::now();
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->member = member;
      it->second->written = now;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    // Makes room before inserting, which keeps the cache at kStickyEntries at most. The index goes
    // first because its key is read from the list entry about to be removed.
    if (index_.size() >= kStickyEntries) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front({key, member, now});
    index_[key] = order_.begin();
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::size_t member;
    Clock::time_point written;
  };
  std::list<Entry> order_;
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupOptions options, Strategy strategy, bool in_user)
      : GroupBase(std::move(options)), strategy_(strategy), in_user_(in_user) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& metadata) override {
    return DialThrough(Pick(metadata, true), metadata, true);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& metadata) override {
    return ListenThrough(Pick(metadata, true), metadata, false);
  }
  // Does not ask a member, since the one picked differs between connections.
  bool SupportUDP() const override { return !options().disable_udp; }
  bool IsL3Protocol(const Metadata& metadata) const override {
    return const_cast<LoadBalance*>(this)->Pick(metadata, false)->IsL3Protocol(metadata);
  }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override { return Pick(metadata, touch); }
  // No single member is current, so the name is empty.
  std::string Now() override { return {}; }

  Result<boost::json::object> MarshalJSON() const override {
    auto o = const_cast<LoadBalance*>(this)->BaseJson();
    o["testUrl"] = options().test_url;
    o["expectedStatus"] = options().expected_text;
    return o;
  }

 private:
  bool Alive(const ProxyPtr& p) const { return p->AliveForTestUrl(options().test_url); }

  // Holding members keeps the list alive while a strategy works on a reference to it. It is never
  // empty, so the strategies may take a remainder by its size and use front().
  ProxyPtr Pick(const Metadata& md, bool touch) {
    auto members = Members(touch);
    const auto& ps = *members;
    switch (strategy_) {
      case Strategy::ConsistentHashing: return ConsistentHashing(ps, md);
      case Strategy::RoundRobin: return RoundRobin(ps, touch);
      case Strategy::StickySessions: return StickySessions(ps, md);
    }
    return ps.front();
  }

  ProxyPtr ConsistentHashing(const std::vector<ProxyPtr>& ps, const Metadata& md) {
    std::uint64_t key = BaseKey(md, in_user_);
    // Trying the following keys keeps the choice repeatable: the same key meets the same sequence
    // of members, so it moves only when the list or a member's state changes.
    for (int i = 0; i < kHashTries; ++i, ++key) {
      const auto& p = ps[JumpHash(key, ps.size())];
      if (Alive(p)) return p;
    }
    // Few members live: any of them beats a dead one.
    for (const auto& p : ps)
      if (Alive(p)) return p;
    return ps.front();
  }

  ProxyPtr RoundRobin(const std::vector<ProxyPtr>& ps, bool touch) {
    std::lock_guard lock(mu_);
    const std::size_t n = ps.size();
    ProxyPtr pick;
    std::size_t examined = 0;
    while (examined < n) {
      // The remainder also brings an old turn back into range after the list has shrunk.
      const auto& p = ps[(next_ + examined) % n];
      ++examined;
      if (Alive(p)) {
        pick = p;
        break;
      }
    }
    // Only dials move the turn on.
    if (touch) next_ = (next_ + examined) % n;
    // With A, B, C, the turn at 1 and B dead, two are examined, C is picked and the turn becomes
    // (1 + 2) % 3 = 0, so A is next. If all are dead the turn stays put and A is returned.
    return pick ? pick : ps.front();
  }

  ProxyPtr StickySessions(const std::vector<ProxyPtr>& ps, const Metadata& md) {
    std::uint64_t key = SourceDestinationKey(md, in_user_);
    const std::size_t n = ps.size();
    std::lock_guard lock(mu_);
    auto cached = sticky_.Get(key);
    // A remembered index past the end of a shrunken list is ignored. Adding the time to the key
    // spreads new sessions over the members; stickiness comes from the cache, not from the hash.
    std::size_t first = cached && *cached < n ? *cached : JumpHash(key + UnixNanos(), n);
    std::size_t index = first;
    for (int i = 0; i < kStickyTries; ++i) {
      if (Alive(ps[index])) {
        // A cached choice that still holds is not written again, as that would renew its lifetime.
        if (!cached || index != first) sticky_.Set(key, index);
        return ps[index];
      }
      index = JumpHash(key + UnixNanos(), n);
    }
    // After kStickyTries misses the first member is remembered, alive or not. The next call for
    // this key starts there and draws again if it is dead.
    sticky_.Set(key, 0);
    return ps.front();
  }

  const Strategy strategy_;
  const bool in_user_;
  std::mutex mu_;  // the round-robin turn and the sticky cache
  std::size_t next_ = 0;
  StickyCache sticky_;
};

}  // namespace

ProxyAdapterPtr NewLoadBalance(GroupOptions options, Strategy strategy, bool hash_in_user) {
  return std::make_shared<LoadBalance>(std::move(options), strategy, hash_in_user);
}

}  // namespace vornik::outboundgroup
