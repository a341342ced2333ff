// GEOIP, GEOSITE and IP-ASN against a stand-in for the geo databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "log/log.h"
#include "rules/rules.h"
#include "tests/rules/rule_lines.h"

namespace vornik {
namespace {

using testing::Build;
using testing::Ip;
using testing::MustBuild;

class PrefixMatcher : public GeoIPMatcher {
 public:
  explicit PrefixMatcher(std::vector<IpPrefix> prefixes) : prefixes_(std::move(prefixes)) {}
  bool Match(const IpAddr& ip) const override {
    ++calls;
    return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const IpPrefix& p) { return p.Contains(ip); });
  }
  std::size_t Count() const override { return prefixes_.size(); }
  mutable int calls = 0;

 private:
  std::vector<IpPrefix> prefixes_;
};

class SuffixMatcher : public GeoSiteMatcher {
 public:
  bool ApplyDomain(std::string_view domain) const override {
    ++calls;
    // The dot keeps out names that merely end in the same letters.
    return domain == "google.com" || domain.ends_with(".google.com");
  }
  std::size_t Count() const override { return 1; }
  mutable int calls = 0;
};

// Plays both kinds of source: in database mode GEOIP rules ask LookupCode for an address's
// countries, in geodata mode they load a matcher for their code when built. The public fields
// select the mode, inject an initialisation failure and count calls.
class FakeGeoData : public GeoDataSource {
 public:
  bool GeodataMode() const override { return geodata_mode; }
  // A default Error counts as success, so the three inits pass until a test sets init_error.
  Error InitGeoIP() override { return init_error; }
  Error InitGeoSite() override { return init_error; }
  Error InitASN() override { return init_error; }
  Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPMatcher(std::string_view code) override {
    // Counted before the code is checked, so failed loads count too.
    ++matcher_loads;
    if (code != "cn") return Errorf("country %s not found", code);
    return std::shared_ptr<const GeoIPMatcher>(cn);
  }
  Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteMatcher(std::string_view code) override {
    if (code != "google") return Errorf("list %s not found", code);
    return std::shared_ptr<const GeoSiteMatcher>(google);
  }
  std::vector<std::string> LookupCode(const IpAddr& ip) override {
    ++code_lookups;
    // Only the first byte decides: 1.x.x.x is cn, 8.x.x.x is us, and other addresses get an empty
    // list.
    if (ip.Is4() && ip.Bytes()[0] == 1) return {"cn"};
    if (ip.Is4() && ip.Bytes()[0] == 8) return {"us"};
    return {};
  }
  ASNRecord LookupASN(const IpAddr& ip) override {
    if (ip == Ip("1.1.1.1")) return {"13335", "Cloudflare, Inc."};
    return {};
  }

  bool geodata_mode = false;
  Error init_error;
  int matcher_loads = 0;
  int code_lookups = 0;
  std::shared_ptr<PrefixMatcher> cn =
      std::make_shared<PrefixMatcher>(std::vector<IpPrefix>{*IpPrefix::Parse("1.0.0.0/8"), *IpPrefix::Parse("2.2.0.0/16")});
  std::shared_ptr<SuffixMatcher> google = std::make_shared<SuffixMatcher>();
};

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override { SetGeoDataSource(source_); }
  void TearDown() override { SetGeoDataSource(nullptr); }
  std::shared_ptr<FakeGeoData> source_ = std::make_shared<FakeGeoData>();
  // Bound to *source_, so it must stay declared after it.
  FakeGeoData& geo_ = *source_;
};

TEST(GeoRulesWithoutData, FailToBuildAndLogWhy) {
  // Subscribed before the first build, so that the failures' log events are there for Next() to
  // return.
  auto sub = log::Subscribe(log::Level::Debug);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GEOIP,cn,X", "can't initial GeoIP: geo data is not available"},
      {"SRC-GEOIP,cn,X", "can't initial GeoIP: geo data is not available"},
      {"GEOSITE,google,X", "can't initial GeoSite: geo data is not available"},
      {"IP-ASN,13335,X", "can't initial ASN: geo data is not available"},
      {"SRC-IP-ASN,13335,X", "can't initial ASN: geo data is not available"},
  };
  for (const auto& [line, logged] : cases) {
    SCOPED_TRACE(line);
    auto rule = Build(line);
    ASSERT_FALSE(rule.ok());
    EXPECT_TRUE(rule.error().Is(ErrNoGeoData));
    auto event = sub->Next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Error);
    EXPECT_EQ(event->payload, logged);
  }
  log::Unsubscribe(sub);
  // "lan" needs no database.
  EXPECT_TRUE(Build("GEOIP,lan,DIRECT").ok());
}

TEST_F(GeoRules, InitialisationFailuresAreReturned) {
  geo_.init_error = Error::New("can't download MMDB: timeout");
  for (auto line : {"GEOIP,cn,X", "GEOSITE,google,X", "IP-ASN,1,X"}) {
    auto rule = Build(line);
    ASSERT_FALSE(rule.ok());
    EXPECT_EQ(rule.error().Message(), "can't download MMDB: timeout");
  }
  // Initialisation works again, and geodata mode makes GEOIP load its matcher at build time, so
  // now the load errors surface, each with the prefix of its rule type.
  geo_.init_error = Error();
  geo_.geodata_mode = true;
  auto rule = Build("GEOIP,xx,X");
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().Message(), "[GeoIP] country xx not found");
  rule = Build("GEOSITE,nope,X");
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().Message(), "load GeoSite data error, list nope not found");
}

