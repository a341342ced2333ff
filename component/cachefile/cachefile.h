// The kernel's small persistent store ("cache.db" in the home directory):
// group selections, fake-IP assignments, download entity tags, subscription
// information and the controller's key-value storage. Opened on first use;
// when it cannot be opened every operation does nothing.
//
// Reads go straight to the store (and see writes still queued); writes are
// queued and committed in batches by one background thread, so callers on
// I/O threads never wait for the disk.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/addr.h"

namespace vornik::cachefile {

// The entity tag of a download and the MD5 of the content it names.
struct ETagRecord {
  std::array<std::uint8_t, 16> hash{};
  std::string etag;
  std::int64_t time = 0;  // Unix seconds of storing
  bool Empty() const { return etag.empty() && time == 0; }
};

// The "store-selected" switch; on until a configuration turns it off.
void SetStoreSelected(bool on);
bool StoreSelected();

// Selections survive restarts only while "store-selected" is on.
void SetSelected(std::string_view group, std::string_view member);
std::map<std::string, std::string, std::less<>> SelectedMap();

void SetETagWithHash(std::string_view url, const ETagRecord& record);
ETagRecord GetETagWithHash(std::string_view url);

void SetSubscriptionInfo(std::string_view provider, std::string_view raw);
std::string GetSubscriptionInfo(std::string_view provider);

inline constexpr std::size_t kStorageKeyMax = 64;
inline constexpr std::size_t kStorageDataMax = 1048576;
inline constexpr std::size_t kStorageEntriesMax = 16384;
std::optional<std::string> GetStorage(std::string_view key);
void SetStorage(std::string_view key, std::string_view data);
void DeleteStorage(std::string_view key);

// A view bound to the IPv4 ("fakeip") or IPv6 ("fakeip6") bucket. Host
// names and raw addresses are kept apart, and the pool's own state lives in
// a bucket of its own, so no queried name can read or overwrite either.
class FakeIpStore {
 public:
  explicit FakeIpStore(bool v6) : v6_(v6) {}
  std::optional<IpAddr> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const IpAddr& ip) const;
  std::optional<std::string> GetByIP(const IpAddr& ip) const;
  void PutByIP(const IpAddr& ip, std::string_view host) const;
  void DelByIP(const IpAddr& ip) const;
  void FlushFakeIP() const;

  // The pool's state records ("key-offset-fake-ip", "key-cycle-fake-ip").
  std::optional<IpAddr> GetState(std::string_view key) const;
  void PutState(std::string_view key, const IpAddr& ip) const;
  void DelState(std::string_view key) const;

 private:
  bool v6_;
};

// True once the store opened; false when running without persistence.
// Opens it on first call.
bool Available();
// Returns once every write queued so far is committed (or failed).
void Sync();
// Commits what is queued and closes; the next operation opens it again.
void Close();

}  // namespace vornik::cachefile
