/*
 * Maps the kernel's persistent records onto named buckets of a key-value store. Selections and
 * subscription information are stored as plain text, entity tags and controller storage as msgpack
 * maps with a time stamp, and fake-IP entries as raw address bytes. Values that fail to decode are
 * treated as absent, so a damaged record costs its content but does not stop the caller. Most
 * functions are a single store call; SetStorage instead passes a callback that evicts old entries
 * and writes the new one in the same transaction.
 */
#include "component/cachefile/cachefile.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "component/cachefile/msgpack.h"
#include "component/cachefile/store.h"
#include "log/log.h"

namespace vornik::cachefile {
namespace {

constexpr std::string_view kSelected = "selected";
constexpr std::string_view kETag = "etag";
constexpr std::string_view kSubscription = "subscriptioninfo";
constexpr std::string_view kStorage = "storage";

// Relaxed order is enough because the flag guards no other data.
std::atomic<bool> store_selected{true};

// Splits the nanoseconds since the epoch: 1500000000 becomes 1 second and 500000000 nanoseconds.
msgpack::Timestamp NowStamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return {ns.count() / 1000000000, static_cast<std::uint32_t>(ns.count() % 1000000000)};
}

// Keys of the fake-IP buckets: a tag byte keeps host names and raw
// addresses apart (the name "\x7f\0\0\x01" is not the address 127.0.0.1).
std::string HostKey(std::string_view host) {
  std::string k;
  k.reserve(host.size() + 1);
  k.push_back('h');
  k.append(host);
  return k;
}
// The key is 5 bytes long for IPv4 and 17 for IPv6, tag included.
std::string IpKey(const IpAddr& ip) {
  std::string k(1, 'a');
  k.append(reinterpret_cast<const char*>(ip.Bytes().data()), ip.Is4() ? 4 : 16);
  return k;
}
// Values carry no tag. An invalid address is stored as an empty value, which IpFromValue rejects
// by its length, so it reads back as absent.
std::string IpValue(const IpAddr& ip) {
  if (!ip.Valid()) return {};
  return std::string(reinterpret_cast<const char*>(ip.Bytes().data()), ip.Is4() ? 4 : 16);
}
std::optional<IpAddr> IpFromValue(std::string_view v) {
  if (v.size() == 4) {
    std::array<std::uint8_t, 4> b;
    std::copy(v.begin(), v.end(), b.begin());
    return IpAddr::V4(b);
  }
  if (v.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::copy(v.begin(), v.end(), b.begin());
    return IpAddr::V6(b);
  }
  return std::nullopt;
}

struct StorageEntry {
  std::string key;
  std::size_t size = 0;
  msgpack::Timestamp time;
};

// Returns the payload and its time. Data may be binary or a string; a record that lacks either
// field, or has one of another type, counts as corrupt.
std::optional<std::pair<std::string, msgpack::Timestamp>> DecodeStorage(std::string_view raw) {
  auto m = msgpack::Decode(raw);
  if (!m) return std::nullopt;
  auto data = m->find("Data");
  auto time = m->find("Time");
  if (data == m->end() || time == m->end()) return std::nullopt;
  auto* ts = std::get_if<msgpack::Timestamp>(&time->second);
  if (!ts) return std::nullopt;
  if (auto* b = std::get_if<std::basic_string<std::uint8_t>>(&data->second))
    return std::pair{std::string(b->begin(), b->end()), *ts};
  if (auto* s = std::get_if<std::string>(&data->second)) return std::pair{*s, *ts};
  return std::nullopt;
}

}  // namespace

void SetStoreSelected(bool on) { store_selected.store(on, std::memory_order_relaxed); }
bool StoreSelected() { return store_selected.load(std::memory_order_relaxed); }

void SetSelected(std::string_view group, std::string_view member) {
  if (!StoreSelected()) return;
  store::Put(kSelected, group, member);
}

