// SUB-RULE: a condition, then a named rule set that decides.
#include <gtest/gtest.h>

#include "rules/rules.h"
#include "tests/rules/rule_lines.h"

namespace vornik {
namespace {

using testing::MustBuild;

// Builds sub-rule sets the way the configuration does: names first, so sets
// can refer to each other, then their rules.
std::shared_ptr<SubRuleSets> Sets(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  auto sets = std::make_shared<SubRuleSets>();
  // operator[] creates an empty set, so the names exist before the first MustBuild is given sets.
  for (const auto& [name, lines] : lists) (*sets)[name];
  for (const auto& [name, lines] : lists)
    for (const auto& line : lines) (*sets)[name].push_back(MustBuild(line, sets));
  return sets;
}

Metadata Flow(std::string host, NetWork network = NetWork::TCP, std::uint16_t port = 443) {
  Metadata m;
  m.Host = std::move(host);
  m.NetWork = network;
  m.DstPort = port;
  return m;
}

TEST(SubRule, FirstMatchingRuleOfTheSetDecides) {
  // b.example over TCP skips the DOMAIN rule and stops at NETWORK,TCP with ProxyB. a.example over
  // UDP hits PASS-RULE, fails NETWORK,TCP and falls to MATCH with ProxyC.
  auto sets = Sets({{"web", {"DOMAIN,a.example,PASS-RULE", "NETWORK,TCP,ProxyB", "MATCH,ProxyC"}}});
  RulePtr rule = MustBuild("SUB-RULE,(DST-PORT,443),web", sets);
  ASSERT_TRUE(rule);
  // Adapter() on the rule names the set; the proxy chosen comes back in the RuleMatch.
  EXPECT_EQ(rule->Adapter(), "web");

  struct Case {
    Metadata m;
    bool matched;
    std::string adapter;
  };
  const Case cases[] = {
      {Flow("b.example"), true, "ProxyB"},
      // PASS-RULE sends the connection on to the set's next rule.
      {Flow("a.example"), true, "ProxyB"},
      {Flow("a.example", NetWork::UDP), true, "ProxyC"},
      // The condition fails: the set is not consulted.
      {Flow("b.example", NetWork::TCP, 80), false, ""},
  };
  // Copied because Match takes a Metadata it may change, while cases is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.m.Host);
    RuleMatch got = rule->Match(c.m, {});
    EXPECT_EQ(got.matched, c.matched);
    EXPECT_EQ(got.adapter, c.adapter);
  }
}

// a.example hits PASS-RULE, then DOMAIN,b.example misses and the set ends, so the pass itself must
// not count as a match.
TEST(SubRule, PassRuleWithNothingAfterItDoesNotMatch) {
  auto sets = Sets({{"s", {"DOMAIN,a.example,PASS-RULE", "DOMAIN,b.example,ProxyB"}}});
  Metadata m = Flow("a.example");
  EXPECT_FALSE(MustBuild("SUB-RULE,(NETWORK,TCP),s", sets)->Match(m, {}).matched);
}

// The callback is asked about the adapter of a rule that matched: my-pass is skipped, then ProxyB
// is accepted, hence two calls.
TEST(SubRule, CheckPassRuleCallbackSkipsPassRuleProxies) {
  auto sets = Sets({{"s", {"NETWORK,TCP,my-pass", "MATCH,ProxyB"}}});
  RulePtr rule = MustBuild("SUB-RULE,(NETWORK,TCP),s", sets);
  int asked = 0;
  RuleMatchHelper helper;
  helper.CheckPassRule = [&](const std::string& name) {
    ++asked;
    return name == "my-pass";
  };
  Metadata m = Flow("x.example");
  RuleMatch got = rule->Match(m, helper);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "ProxyB");
  EXPECT_EQ(asked, 2);
}

// Once the nested condition holds, the inner set's result is final, hit or miss. y.example over
// UDP enters inner, finds no rule and does not reach MATCH,After; over TCP it stays out of inner
// and gets After.
TEST(SubRule, NestedSetDecidesEvenWhenItYieldsNothing) {
  auto sets = Sets({
      {"outer", {"SUB-RULE,(NETWORK,UDP),inner", "MATCH,After"}},
      {"inner", {"DOMAIN,x.example,Inner"}},
  });
  RulePtr rule = MustBuild("SUB-RULE,(DST-PORT,443),outer", sets);
  struct Case {
    Metadata m;
    bool matched;
    std::string adapter;
  };
  const Case cases[] = {
      {Flow("x.example", NetWork::UDP), true, "Inner"},
      // The nested condition holds but its set finds nothing: that decides.
      {Flow("y.example", NetWork::UDP), false, ""},
      // The nested condition fails: the outer set goes on.
      {Flow("y.example", NetWork::TCP), true, "After"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.m.Host);
    RuleMatch got = rule->Match(c.m, {});
    EXPECT_EQ(got.matched, c.matched);
    EXPECT_EQ(got.adapter, c.adapter);
  }
}

// MATCH would accept the flow, so the last miss comes from the sets being gone. The rule does not
// keep them alive, so a caller must hold sets for as long as it matches.
TEST(SubRule, MissingOrReleasedSetsNeverMatch) {
  auto sets = Sets({{"s", {"MATCH,ProxyB"}}});
  Metadata m = Flow("a.example");
  EXPECT_FALSE(MustBuild("SUB-RULE,(NETWORK,TCP),nope", sets)->Match(m, {}).matched);
  RulePtr rule = MustBuild("SUB-RULE,(NETWORK,TCP),s", sets);
  EXPECT_TRUE(rule->Match(m, {}).matched);
  sets.reset();
  EXPECT_FALSE(rule->Match(m, {}).matched);
}

// The TCP flow meets both conditions, so matching would go a, b, a and so on unless Match breaks
// off. Neither set names a proxy, so the result is a miss.
TEST(SubRule, ACycleEndsInsteadOfRecursingForever) {
  auto sets = Sets({{"a", {"SUB-RULE,(NETWORK,TCP),b"}}, {"b", {"SUB-RULE,(NETWORK,TCP),a"}}});
  Metadata m = Flow("a.example");
  EXPECT_FALSE(MustBuild("SUB-RULE,(NETWORK,TCP),a", sets)->Match(m, {}).matched);
}

}  // namespace
}  // namespace vornik
