// What the four group kinds share: members drawn from providers through a
// cache keyed by provider versions, name and type filters, failure counting
// that starts health checks, and the group delay test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "adapter/outboundgroup/outboundgroup.h"
#include "adapter/provider/pattern.h"
#include "adapter/provider/sync.h"
#include "common/json.h"

namespace vornik::outboundgroup {

struct GroupOptions {
  std::string name;
  AdapterType type = AdapterType::Selector;
  std::vector<provider::NamePattern> filters;
  std::vector<provider::NamePattern> exclude_filters;
  std::vector<std::string> exclude_types;
  std::vector<ProxyProviderPtr> providers;  // the group's own first
  std::chrono::milliseconds timeout{5000};  // per test, and the failure window
  int max_failed_times = 5;
  ProxyPtr empty_fallback;
  bool hidden = false;
  std::string icon;
  bool disable_udp = false;
  std::string test_url;
  std::string expected_text = "*";
  IntRanges<std::uint16_t> expected;
};

struct FirstWrite;

class GroupBase : public ProxyGroup, public std::enable_shared_from_this<GroupBase> {
 public:
  explicit GroupBase(GroupOptions options);

  const std::string& Name() const override { return o_.name; }
  AdapterType Type() const override { return o_.type; }
  const std::string& Addr() const override;
  vornik::ProxyInfo ProxyInfo() const override { return {}; }
  bool Hidden() const override { return o_.hidden; }
  const std::string& Icon() const override { return o_.icon; }
  const std::vector<ProxyProviderPtr>& Providers() const override { return o_.providers; }
  std::vector<ProxyPtr> Proxies() override { return *Members(false); }
  void Touch() override;
  boost::asio::awaitable<Result<std::map<std::string, std::uint16_t>>> URLTest(
      std::string url, IntRanges<std::uint16_t> expected) override;

 protected:
  using MemberList = std::shared_ptr<const std::vector<ProxyPtr>>;
  // The current members, rebuilt only when a provider's version changed.
  MemberList Members(bool touch);

  // Dials through member; records the group in the chain on success and,
  // when counting, counts a failure, also of the first write when the
  // member's handshake goes out with it.
  boost::asio::awaitable<Result<ConnPtr>> DialThrough(ProxyPtr member, Metadata& metadata, bool count_failures);
  boost::asio::awaitable<Result<PacketConnPtr>> ListenThrough(ProxyPtr member, Metadata& metadata,
                                                              bool count_failures);

  // Tests every provider's proxies now (once at a time).
  boost::asio::awaitable<void> GroupHealthCheck();
  // Runs right before and right after a group health check.
  virtual void AroundHealthCheck() {}

  // type, all, hidden, icon, emptyFallback.
  json::object BaseJson();
  const GroupOptions& options() const { return o_; }

 private:
  friend struct FirstWrite;
  std::vector<ProxyPtr> Build();
  // A failed first write counts like a failed dial; a good one ends the
  // failure window unless a health check runs.
  void OnFirstWrite(AdapterType member_type, net::error_code ec, const boost::asio::any_io_executor& ex);
  void OnDialFailed(AdapterType member_type, const Error& error, const boost::asio::any_io_executor& ex);
  static boost::asio::awaitable<void> CountFailure(std::shared_ptr<GroupBase> self, bool refused);

  const GroupOptions o_;

  std::mutex cache_mu_;
  MemberList cache_;
  std::vector<std::uint32_t> cache_versions_;
  const MemberList fallback_list_;

  provider::CoMutex failure_mu_;
  std::atomic<int> failed_times_{0};
  std::chrono::steady_clock::time_point first_failed_;
  std::atomic<bool> checking_{false};
};

// The member of that name among members, or nullptr.
ProxyPtr FindMember(const std::vector<ProxyPtr>& members, std::string_view name);

// A name guarded for readers on many threads.
class SelectedName {
 public:
  explicit SelectedName(std::string name = {}) : name_(std::move(name)) {}
  std::string Get() const {
    std::lock_guard lock(mu_);
    return name_;
  }
  void Set(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  // Read or changed under the lock, without copying.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    return f(name_);
  }

 private:
  mutable std::mutex mu_;
  std::string name_;
};

// The kinds, built from parsed options.
ProxyAdapterPtr NewSelector(GroupOptions options, std::string default_selected);
ProxyAdapterPtr NewURLTest(GroupOptions options, std::uint16_t tolerance);
ProxyAdapterPtr NewFallback(GroupOptions options);
enum class Strategy { ConsistentHashing, RoundRobin, StickySessions };
ProxyAdapterPtr NewLoadBalance(GroupOptions options, Strategy strategy, bool hash_in_user);

}  // namespace vornik::outboundgroup