std::map<std::string, std::string, std::less<>> SelectedMap() {
  // Turning the switch off hides selections stored earlier but does not delete them.
  if (!StoreSelected()) return {};
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [k, v] : store::Scan(kSelected)) out.emplace(std::move(k), std::move(v));
  return out;
}

void SetETagWithHash(std::string_view url, const ETagRecord& record) {
  msgpack::Map m;
  m["Hash"] = std::basic_string<std::uint8_t>(record.hash.begin(), record.hash.end());
  m["ETag"] = record.etag;
  // A zero time is replaced by the current one, so a stored record does not read back as Empty
  // even when its tag is blank.
  m["Time"] = record.time ? msgpack::Timestamp{record.time, 0} : NowStamp();
  store::Put(kETag, url, msgpack::Encode(m));
}

// Each field is decoded on its own, and one that is missing or of the wrong type keeps its
// default. With no readable record at all, the result is Empty.
ETagRecord GetETagWithHash(std::string_view url) {
  auto raw = store::Get(kETag, url);
  if (!raw) return {};
  auto m = msgpack::Decode(*raw);
  if (!m) return {};
  ETagRecord out;
  if (auto it = m->find("Hash"); it != m->end()) {
    // A hash of any other length is ignored and stays all zero; copying a longer one would overrun
    // the array.
    if (auto* b = std::get_if<std::basic_string<std::uint8_t>>(&it->second); b && b->size() == out.hash.size())
      std::copy(b->begin(), b->end(), out.hash.begin());
  }
  if (auto it = m->find("ETag"); it != m->end()) {
    if (auto* s = std::get_if<std::string>(&it->second)) out.etag = *s;
  }
  if (auto it = m->find("Time"); it != m->end()) {
    if (auto* t = std::get_if<msgpack::Timestamp>(&it->second)) out.time = t->seconds;
  }
  return out;
}

void SetSubscriptionInfo(std::string_view provider, std::string_view raw) { store::Put(kSubscription, provider, raw); }
// A provider with no record and one with an empty record both give "".
std::string GetSubscriptionInfo(std::string_view provider) { return store::Get(kSubscription, provider).value_or(""); }

std::optional<std::string> GetStorage(std::string_view key) {
  auto raw = store::Get(kStorage, key);
  if (!raw) return std::nullopt;
  auto entry = DecodeStorage(*raw);
  if (!entry) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, "invalid storage record");
    // Removing the bad record lets later reads find nothing instead of failing and warning again.
    store::Delete(kStorage, key);
    return std::nullopt;
  }
  return std::move(entry->first);
}

// Limits are inclusive: a 64-byte key and a payload of 1048576 bytes still pass. Anything larger
// is logged and dropped, and the value stored before stays.
void SetStorage(std::string_view key, std::string_view data) {
  if (key.size() > kStorageKeyMax) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, kStorageKeyMax);
    return;
  }
  if (data.size() > kStorageDataMax) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, kStorageDataMax);
    return;
  }
  msgpack::Map m;
  m["Data"] = std::basic_string<std::uint8_t>(data.begin(), data.end());
  m["Time"] = NowStamp();
  auto encoded = msgpack::Encode(m);
  // The update is queued and may run after the caller has returned, so the callback captures
  // copies and not the key and data views.
  std::string k(key);
  std::size_t size = data.size();
  store::Update(kStorage, key, encoded, [k, size, encoded](Txn& txn) {
    std::vector<StorageEntry> others;
    std::size_t sum = 0;
    for (auto& [ek, ev] : txn.Scan(kStorage)) {
      auto entry = DecodeStorage(ev);
      if (!entry) {
        log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", ek, "invalid storage record");
        txn.Delete(kStorage, ek);
        continue;
      }
      // The record being replaced must not count against the limits, or overwriting a large value
      // could evict others for no reason. It is not an eviction candidate either.
      if (ek == k) continue;
      sum += entry->first.size();
      others.push_back({ek, entry->first.size(), entry->second});
    }
    // Oldest first; the key settles equal times, so the order does not depend on the scan.
    std::sort(others.begin(), others.end(), [](const StorageEntry& a, const StorageEntry& b) {
      if (a.time.seconds != b.time.seconds) return a.time.seconds < b.time.seconds;
      if (a.time.nanos != b.time.nanos) return a.time.nanos < b.time.nanos;
      return a.key < b.key;
    });
    std::size_t count = others.size();
    // Payload bytes alone count towards the size limit. With 300000 new bytes and others of
    // 400000, 300000 and 200000 from oldest to newest, the total of 1200000 is too much; dropping
    // the oldest leaves 800000 and the loop stops. The count test uses >= to leave a place for the
    // new entry: 16384 others shrink to 16383. As the payload itself was checked against the
    // limit, it fits at the latest when others is used up.
    for (auto it = others.begin(); it != others.end() && (size + sum > kStorageDataMax || count >= kStorageEntriesMax);
         ++it) {
      txn.Delete(kStorage, it->key);
      log::Infoln("[CacheFile] evict storage entry %s to make room for %s", it->key, k);
      sum -= it->size;
      --count;
    }
    if (!txn.Put(kStorage, k, encoded))
      log::Warnln("[CacheFile] write cache to %s failed: %s", store::Path(), txn.LastError());
  });
}

