// The kernel's small persistent store ("cache.db" in the home directory):
// group selections, fake-IP assignments, download entity tags, subscription
// information and the controller's key-value storage. Opened on first use;
// when it cannot be opened every operation does nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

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

std::optional<std::string> GetStorage(std::string_view key);
void SetStorage(std::string_view key, std::string_view data);
void DeleteStorage(std::string_view key);

// A view bound to the IPv4 ("fakeip") or IPv6 ("fakeip6") bucket.
class FakeIpStore {
 public:
  explicit FakeIpStore(bool v6) : v6_(v6) {}
  std::optional<boost::asio::ip::address> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const boost::asio::ip::address& ip) const;
  std::optional<std::string> GetByIP(const boost::asio::ip::address& ip) const;
  void PutByIP(const boost::asio::ip::address& ip, std::string_view host) const;
  void DelByIP(const boost::asio::ip::address& ip) const;
  void FlushFakeIP() const;

 private:
  bool v6_;
};

// True once the store opened; false when running without persistence.
bool Available();
void Close();

}  // namespace vornik::cachefile
