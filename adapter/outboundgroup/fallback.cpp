/*
 * Routes traffic through the first member, in list order, that is alive for the group's test URL,
 * unless a user has pinned one by name. The choice is not stored: InUse works it out again on each
 * call from the current member list, so a recovered earlier member takes over by itself. The
 * pinned name is the shared state; Set and ForceSet write it, and InUse clears it once that member
 * is found dead.
 */
#include "adapter/outboundgroup/group_base.h"

namespace vornik::outboundgroup {
namespace {

namespace asio = boost::asio;

// How long Set waits for the test of a dead member it picked.
constexpr auto kSetTestTimeout = std::chrono::seconds(5);

class Fallback final : public GroupBase, public SelectAble {
 public:
  explicit Fallback(GroupOptions options) : GroupBase(std::move(options)) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& metadata) override {
    return DialThrough(InUse(true), metadata, true);
  }
  // Unlike dials, failed UDP setups do not count towards a health check.
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& metadata) override {
    return ListenThrough(InUse(true), metadata, false);
  }
  bool SupportUDP() const override {
    return !options().disable_udp && const_cast<Fallback*>(this)->InUse(false)->SupportUDP();
  }
  bool IsL3Protocol(const Metadata& metadata) const override {
    return const_cast<Fallback*>(this)->InUse(false)->IsL3Protocol(metadata);
  }
  ProxyPtr Unwrap(const Metadata&, bool touch) override { return InUse(touch); }
  std::string Now() override { return InUse(false)->Name(); }

  asio::awaitable<Error> Set(std::string name) override {
    // An unknown name is refused before the pin changes, so the previous pick survives.
    auto member = FindMember(*Members(false), name);
    if (!member) co_return Error::New("proxy not exist");
    selected_.Set(std::move(name));
    const auto& url = options().test_url;
    if (!member->AliveForTestUrl(url)) {
      // Give a dead pick one chance to prove itself at once.
      auto test = member->URLTest(url, options().expected);
      // The outcome is not reported to the caller. If the member is still dead, the next InUse
      // drops the pin.
      co_await provider::Within(std::move(test), kSetTestTimeout);
    }
    co_return Error();
  }
  void ForceSet(std::string name) override { selected_.Set(std::move(name)); }

  Result<boost::json::object> MarshalJSON() const override {
    auto* self = const_cast<Fallback*>(this);
    auto o = self->BaseJson();
    // Must come before "fixed" is read: working out the current member may clear a dead pin, and
    // "fixed" then shows it as gone.
    o["now"] = self->Now();
    o["testUrl"] = options().test_url;
    o["expectedStatus"] = options().expected_text;
    o["fixed"] = selected_.Get();
    return o;
  }

 private:
  ProxyPtr InUse(bool touch) {
    auto members = Members(touch);
    const auto& url = options().test_url;
    // The lock spans the whole scan, so a Set from another thread cannot slip in between finding
    // the pin dead and clearing it.
    return selected_.With([&](std::string& selected) {
      bool pinned = !selected.empty();
      for (const auto& p : *members) {
        if (pinned) {
          if (p->Name() != selected) continue;
          if (p->AliveForTestUrl(url)) return p;
          // The pick died: forget it and take the next live member after it.
          pinned = false;
          // With A, B, C alive except a pinned B, this call returns C; the next one has no pin and
          // returns A.
          selected.clear();
          continue;
        }
        if (p->AliveForTestUrl(url)) return p;
      }
      // The list has at least one entry, because Members puts the empty fallback in place of an
      // empty one.
      return members->front();
    });
  }

  SelectedName selected_;
};

}  // namespace

ProxyAdapterPtr NewFallback(GroupOptions options) { return std::make_shared<Fallback>(std::move(options)); }

}  // namespace vornik::outboundgroup
