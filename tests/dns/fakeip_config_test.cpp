// The fake-IP keys of the "dns" section: ranges, filter modes and their
// messages, and the skipper each mode builds.
#include <gtest/gtest.h>

#include "config/config.h"
#include "dns/config.h"
#include "dns/enhancer.h"

namespace vornik::dns {
namespace {

// Parses a valid fake-IP section after one edit, so that a failure or a changed result comes from
// that edit alone. The edit runs after the base values are set and may replace any of them, the
// mode included. One test compares the error text of bad sections; the other takes the
// FakeIPSkipper of good ones and asks it about names. Edits are plain function pointers, so the
// lambdas in the tables cannot capture anything.
Result<std::shared_ptr<const Config>> Parse(void (*edit)(config::RawDNS&)) {
  config::RawDNS raw;
  raw.Enable = true;
  raw.NameServer = {"192.0.2.1"};
  raw.FallbackFilter.GeoIP = false;
  raw.EnhancedMode = DNSMode::FakeIP;
  edit(raw);
  // "domains" is the one rule-set name passed in, so a rule that names "missing" is not found.
  return ParseConfig(raw, true, {"domains"});
}

TEST(FakeIpSection, RangesAndFilterRulesAreChecked) {
  struct Case {
    void (*edit)(config::RawDNS&);
    std::string message;
  } cases[] = {
      {[](config::RawDNS& r) { r.FakeIPRange = "10.0.0.0/30"; }, "ipnet don't have valid ip"},
      {[](config::RawDNS& r) { r.FakeIPRange = "fd00::/64"; }, "dns.fake-ip-range must be a IPv4 prefix"},
      {[](config::RawDNS& r) { r.FakeIPRange6 = "10.0.0.0/8"; }, "dns.fake-ip-range6 must be a IPv6 prefix"},
      {[](config::RawDNS& r) { r.FakeIPRange.clear(); },
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {[](config::RawDNS& r) {
         r.FakeIPFilterMode = FilterMode::Rule;
         r.FakeIPFilter = {"DOMAIN-SUFFIX,ok.test,real-ip", "DOMAIN,x.test,DIRECT"};
       },
       "dns.fake-ip-filter[1] [DOMAIN,x.test,DIRECT] error: invalid action 'DIRECT', must be 'fake-ip' or 'real-ip'"},
      {[](config::RawDNS& r) {
         // The skipper is asked with a name alone, so a rule about addresses would have nothing to
         // compare.
         r.FakeIPFilterMode = FilterMode::Rule;
         r.FakeIPFilter = {"IP-CIDR,10.0.0.0/8,real-ip"};
       },
       "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,real-ip] error: rule type 'IPCIDR' not supported, only domain-based "
       "rules allowed"},
      {[](config::RawDNS& r) {
         r.FakeIPFilterMode = FilterMode::Rule;
         r.FakeIPFilter = {"RULE-SET,missing,real-ip"};
       },
       "dns.fake-ip-filter[0] [RULE-SET,missing,real-ip] error: rule-set 'missing' not found"},
      {[](config::RawDNS& r) { r.FakeIPFilter = {"+.ok.test", "bad..name"}; }, "dns.fake-ip-filter[1]: "},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.edit);
    ASSERT_FALSE(r) << c.message;
    // Only the start is compared, because the last row gives just the prefix with the index and
    // leaves the reason after it open.
    EXPECT_EQ(r.error().Message().substr(0, c.message.size()), c.message);
  }
  // Outside fake-ip mode the filter is not read, but the ranges are.
  auto normal = Parse([](config::RawDNS& r) {
    // This replaces the mode Parse has set; the same bad name is refused in the table above.
    r.EnhancedMode = DNSMode::Mapping;
    r.FakeIPFilter = {"bad..name"};
  });
  EXPECT_TRUE(normal) << normal.error().Message();
}

TEST(FakeIpSection, EachModeSkipsTheRightNames) {
  struct Case {
    void (*edit)(config::RawDNS&);
    // True means the name is kept out of fake addresses.
    std::vector<std::pair<std::string, bool>> skipped;
  } cases[] = {
      {[](config::RawDNS& r) { r.FakeIPFilter = {"+.lan"}; }, {{"router.lan", true}, {"site.test", false}}},
      {[](config::RawDNS& r) {
         // The same filter as the row before with the opposite outcome: in this mode the listed
         // names are the ones that get fake addresses.
         r.FakeIPFilter = {"+.lan"};
         r.FakeIPFilterMode = FilterMode::WhiteList;
       },
       {{"router.lan", false}, {"site.test", true}}},
      {[](config::RawDNS& r) {
         // The first matching rule decides: fake.example.test fits both and stays fake, while
         // other.test fits none and is fake by default. The action may be in capitals.
         r.FakeIPFilterMode = FilterMode::Rule;
         r.FakeIPFilter = {"DOMAIN,fake.example.test,fake-ip", "DOMAIN-SUFFIX,example.test,REAL-IP"};
       },
       {{"a.example.test", true}, {"fake.example.test", false}, {"other.test", false}}},
      {[](config::RawDNS& r) {
         r.FakeIPFilterMode = FilterMode::Rule;
         r.FakeIPFilter = {"MATCH,real-ip"};
       },
       {{"anything.test", true}}},
      // Fallback servers by name must resolve for real.
      {[](config::RawDNS& r) {
         // The filter is emptied so that the skip can only come from the fallback server's name.
         r.FakeIPFilter = {};
         r.Fallback = {"tls://dot.fallback.test"};
       },
       {{"dot.fallback.test", true}, {"site.test", false}}},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.edit);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE((*r)->FakeIPSkipper);
    for (const auto& [name, skipped] : c.skipped) EXPECT_EQ((*r)->FakeIPSkipper->ShouldSkipped(name), skipped) << name;
  }
}

}  // namespace
}  // namespace vornik::dns
