// The records the control layer keeps or writes for the UI without a kernel
// behind them: the "setState" record and the external-provider entries.
#include <stdlib.h>
#include <time.h>

#include <functional>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/provider/provider.h"
#include "common/json.h"
#include "core/methods.h"
#include "core/state.h"

namespace vornik::core {
namespace {

using ui::State;

// Each case starts from the same full record, merges one document into it and compares the whole
// record, so a change to a field the case does not mention fails too.
TEST(StateRecord, MergesDocumentsAsFarAsTheyRead) {
  // Fields left unset here, such as Ipv6, must have defaults that agree with the false values
  // written out in full_doc, or the check before each case fails.
  State full;
  full.VpnProps.Enable = true;
  full.VpnProps.AccessControl = ui::AccessControl{true, "rejectSelected", {"a"}, {"b", "c"}};
  full.VpnProps.SystemProxy = true;
  full.CurrentProfileName = "home";
  full.BypassDomain = {"lan", "*.local"};
  const std::string full_doc =
      R"({"vpn-props":{"enable":true,"accessControl":{"enable":true,"mode":"rejectSelected",)"
      R"("acceptList":["a"],"rejectList":["b","c"]},"allowBypass":false,"systemProxy":true,"ipv6":false},)"
      R"("current-profile-name":"home","bypass-domain":["lan","*.local"]})";

  struct Case {
    const char* name;
    std::string document;
    // Whether Merge reports an error. That does not mean the record is untouched: the last case
    // expects an error and a partial merge together.
    bool fails;
    std::function<void(State&)> expect;  // applied to the full record
  } cases[] = {
      {"an absent key keeps its value", R"({"vpn-props":{"ipv6":true}})", false,
       [](State& s) { s.VpnProps.Ipv6 = true; }},
      {"an object merges into the one there", R"({"vpn-props":{"accessControl":{"mode":"acceptSelected"}}})",
       false, [](State& s) { s.VpnProps.AccessControl->Mode = "acceptSelected"; }},
      {"null clears the access control and a list", R"({"vpn-props":{"accessControl":null},"bypass-domain":null})",
       false,
       [](State& s) {
         // Null empties what can be empty: the optional loses its value and the list its entries.
         // A plain string or a nested object keeps what it had, as the next case shows.
         s.VpnProps.AccessControl.reset();
         s.BypassDomain.clear();
       }},
      {"null leaves a plain value alone", R"({"current-profile-name":null,"vpn-props":null})", false,
       [](State&) {}},
      {"a list is replaced whole", R"({"bypass-domain":["x"]})", false,
       [](State& s) { s.BypassDomain = {"x"}; }},
      {"keys in another letter case", R"({"Current-Profile-Name":"work"})", false,
       [](State& s) { s.CurrentProfileName = "work"; }},
      {"no JSON changes nothing", R"({"current-profile-name":"work")", true, [](State&) {}},
      {"not an object changes nothing", R"(["current-profile-name"])", true, [](State&) {}},
      {"a wrong type is skipped, the rest merged",
       R"({"vpn-props":{"enable":"yes","ipv6":true},"current-profile-name":"work","bypass-domain":[1]})", true,
       [](State& s) {
         // Enable stays true because "yes" is skipped, and BypassDomain keeps both entries because
         // [1] holds no string. The keys after the bad ones are still merged.
         s.VpnProps.Ipv6 = true;
         s.CurrentProfileName = "work";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    // Fills the record through Merge itself, which also shows that full_doc reads without error
    // into a default State.
    ASSERT_FALSE(ui::Merge(s, full_doc));
    ASSERT_TRUE(s == full);
    auto err = ui::Merge(s, c.document);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << (err ? err.Message() : "");
    // The expected record is built from full, not from s, so a wrong merge cannot leak into it.
    State want = full;
    c.expect(want);
    EXPECT_TRUE(s == want);
  }
  State fresh;
  // The message has to name the key that was skipped, so a bad document can be traced to its
  // field.
  EXPECT_TRUE(ui::Merge(fresh, R"({"vpn-props":{"enable":"yes"}})").Message().find("enable") != std::string::npos);
}

// A provider with fixed answers, enough to describe an external HTTP set. The update and health
// check coroutines finish at once without doing anything, so no I/O is needed.
class FakeSet final : public provider::ProxySetProvider {
 public:
  FakeSet(std::string name, std::chrono::system_clock::time_point updated, json::value info)
      : name_(std::move(name)), updated_(updated), info_(std::move(info)) {}
  const std::string& Name() const override { return name_; }
  // The return type is qualified because the method has the same name. In the body, a name before
  // :: is looked up as a type or namespace, so the method does not get in the way.
  vornik::VehicleType VehicleType() const override { return VehicleType::HTTP; }
  boost::asio::awaitable<Error> Initial() override { co_return Error(); }
  boost::asio::awaitable<Error> Update() override { co_return Error(); }
  std::vector<ProxyPtr> Proxies() const override { return {}; }
  // Differs from the empty list of Proxies on purpose of the check below: a count of 2 in the
  // entry cannot come from that list's size.
  std::size_t Count() const override { return 2; }
  std::uint32_t Version() const override { return 0; }
  void Touch() override {}
  boost::asio::awaitable<void> HealthCheck() override { co_return; }
  const std::string& HealthCheckURL() const override { return name_; }
  void RegisterHealthCheckTask(std::string, IntRanges<std::uint16_t>, std::string, unsigned) override {}
  Result<boost::json::object> MarshalJSON() const override {
    json::object o;
    o["name"] = name_;
    // Without info the key is left out altogether, yet the entry for "new" is still expected to
    // carry a null subscription-info.
    if (!info_.is_null()) o["subscriptionInfo"] = info_;
    return o;
  }
  const std::string& Path() const override { return path_; }
  std::chrono::system_clock::time_point UpdatedAt() const override { return updated_; }
  boost::asio::awaitable<Error> SideUpdate(std::string) override { co_return Error(); }

 private:
  std::string name_, path_ = "/home/proxies/sub.yaml";
  std::chrono::system_clock::time_point updated_;
  json::value info_;
};

TEST(ExternalProviderEntry, CarriesTheKeysTheUiReads) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // These seconds are 2024-05-06 12:53:20 UTC. The 250 ms should come out as .25, with the
  // trailing zero dropped, and the zone set above gives the Z.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1715000000)) + std::chrono::milliseconds(250);
  auto info = json::Parse(R"({"Upload":1,"Download":2,"Total":10,"Expire":0})").value();
  auto entry = DescribeExternalProvider(FakeSet("sub", at, info));
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
  // Compares the written text, so the order of the keys is fixed as well as their values. The keys
  // inside subscription-info keep their capital letters.
  EXPECT_EQ(json::Write(*entry),
            R"({"name":"sub","type":"Proxy","vehicle-type":"HTTP","count":2,"path":"/home/proxies/sub.yaml",)"
            R"("update-at":"2024-05-06T12:53:20.25Z","subscription-info":{"Upload":1,"Download":2,"Total":10,)"
            R"("Expire":0}})");

  // An empty time point is the clock's epoch. It stands for a set that was never updated and is
  // written as year 1, not as 1970.
  auto never = DescribeExternalProvider(FakeSet("new", {}, nullptr));
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(never->at("update-at"), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(never->at("subscription-info").is_null());

  // A set built from a fixed list of proxies, which has no outside source to describe and so must
  // be refused.
  auto fixed = provider::NewCompatibleProvider("pick", {adapter::NewProxy(outbound::NewDirect())},
                                               provider::NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_TRUE(fixed.ok());
  auto refused = DescribeExternalProvider(**fixed);
  // Stops the test here if an entry came back, since the next line reads the error.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "not external provider");
}

}  // namespace
}  // namespace vornik::core
