// A provider whose list the test replaces, counting what groups ask of it.
#pragma once

#include <atomic>
#include <mutex>

#include "constant/provider.h"

namespace vornik::outboundgroup::test {

// Initial and Update succeed without doing anything, so the list changes through Replace alone.
// The mutex guards the list, while the version and the counters are atomics that can be read
// without it.
class FakeProvider final : public ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> proxies, std::string url = {})
      : name_(std::move(name)), url_(std::move(url)), proxies_(std::move(proxies)) {}

  // One recorded RegisterHealthCheckTask call; the status ranges passed to it are not kept.
  struct Task {
    std::string url, filter;
    unsigned interval;
  };

  // The version rises after the list is swapped, so a caller that sees the new number and then
  // calls Proxies gets that list or a later one. It starts at 1, so the first Replace makes it 2.
  void Replace(std::vector<ProxyPtr> proxies) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
    ++version_;
  }

  const std::string& Name() const override { return name_; }
  vornik::VehicleType VehicleType() const override { return VehicleType::File; }
  boost::asio::awaitable<Error> Initial() override { co_return Error(); }
  boost::asio::awaitable<Error> Update() override { co_return Error(); }
  // Counts each fetch of the list; Count and Version leave reads alone.
  std::vector<ProxyPtr> Proxies() const override {
    ++reads;
    std::lock_guard lock(mu_);
    return proxies_;
  }
  std::size_t Count() const override {
    std::lock_guard lock(mu_);
    return proxies_.size();
  }
  std::uint32_t Version() const override { return version_; }
  void Touch() override { ++touches; }
  // The body of an awaitable starts when it is awaited or spawned, so merely calling this does not
  // raise checks.
  boost::asio::awaitable<void> HealthCheck() override {
    ++checks;
    co_return;
  }
  const std::string& HealthCheckURL() const override { return url_; }
  void RegisterHealthCheckTask(std::string url, IntRanges<std::uint16_t>, std::string filter,
                               unsigned interval) override {
    tasks.push_back({std::move(url), std::move(filter), interval});
  }
  Result<boost::json::object> MarshalJSON() const override { return boost::json::object(); }

  // Mutable because Proxies is const yet has to count.
  mutable std::atomic<int> reads{0};
  std::atomic<int> touches{0}, checks{0};
  std::vector<Task> tasks;

 private:
  std::string name_, url_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
  std::atomic<std::uint32_t> version_{1};
};

}  // namespace vornik::outboundgroup::test
