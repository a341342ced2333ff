/*
 * Presents a list of proxies that is fixed at construction through the ProxyProvider interface.
 * Since the list is never replaced, Initial, Update, Touch and HealthCheck finish at once without
 * effect, and the read methods return members that no method changes, so they take no lock. The
 * one mutable part is the list of registered health-check tasks, which has its own mutex.
 * NewCompatibleProvider is the way in, as the class itself is local to this source.
 */
#include "config/compatible.h"

#include <mutex>

#include <boost/json.hpp>

namespace vornik::config {
namespace {

class CompatibleProvider final : public ProxyProvider {
 public:
  CompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, unsigned timeout_ms, bool lazy)
      : name_(std::move(name)), proxies_(std::move(proxies)), timeout_ms_(timeout_ms), lazy_(lazy) {}

  const std::string& Name() const override { return name_; }
  vornik::VehicleType VehicleType() const override { return VehicleType::Compatible; }
  boost::asio::awaitable<Error> Initial() override { co_return Error{}; }
  boost::asio::awaitable<Error> Update() override { co_return Error{}; }
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  std::size_t Count() const override { return proxies_.size(); }
  // Constant, because the list has no second state that a caller could need to notice.
  std::uint32_t Version() const override { return 0; }
  void Touch() override {}
  // Without a URL there is nothing to test; groups' own tasks are kept for
  // the health-check component that will run them.
  boost::asio::awaitable<void> HealthCheck() override { co_return; }
  const std::string& HealthCheckURL() const override { return url_; }
  void RegisterHealthCheckTask(std::string url, IntRanges<std::uint16_t> expected, std::string filter,
                               unsigned interval_seconds) override {
    // Guards tasks_ alone. Each call appends, so registering the same URL twice keeps two tasks.
    std::lock_guard lock(mu_);
    tasks_.push_back(Task{std::move(url), std::move(expected), std::move(filter), interval_seconds});
  }

  Result<boost::json::object> MarshalJSON() const override {
    boost::json::array proxies;
    for (const auto& p : proxies_) {
      auto one = p->MarshalJSON();
      // One proxy that cannot be rendered fails the whole object, so a caller never gets a
      // shortened list.
      if (!one) return one.error();
      proxies.emplace_back(std::move(*one));
    }
    boost::json::object out;
    out["expectedStatus"] = "*";
    out["name"] = name_;
    out["proxies"] = std::move(proxies);
    out["testUrl"] = url_;
    out["type"] = ToString(ProviderType::Proxy);
    out["vehicleType"] = ToString(VehicleType::Compatible);
    return out;
  }

 private:
  struct Task {
    std::string url;
    IntRanges<std::uint16_t> expected;
    std::string filter;
    unsigned interval_seconds;
  };
  std::string name_;
  std::vector<ProxyPtr> proxies_;
  std::string url_;
  [[maybe_unused]] unsigned timeout_ms_;
  [[maybe_unused]] bool lazy_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace

Result<ProxyProviderPtr> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, unsigned timeout_ms,
                                               bool lazy) {
  // Checked before construction, so a provider made here has a Count() of at least 1.
  if (proxies.empty()) return Error::New("provider need one proxy at least");
  return ProxyProviderPtr(std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), timeout_ms, lazy));
}

}  // namespace vornik::config
