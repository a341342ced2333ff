// Until the store lands every operation behaves as when the file cannot be
// opened: nothing is kept, nothing is read back.
#include "component/cachefile/cachefile.h"

#include <atomic>

namespace vornik::cachefile {
namespace {
std::atomic<bool> store_selected{true};
}  // namespace

void SetStoreSelected(bool on) { store_selected.store(on, std::memory_order_relaxed); }
bool StoreSelected() { return store_selected.load(std::memory_order_relaxed); }

void SetSelected(std::string_view, std::string_view) {}
std::map<std::string, std::string, std::less<>> SelectedMap() { return {}; }
void SetETagWithHash(std::string_view, const ETagRecord&) {}
ETagRecord GetETagWithHash(std::string_view) { return {}; }
void SetSubscriptionInfo(std::string_view, std::string_view) {}
std::string GetSubscriptionInfo(std::string_view) { return {}; }
std::optional<std::string> GetStorage(std::string_view) { return std::nullopt; }
void SetStorage(std::string_view, std::string_view) {}
void DeleteStorage(std::string_view) {}

std::optional<boost::asio::ip::address> FakeIpStore::GetByHost(std::string_view) const { return std::nullopt; }
void FakeIpStore::PutByHost(std::string_view, const boost::asio::ip::address&) const {}
std::optional<std::string> FakeIpStore::GetByIP(const boost::asio::ip::address&) const { return std::nullopt; }
void FakeIpStore::PutByIP(const boost::asio::ip::address&, std::string_view) const {}
void FakeIpStore::DelByIP(const boost::asio::ip::address&) const {}
void FakeIpStore::FlushFakeIP() const {}

bool Available() { return false; }
void Close() {}

}  // namespace vornik::cachefile
