// Rules ask for resolution and process lookup only when their answer
// depends on it.
#include <gtest/gtest.h>

#include <map>

#include "rules/rules.h"
#include "tests/rules/rule_lines.h"

namespace vornik {
namespace {

using testing::Ip;
using testing::MustBuild;

// Callbacks that count their calls and do what the tunnel's would.
struct CountingHelper {
  int resolves = 0;
  int lookups = 0;
  RuleMatchHelper helper;

  explicit CountingHelper(Metadata& m) {
    helper.ResolveIP = [this, &m] {
      ++resolves;
      m.DstIP = Ip("10.0.0.7");
    };
    helper.FindProcess = [this, &m] {
      ++lookups;
      m.Process = "chrome.exe";
    };
  }
};

TEST(LazyCallbacks, EachRuleAsksOnlyForWhatItNeeds) {
  struct Case {
    std::string_view line;
    int resolves, lookups;
    bool want;
  };
  const Case cases[] = {
      {"DOMAIN-SUFFIX,example.com,X", 0, 0, true},
      {"DOMAIN-REGEX,example,X", 0, 0, true},
      {"DST-PORT,443,X", 0, 0, true},
      {"NETWORK,TCP,X", 0, 0, true},
      {"IN-TYPE,http,X", 0, 0, true},
      {"IP-CIDR,10.0.0.0/8,X", 1, 0, true},
      {"IP-CIDR,10.0.0.0/8,X,no-resolve", 0, 0, false},
      {"IP-CIDR,10.0.0.0/8,X,src", 0, 0, false},
      {"SRC-IP-CIDR,10.0.0.0/8,X", 0, 0, false},
      {"IP-SUFFIX,0.0.0.7/8,X", 1, 0, true},
      {"IP-SUFFIX,0.0.0.7/8,X,no-resolve", 0, 0, false},
      {"GEOIP,lan,X", 1, 0, true},
      {"GEOIP,lan,X,no-resolve", 0, 0, false},
      {"PROCESS-NAME,chrome.exe,X", 0, 1, true},
      {"PROCESS-PATH-WILDCARD,*,X", 0, 1, true},
      {"PROCESS-NAME-REGEX,^chrome,X", 0, 1, true},
      {"AND,((DOMAIN,other.org),(PROCESS-NAME,chrome.exe)),X", 0, 0, false},
      {"AND,((DOMAIN,example.com),(PROCESS-NAME,chrome.exe)),X", 0, 1, true},
      {"OR,((DOMAIN,example.com),(IP-CIDR,10.0.0.0/8)),X", 0, 0, true},
      {"MATCH,X", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RulePtr rule = MustBuild(c.line);
    // Fresh for each row, as an address or process stored by one rule would hide the calls of the
    // next.
    Metadata m;
    m.Host = "example.com";
    m.DstPort = 443;
    CountingHelper counting(m);
    EXPECT_EQ(rule->Match(m, counting.helper).matched, c.want);
    EXPECT_EQ(counting.resolves, c.resolves);
    EXPECT_EQ(counting.lookups, c.lookups);
  }
}

TEST(LazyCallbacks, AnAddressAlreadyKnownIsNotResolvedAgain) {
  Metadata m;
  m.Host = "example.com";
  CountingHelper counting(m);
  for (auto line : {"IP-CIDR,192.168.0.0/16,X", "IP-CIDR,172.16.0.0/12,X", "GEOIP,lan,X", "IP-CIDR,10.0.0.0/8,X"})
    MustBuild(line)->Match(m, counting.helper);
  EXPECT_EQ(counting.resolves, 1);
}

// The {} helper holds no callbacks, so Match has to test for them before calling; address and
// process stay unset and both rules miss.
TEST(LazyCallbacks, MissingCallbacksMeanNoWork) {
  Metadata m;
  m.Host = "example.com";
  EXPECT_FALSE(MustBuild("IP-CIDR,10.0.0.0/8,X")->Match(m, {}).matched);
  EXPECT_FALSE(MustBuild("PROCESS-NAME,chrome.exe,X")->Match(m, {}).matched);
}

// A registry that records what a provider would have been asked.
class FakeRegistry : public RuleProviderRegistry {
 public:
  // resolve and find_process tell whether a callback was handed over, not whether it was called.
  struct Seen {
    IpAddr src, dst;
    std::uint16_t src_port = 0, dst_port = 0;
    bool resolve = false, find_process = false;
  };
  // Records its view before FindProcess can change m. An unknown name returns earlier and leaves
  // seen as it was. A hit needs a private destination, so a rule that swaps the addresses changes
  // the outcome.
  bool MatchRuleSet(std::string_view name, Metadata& m, const RuleMatchHelper& helper) const override {
    if (name != "lan-set") return false;
    seen = {m.SrcIP, m.DstIP, m.SrcPort, m.DstPort, bool(helper.ResolveIP), bool(helper.FindProcess)};
    if (helper.FindProcess) helper.FindProcess();
    return m.DstIP.Valid() && m.DstIP.IsPrivate();
  }
  mutable Seen seen;
};

class RuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty deleter leaves registry_ to the fixture; TearDown clears the global pointer before
    // the member is destroyed.
    SetRuleProviderRegistry(std::shared_ptr<const RuleProviderRegistry>(&registry_, [](auto*) {}));
  }
  void TearDown() override { SetRuleProviderRegistry(nullptr); }
  FakeRegistry registry_;
};

TEST_F(RuleSetTest, OptionsDecideWhatTheProviderSees) {
  Metadata m;
  m.SrcIP = Ip("192.168.1.5");
  m.SrcPort = 50000;
  m.DstIP = Ip("8.8.8.8");
  m.DstPort = 53;
  CountingHelper counting(m);

  EXPECT_FALSE(MustBuild("RULE-SET,lan-set,X")->Match(m, counting.helper).matched);
  EXPECT_TRUE(registry_.seen.resolve);
  EXPECT_TRUE(registry_.seen.find_process);

  EXPECT_FALSE(MustBuild("RULE-SET,lan-set,X,no-resolve")->Match(m, counting.helper).matched);
  EXPECT_FALSE(registry_.seen.resolve);
  EXPECT_TRUE(registry_.seen.find_process);

  // src: the provider tests the source as if it were the destination, and
  // the metadata is restored afterwards.
  Metadata before = m;
  RuleMatch got = MustBuild("RULE-SET,lan-set,X,src")->Match(m, counting.helper);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "X");
  EXPECT_EQ(registry_.seen.dst, Ip("192.168.1.5"));
  EXPECT_EQ(registry_.seen.dst_port, 50000);
  EXPECT_EQ(registry_.seen.src, Ip("8.8.8.8"));
  EXPECT_FALSE(registry_.seen.resolve);
  EXPECT_EQ(m.SrcIP, before.SrcIP);
  EXPECT_EQ(m.DstIP, before.DstIP);
  EXPECT_EQ(m.SrcPort, before.SrcPort);
  EXPECT_EQ(m.DstPort, before.DstPort);
}

TEST_F(RuleSetTest, UnknownProviderOrNoRegistryNeverMatches) {
  Metadata m;
  m.DstIP = Ip("10.0.0.1");
  EXPECT_TRUE(MustBuild("RULE-SET,lan-set,X")->Match(m, {}).matched);
  EXPECT_FALSE(MustBuild("RULE-SET,other,X")->Match(m, {}).matched);
  SetRuleProviderRegistry(nullptr);
  EXPECT_FALSE(MustBuild("RULE-SET,lan-set,X")->Match(m, {}).matched);
}

TEST(ProviderNames, ComeFromRuleSetsAndLogicRules) {
  EXPECT_EQ(MustBuild("RULE-SET,ads,X")->ProviderNames(), std::vector<std::string>{"ads"});
  // Names are gathered through nested logic rules in order: a from the AND, b from the NOT inside
  // it, none from NETWORK.
  EXPECT_EQ(MustBuild("AND,((RULE-SET,a),(NETWORK,TCP),(NOT,((RULE-SET,b)))),X")->ProviderNames(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(MustBuild("DOMAIN,a.example,X")->ProviderNames().empty());
}

}  // namespace
}  // namespace vornik