void DeleteStorage(std::string_view key) { store::Delete(kStorage, key); }

namespace {
std::string_view FakeBucket(bool v6) { return v6 ? "fakeip6" : "fakeip"; }
std::string_view StateBucket(bool v6) { return v6 ? "fakeip6-state" : "fakeip-state"; }
}  // namespace

std::optional<IpAddr> FakeIpStore::GetByHost(std::string_view host) const {
  auto v = store::Get(FakeBucket(v6_), HostKey(host));
  if (!v) return std::nullopt;
  return IpFromValue(*v);
}
// Writes the host-to-address direction only; PutByIP writes the other, and a full assignment needs
// both.
void FakeIpStore::PutByHost(std::string_view host, const IpAddr& ip) const {
  store::Put(FakeBucket(v6_), HostKey(host), IpValue(ip));
}
std::optional<std::string> FakeIpStore::GetByIP(const IpAddr& ip) const {
  if (!ip.Valid()) return std::nullopt;
  return store::Get(FakeBucket(v6_), IpKey(ip));
}
void FakeIpStore::PutByIP(const IpAddr& ip, std::string_view host) const {
  if (!ip.Valid()) return;
  store::Put(FakeBucket(v6_), IpKey(ip), host);
}
void FakeIpStore::DelByIP(const IpAddr& ip) const {
  if (!ip.Valid()) return;
  // The host has to be read before the address record goes, as that record is the only link to the
  // host's own entry.
  auto host = GetByIP(ip);
  store::Delete(FakeBucket(v6_), IpKey(ip));
  if (host) store::Delete(FakeBucket(v6_), HostKey(*host));
}
// Clears the assignments together with the pool's state, for this address family only.
void FakeIpStore::FlushFakeIP() const {
  store::DropBucket(FakeBucket(v6_));
  store::DropBucket(StateBucket(v6_));
}
// State values are addresses too, so a record of any length other than 4 or 16 bytes gives the
// same result as a missing one.
std::optional<IpAddr> FakeIpStore::GetState(std::string_view key) const {
  auto v = store::Get(StateBucket(v6_), key);
  if (!v) return std::nullopt;
  return IpFromValue(*v);
}
void FakeIpStore::PutState(std::string_view key, const IpAddr& ip) const {
  store::Put(StateBucket(v6_), key, IpValue(ip));
}
void FakeIpStore::DelState(std::string_view key) const { store::Delete(StateBucket(v6_), key); }

bool Available() { return store::Open(); }
void Sync() { store::Sync(); }
void Close() { store::Close(); }

}  // namespace vornik::cachefile