TEST_F(GeoRules, DatabaseModeLooksUpOncePerConnection) {
  RulePtr cn = MustBuild("GEOIP,CN,X");
  RulePtr us = MustBuild("GEOIP,us,Y");
  EXPECT_EQ(cn->Payload(), "cn");
  // No matcher is loaded in this mode, so there are no records to count.
  EXPECT_EQ(std::dynamic_pointer_cast<RuleGroup>(cn)->GetRecodeSize(), 0u);

  Metadata m;
  m.DstIP = Ip("8.8.8.8");
  EXPECT_FALSE(cn->Match(m, {}).matched);
  EXPECT_TRUE(us->Match(m, {}).matched);
  EXPECT_EQ(geo_.code_lookups, 1);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"us"});

  // An address without a country is cached as an empty list: still one lookup.
  Metadata none;
  none.DstIP = Ip("9.9.9.9");
  EXPECT_FALSE(cn->Match(none, {}).matched);
  EXPECT_FALSE(us->Match(none, {}).matched);
  EXPECT_EQ(geo_.code_lookups, 2);

  // The source form uses the source address and its own cache.
  Metadata src;
  src.SrcIP = Ip("1.2.3.4");
  src.DstIP = Ip("8.8.8.8");
  EXPECT_TRUE(MustBuild("SRC-GEOIP,cn,X")->Match(src, {}).matched);
  EXPECT_EQ(src.SrcGeoIP, std::vector<std::string>{"cn"});
  EXPECT_FALSE(src.DstGeoIP.has_value());
}

TEST_F(GeoRules, GeodataModeUsesTheCodesMatcherAndCachesHits) {
  geo_.geodata_mode = true;
  RulePtr cn = MustBuild("GEOIP,cn,X");
  EXPECT_EQ(geo_.matcher_loads, 1);
  EXPECT_EQ(std::dynamic_pointer_cast<RuleGroup>(cn)->GetRecodeSize(), 2u);

  Metadata m;
  m.DstIP = Ip("1.2.3.4");
  EXPECT_TRUE(cn->Match(m, {}).matched);
  EXPECT_TRUE(cn->Match(m, {}).matched);
  EXPECT_EQ(geo_.cn->calls, 1);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"cn"});

  m.DstIP = Ip("8.8.8.8");
  // The stored list belongs to the old address; left in place, its "cn" would answer for 8.8.8.8.
  // The miss that follows stores nothing, as a matcher for one code cannot name another country.
  m.DstGeoIP.reset();
  EXPECT_FALSE(cn->Match(m, {}).matched);
  EXPECT_FALSE(m.DstGeoIP.has_value());
}

TEST_F(GeoRules, GeoSiteTestsTheRuleHost) {
  RulePtr rule = MustBuild("GEOSITE,google,X");
  EXPECT_EQ(std::dynamic_pointer_cast<RuleGroup>(rule)->GetRecodeSize(), 1u);
  Metadata m;
  m.Host = "www.google.com";
  EXPECT_TRUE(rule->Match(m, {}).matched);
  m.Host = "example.com";
  EXPECT_FALSE(rule->Match(m, {}).matched);
  // With an empty host the rule misses without asking the matcher; the destination address is no
  // substitute.
  const int calls = geo_.google->calls;
  m.Host = "";
  m.DstIP = Ip("1.1.1.1");
  EXPECT_FALSE(rule->Match(m, {}).matched);
  EXPECT_EQ(geo_.google->calls, calls);
}

// The recorded text is the number, a space and the organisation, and it is written even when the
// rule misses.
TEST_F(GeoRules, AsnRulesRecordTheDescription) {
  Metadata m;
  m.DstIP = Ip("1.1.1.1");
  m.SrcIP = Ip("8.8.8.8");
  EXPECT_TRUE(MustBuild("IP-ASN,13335,X")->Match(m, {}).matched);
  EXPECT_EQ(m.DstIPASN, "13335 Cloudflare, Inc.");
  EXPECT_FALSE(MustBuild("IP-ASN,15169,X")->Match(m, {}).matched);
  EXPECT_FALSE(MustBuild("SRC-IP-ASN,13335,X")->Match(m, {}).matched);
  EXPECT_EQ(m.SrcIPASN, " ");

  Metadata unresolved;
  unresolved.Host = "one.one.one.one";
  int resolves = 0;
  RuleMatchHelper helper;
  helper.ResolveIP = [&] { ++resolves; unresolved.DstIP = Ip("1.1.1.1"); };
  // The no-resolve rule has to run first: the other one leaves DstIP set, and nothing would be
  // left to resolve.
  EXPECT_FALSE(MustBuild("IP-ASN,13335,X,no-resolve")->Match(unresolved, helper).matched);
  EXPECT_EQ(resolves, 0);
  EXPECT_TRUE(MustBuild("IP-ASN,13335,X")->Match(unresolved, helper).matched);
  EXPECT_EQ(resolves, 1);
}

TEST(GeoRulesWithoutData, BuiltRulesMissOnceTheSourceIsGone) {
  SetGeoDataSource(std::make_shared<FakeGeoData>());
  RulePtr rule = MustBuild("GEOIP,us,X");
  SetGeoDataSource(nullptr);
  Metadata m;
  m.DstIP = Ip("8.8.8.8");
  EXPECT_FALSE(rule->Match(m, {}).matched);
}

}  // namespace
}  // namespace vornik
