/*
 * A group that uses its fastest living member, or a pinned one while that lives. Dialing and
 * queries both go through Fast, which hands out a cached choice for up to ten seconds and
 * otherwise lets Select compute a new one. Pinning a member and AroundHealthCheck drop the cached
 * choice, so the next call chooses anew. One mutex guards the pin, the current member and the
 * cache.
 */
#include "adapter/outboundgroup/group_base.h"

namespace vornik::outboundgroup {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One selection serves every connection for this long.
constexpr auto kSelectionLifetime = std::chrono::seconds(10);

class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  URLTestGroup(GroupOptions options, std::uint16_t tolerance) : GroupBase(std::move(options)), tolerance_(tolerance) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& metadata) override {
    return DialThrough(Fast(true), metadata, true);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& metadata) override {
    return ListenThrough(Fast(true), metadata, true);
  }
  bool SupportUDP() const override {
    return !options().disable_udp && const_cast<URLTestGroup*>(this)->Fast(false)->SupportUDP();
  }
  bool IsL3Protocol(const Metadata& metadata) const override {
    return const_cast<URLTestGroup*>(this)->Fast(false)->IsL3Protocol(metadata);
  }
  ProxyPtr Unwrap(const Metadata&, bool touch) override { return Fast(touch); }
  std::string Now() override { return Fast(false)->Name(); }

  asio::awaitable<Result<std::map<std::string, std::uint16_t>>> URLTest(
      std::string, IntRanges<std::uint16_t>) override {
    return GroupBase::URLTest(options().test_url, options().expected);
  }

  asio::awaitable<Error> Set(std::string name) override {
    if (!FindMember(*Members(false), name)) co_return Error::New("proxy not exist");
    // Goes through ForceSet so that the cached choice is dropped as well.
    ForceSet(std::move(name));
    co_return Error();
  }
  void ForceSet(std::string name) override {
    std::lock_guard lock(mu_);
    selected_ = std::move(name);
    // Without this the old choice could go on serving for the rest of its lifetime.
    cached_.reset();
  }

  Result<boost::json::object> MarshalJSON() const override {
    auto* self = const_cast<URLTestGroup*>(this);
    auto o = self->BaseJson();
    // Must run before the lock below: Now reaches Fast, which takes the same non-recursive mutex.
    o["now"] = self->Now();
    o["testUrl"] = options().test_url;
    o["expectedStatus"] = options().expected_text;
    std::lock_guard lock(mu_);
    o["fixed"] = selected_;
    return o;
  }

 protected:
  void AroundHealthCheck() override {
    std::lock_guard lock(mu_);
    cached_.reset();
  }

 private:
  // The member to use: the pinned one while it lives, else the fastest,
  // keeping the current one unless another beats it by more than tolerance.
  // Computed once per lifetime; concurrent callers share it.
  ProxyPtr Fast(bool touch) {
    ProxyPtr result;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      if (cached_ && now - cached_at_ < kSelectionLifetime) {
        result = cached_;
      } else {
        // Runs with the lock held, so callers arriving meanwhile wait and then share this result.
        cached_ = Select(touch);
        cached_at_ = now;
        return cached_;
      }
    }
    // A shared result skipped the member walk that touches the providers.
    if (touch) Touch();
    return result;
  }

  // The caller must hold mu_. A pinned member that is not alive or not listed is passed over
  // without clearing the pin, so it takes over again once it recovers.
  ProxyPtr Select(bool touch) {
    auto members = Members(touch);
    const auto& url = options().test_url;
    if (!selected_.empty()) {
      for (const auto& p : *members) {
        if (p->Name() == selected_ && p->AliveForTestUrl(url)) {
          // fast_ follows the pin, so the tolerance is later measured from this member if the pin
          // stops applying.
          fast_ = p;
          return p;
        }
      }
    }
    ProxyPtr candidate = members->front();
    std::uint16_t best = candidate->LastDelayForTestUrl(url);
    bool current_listed = false;
    for (std::size_t i = 1; i < members->size(); ++i) {
      const auto& p = (*members)[i];
      if (fast_ && p->Name() == fast_->Name()) current_listed = true;
      if (!p->AliveForTestUrl(url)) continue;
      auto delay = p->LastDelayForTestUrl(url);
      if (delay < best) {
        candidate = p;
        best = delay;
      }
    }
    // Widened, so a tolerance added to a large delay cannot wrap around.
    if (!fast_ || !current_listed || !fast_->AliveForTestUrl(url) ||
        std::uint32_t(fast_->LastDelayForTestUrl(url)) > std::uint32_t(best) + tolerance_) {
      // With a tolerance of 50 and a current delay of 180, a best of 140 changes nothing (180 is
      // not above 190), while 120 switches (180 is above 170).
      fast_ = candidate;
    }
    return fast_;
  }

  const std::uint16_t tolerance_;
  mutable std::mutex mu_;  // everything below
  std::string selected_;
  ProxyPtr fast_;
  ProxyPtr cached_;
  Clock::time_point cached_at_;
};

}  // namespace

ProxyAdapterPtr NewURLTest(GroupOptions options, std::uint16_t tolerance) {
  return std::make_shared<URLTestGroup>(std::move(options), tolerance);
}

}  // namespace vornik::outboundgroup
