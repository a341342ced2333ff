/*
 * Maps host names to addresses from a reserved prefix and back again. Addresses are handled as
 * 128-bit numbers, so both families share the same arithmetic. A Pool works in one of two modes
 * fixed by New: with memory_ set, slots in a Memory are recycled by least recent use; without it,
 * pairs live in the cache file and offset_ and cycle_ track the position. Restore reads that
 * position back at creation, and StoreState has to be called to save it. The mutex guards
 * whichever state is in use.
 */
#include "component/fakeip/pool.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "component/cachefile/cachefile.h"

namespace vornik::fakeip {
namespace {

using U128 = unsigned __int128;
constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
// Only the presence of this key matters to Restore; the address stored under it is not read.
constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

U128 ToU128(const IpAddr& ip) {
  U128 v = 0;
  int n = ip.Is4() ? 4 : 16;
  // The first byte ends up most significant, so adding 1 to the number gives the next address.
  for (int i = 0; i < n; ++i) v = (v << 8) | ip.Bytes()[i];
  return v;
}

IpAddr FromU128(U128 v, bool v4) {
  // The number alone does not tell the family, hence the flag; for IPv4 the low 32 bits are kept.
  if (v4) return IpAddr::V4(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b;
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  return IpAddr::V6(b);
}

// Together with std::equal_to<> this lets by_host be searched by string_view without building a
// std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Lower-cases into buf when the name fits, so a known name costs no allocation.
std::string_view LowerInto(std::string_view host, std::array<char, 256>& buf, std::string& spill) {
  // The result points into buf or spill, so both must outlive it. Only ASCII letters are folded,
  // and the length never changes.
  char* out = buf.data();
  if (host.size() > buf.size()) {
    spill.assign(host);
    out = spill.data();
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return {out, host.size()};
}

constexpr std::uint32_t kNil = UINT32_MAX;

}  // namespace

// One slot per address (index = address - first), linked in use order.
struct Pool::Memory {
  struct Slot {
    std::string host;
    // Links are indexes and not pointers, so they survive growth of the vector and the
    // whole-struct copy in CloneFrom.
    std::uint32_t prev = kNil, next = kNil;
  };
  std::size_t capacity = 0;
  std::vector<Slot> slots;  // grows up to capacity
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> by_host;
  std::uint32_t head = kNil, tail = kNil;  // most and least recently used

  // The slot must be in the list. A missing neighbour means that head or tail is what has to be
  // moved.
  void Unlink(std::uint32_t i) {
    auto& s = slots[i];
    (s.prev == kNil ? head : slots[s.prev].next) = s.next;
    (s.next == kNil ? tail : slots[s.next].prev) = s.prev;
    s.prev = s.next = kNil;
  }
  // The slot must not be in the list already, so Touch unlinks it first.
  void PushFront(std::uint32_t i) {
    auto& s = slots[i];
    s.prev = kNil;
    s.next = head;
    if (head != kNil) slots[head].prev = i;
    head = i;
    if (tail == kNil) tail = i;
  }
  void Touch(std::uint32_t i) {
    if (head == i) return;
    Unlink(i);
    PushFront(i);
  }
  bool Live(std::uint32_t i) const { return i < slots.size() && !slots[i].host.empty(); }

  // The caller must have found that the name has no slot yet. The returned index added to first_
  // gives the address.
  std::uint32_t Assign(std::string_view host) {
    std::uint32_t i;
    if (slots.size() < capacity) {
      i = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    } else {
      // Full: the address nobody asked about for longest changes owner.
      i = tail;
      // The old name is the key to erase, so this has to happen before the slot's host is
      // overwritten.
      by_host.erase(slots[i].host);
      Unlink(i);
    }
    slots[i].host.assign(host);
    by_host.emplace(slots[i].host, i);
    PushFront(i);
    return i;
  }
  void Clear() {
    slots.clear();
    by_host.clear();
    head = tail = kNil;
  }
};

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::New(const PoolOptions& options) {
  const auto& net = options.ipnet;
  if (!net.addr.Valid() || net.bits < 0 || net.bits > net.addr.BitLen()) return Error::New("ipnet don't have valid ip");
  std::shared_ptr<Pool> p(new Pool());
  p->v4_ = net.addr.Is4();
  int host_bits = net.addr.BitLen() - net.bits;
  U128 base = ToU128(net.addr.Prefix(net.bits));
  // Shifting a 128-bit value by 128 is undefined, so a prefix of length 0 in IPv6 gets its mask
  // directly.
  U128 mask = host_bits >= 128 ? ~U128(0) : ((U128(1) << host_bits) - 1);
  p->ipnet_ = {net.addr.Prefix(net.bits), net.bits};
  p->first_ = base + 4;
  p->last_ = base | mask;
  // A /29 in IPv4 is the smallest that works: first_ is base + 4 and last_ is base + 7, leaving +
  // 4, + 5 and + 6. The test on host_bits also covers a tiny prefix at the very top of the IPv6
  // range, where base + 4 wraps to a small number.
  if (host_bits < 3 || p->first_ >= p->last_) return Error::New("ipnet don't have valid ip");
  p->gateway_ = FromU128(base + 1, p->v4_);
  p->broadcast_ = FromU128(p->last_, p->v4_);
  // Allocate steps before it uses the position, so starting one below makes first_ the first
  // address given out.
  p->offset_ = p->first_ - 1;
  p->persist_ = p->persist_asked_ = options.persist;
  if (p->persist_ && !cachefile::Available()) {
    // Without the file the pool would forget everything anyway: remember in memory.
    p->persist_ = false;
  }
  if (!p->persist_) {
    p->memory_ = std::make_unique<Memory>();
    // last_ itself is excluded, so the difference is the exact count: 3 for a /29. It is at least
    // 1, which means a full pool always has a tail to reuse.
    U128 n = p->last_ - p->first_;
    p->memory_->capacity = n > kMemoryPoolMax ? kMemoryPoolMax : static_cast<std::size_t>(n);
  } else {
    // Needs the range, the family and the starting offset set above. No lock is taken, because
    // nobody else has the pool yet.
    p->Restore();
  }
  return p;
}

IpAddr Pool::Lookup(std::string_view host) {
  std::array<char, 256> buf;
  std::string spill;
  std::string_view name = LowerInto(host, buf, spill);
  std::lock_guard lock(mu_);
  if (memory_) {
    auto& m = *memory_;
    std::uint32_t i;
    if (auto it = m.by_host.find(name); it != m.by_host.end()) {
      i = it->second;
      m.Touch(i);
    } else {
      i = m.Assign(name);
    }
    return FromU128(first_ + i, v4_);
  }
  cachefile::FakeIpStore store(!v4_);
  // A stored address outside the present prefix is ignored and the name gets a new one.
  if (auto ip = store.GetByHost(name); ip && Contains(*ip)) return *ip;
  return Allocate(name);
}

IpAddr Pool::Allocate(std::string_view host) {
  cachefile::FakeIpStore store(!v4_);
  ++offset_;
  // With a /29, after + 6 the position reaches + 7, which is last_, and returns to + 4. From then
  // on cycle_ marks every address as possibly taken.
  if (offset_ >= last_ || offset_ < first_) {
    cycle_ = true;
    offset_ = first_;
  }
  IpAddr ip = FromU128(offset_, v4_);
  // The address's former pair is removed before the new one is written in both directions.
  if (cycle_ || store.GetByIP(ip)) store.DelByIP(ip);
  store.PutByIP(ip, host);
  store.PutByHost(host, ip);
  return ip;
}

std::optional<std::string> Pool::LookBack(const IpAddr& addr) {
  IpAddr ip = addr.Unmap();
  if (!Contains(ip)) return std::nullopt;
  U128 v = ToU128(ip);
  std::lock_guard lock(mu_);
  if (memory_) {
    // The gateway and the other reserved addresses lie below first_; without the first test the
    // unsigned subtraction would wrap.
    if (v < first_ || v - first_ >= memory_->slots.size()) return std::nullopt;
    auto i = static_cast<std::uint32_t>(v - first_);
    if (!memory_->Live(i)) return std::nullopt;
    // Looking an address back counts as use, so one that still receives connections is not the
    // next to be reassigned. Exist leaves the order alone.
    memory_->Touch(i);
    return memory_->slots[i].host;
  }
  return cachefile::FakeIpStore(!v4_).GetByIP(ip);
}

bool Pool::Exist(const IpAddr& addr) {
  IpAddr ip = addr.Unmap();
  if (!Contains(ip)) return false;
  U128 v = ToU128(ip);
  std::lock_guard lock(mu_);
  if (memory_) return v >= first_ && v - first_ < memory_->slots.size() && memory_->Live(static_cast<std::uint32_t>(v - first_));
  return cachefile::FakeIpStore(!v4_).GetByIP(ip).has_value();
}

void Pool::CloneFrom(Pool& previous) {
  // Locking the same mutex twice below would be undefined.
  if (&previous == this) return;
  // Takes both locks without risk of deadlock, even if two pools clone from each other at once.
  std::scoped_lock lock(mu_, previous.mu_);
  // Slot indexes and the position are relative to first_, so in another range they would name
  // different addresses.
  bool same_range = first_ == previous.first_ && last_ == previous.last_ && v4_ == previous.v4_;
  if (!same_range) return;
  if (memory_ && previous.memory_) {
    auto capacity = memory_->capacity;
    *memory_ = *previous.memory_;
    memory_->capacity = capacity;
  }
  if (memory_.get() != nullptr && !previous.memory_) return;  // the file's pairs can't come along
  offset_ = previous.offset_;
  cycle_ = previous.cycle_;
}

Error Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  if (memory_) memory_->Clear();
  else cachefile::FakeIpStore(!v4_).FlushFakeIP();
  cycle_ = false;
  // Back to the state New sets up: the next cache-file allocation yields first_ again.
  offset_ = first_ - 1;
  return {};
}

void Pool::StoreState() {
  std::lock_guard lock(mu_);
  if (memory_) return;
  cachefile::FakeIpStore store(!v4_);
  IpAddr off = FromU128(offset_, v4_);
  store.PutState(kOffsetKey, off);
  if (cycle_) store.PutState(kCycleKey, off);
  else store.DelState(kCycleKey);
}

void Pool::Restore() {
  cachefile::FakeIpStore store(!v4_);
  if (store.GetState(kCycleKey)) cycle_ = true;
  if (auto off = store.GetState(kOffsetKey)) {
    U128 v = ToU128(*off);
    // first_ - 1 is accepted because StoreState saves exactly that when nothing has been
    // allocated; last_ is never a valid position.
    if (off->Is4() == v4_ && Contains(*off) && v >= first_ - 1 && v < last_) {
      offset_ = v;
    } else {
      // offset_ needs no reset, as New has already put it at the start.
      store.FlushFakeIP();  // the range changed: the old pairs mean nothing now
      cycle_ = false;
    }
  } else if (store.GetByIP(FromU128(first_, v4_))) {
    store.FlushFakeIP();  // pairs without a position: start over
    cycle_ = false;
  }
}

std::size_t Pool::Size() {
  std::lock_guard lock(mu_);
  // Pairs in the cache file are not counted; such a pool reports 0.
  return memory_ ? memory_->by_host.size() : 0;
}

}  // namespace vornik::fakeip
