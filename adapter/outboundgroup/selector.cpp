/*
 * A group that keeps using the member chosen by name. Only the name is stored; Selected looks it
 * up among the current members at each call, for dialing as well as for queries, so the choice
 * follows the members as they change. Dialing touches the providers, while asking for the name or
 * the capabilities does not.
 */
#include "adapter/outboundgroup/group_base.h"

namespace vornik::outboundgroup {
namespace {

namespace asio = boost::asio;

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(GroupOptions options, std::string selected) : GroupBase(std::move(options)), selected_(std::move(selected)) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& metadata) override {
    return DialThrough(Selected(true), metadata, false);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Metadata& metadata) override {
    return ListenThrough(Selected(true), metadata, false);
  }
  bool SupportUDP() const override {
    // Selected is not const, hence the cast; passing false keeps a mere query from marking the
    // providers as used.
    return !options().disable_udp && const_cast<Selector*>(this)->Selected(false)->SupportUDP();
  }
  bool IsL3Protocol(const Metadata& metadata) const override {
    return const_cast<Selector*>(this)->Selected(false)->IsL3Protocol(metadata);
  }
  ProxyPtr Unwrap(const Metadata&, bool touch) override { return Selected(touch); }
  std::string Now() override { return Selected(false)->Name(); }

  asio::awaitable<Error> Set(std::string name) override {
    if (!FindMember(*Members(false), name)) co_return Error::New("proxy not exist");
    selected_.Set(std::move(name));
    co_return Error();
  }
  void ForceSet(std::string name) override { selected_.Set(std::move(name)); }

  Result<boost::json::object> MarshalJSON() const override {
    auto* self = const_cast<Selector*>(this);
    auto o = self->BaseJson();
    o["now"] = self->Now();
    const auto& url = options().test_url;
    o["testUrl"] = url == kDefaultTestURL ? "" : url;
    return o;
  }

 private:
  ProxyPtr Selected(bool touch) {
    auto members = Members(touch);
    return selected_.With([&](const std::string& name) {
      for (const auto& p : *members)
        if (p->Name() == name) return p;
      // A name no longer listed gives way to the first member but stays stored, so it applies
      // again once that member returns. This relies on the list never being empty.
      return members->front();
    });
  }

  SelectedName selected_;
};

}  // namespace

ProxyAdapterPtr NewSelector(GroupOptions options, std::string default_selected) {
  return std::make_shared<Selector>(std::move(options), std::move(default_selected));
}

}  // namespace vornik::outboundgroup
