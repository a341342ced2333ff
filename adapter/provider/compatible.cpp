/*
 * Serves a fixed, in-memory list of proxies through the ProxyProvider interface. The list is set
 * at construction and handed to the health check, so both start from the same proxies. After that,
 * queries read the stored list, while touching, checking, task registration and closing are
 * forwarded to the health check. Initial starts the periodic checks, and destroying the provider
 * closes the health check.
 */
#include "adapter/provider/provider.h"
#include "common/json.h"

namespace vornik::provider {
namespace {

namespace asio = boost::asio;

// Go's zero time: a fixed list was never fetched.
constexpr std::string_view kNeverUpdated = "0001-01-01T00:00:00Z";

class CompatibleProvider final : public ProxyProvider {
 public:
  CompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc)
      : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {
    // Passes the member because the parameter of the same content was already moved from in the
    // initialiser list. hc_ is dereferenced here, so hc must not be null.
    hc_->SetProxies(proxies_);
  }
  // The background loop holds only the health check, so the last holder of
  // the provider ends it.
  ~CompatibleProvider() override { Close(); }

  const std::string& Name() const override { return name_; }
  vornik::VehicleType VehicleType() const override { return VehicleType::Compatible; }
  asio::awaitable<Error> Initial() override {
    co_await hc_->Start();
    co_return Error();
  }
  // There is no source to fetch again, so an update succeeds at once and leaves the list as it is.
  asio::awaitable<Error> Update() override { co_return Error(); }

  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  std::size_t Count() const override { return proxies_.size(); }
  // The list never changes.
  std::uint32_t Version() const override { return 0; }
  void Touch() override { hc_->Touch(); }
  asio::awaitable<void> HealthCheck() override { return hc_->Check(); }
  const std::string& HealthCheckURL() const override { return hc_->URL(); }
  void RegisterHealthCheckTask(std::string url, IntRanges<std::uint16_t> expected, std::string filter,
                               unsigned interval_seconds) override {
    hc_->RegisterTask(url, std::move(expected), filter, interval_seconds);
  }

  Result<boost::json::object> MarshalJSON() const override {
    json::array proxies;
    for (const auto& p : proxies_) {
      auto j = p->MarshalJSON();
      // One proxy that fails to serialise fails the whole call; no partial list is returned.
      if (!j) return j.error();
      proxies.push_back(std::move(j).value());
    }
    json::object o;
    o["name"] = name_;
    o["type"] = ToString(Type());
    o["vehicleType"] = ToString(VehicleType());
    o["proxies"] = std::move(proxies);
    o["testUrl"] = hc_->URL();
    o["expectedStatus"] = hc_->ExpectedStatus().String();
    o["updatedAt"] = kNeverUpdated;
    return json::SortedObject(std::move(o));
  }

  void Close() override { hc_->Close(); }

 private:
  const std::string name_;
  const std::vector<ProxyPtr> proxies_;
  const HealthCheckPtr hc_;
};

}  // namespace

Result<ProxyProviderPtr> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                               HealthCheckPtr health_check) {
  // Refused before the object is built, so a provider made here has at least one proxy.
  if (proxies.empty()) return Error::New("provider need one proxy at least");
  return ProxyProviderPtr(
      std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(health_check)));
}

}  // namespace vornik::provider
