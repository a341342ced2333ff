/*
 * Checks that a RuleWrapper passes the inner rule's properties and match results through while it
 * counts hits and misses and stamps their times. Each test builds a real rule from a configuration
 * line and wraps it. The tests cover plain counting, the disabled switch, and one wrapper shared
 * by several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "rules/rules.h"
#include "tests/rules/rule_lines.h"

namespace vornik {
namespace {

using testing::MustBuild;

TEST(RuleWrapper, CountsHitsAndMisses) {
  RulePtr inner = MustBuild("DOMAIN-SUFFIX,example.com,Proxy");
  RuleWrapper rule(inner);
  EXPECT_EQ(rule.Unwrap(), inner);
  EXPECT_EQ(rule.RuleType(), RuleType::DomainSuffix);
  EXPECT_EQ(rule.Payload(), "example.com");
  EXPECT_EQ(rule.Adapter(), "Proxy");
  // Before the first hit the time is the clock's epoch, which stands for no hit yet.
  EXPECT_EQ(rule.HitAt(), RuleWrapper::Clock::time_point());

  Metadata hit, miss;
  hit.Host = "a.example.com";
  miss.Host = "example.org";
  // Times come from a clock of millisecond resolution.
  const auto before = RuleWrapper::Clock::now() - std::chrono::milliseconds(100);
  RuleMatch got = rule.Match(hit, {});
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "Proxy");
  EXPECT_FALSE(rule.Match(miss, {}).matched);
  EXPECT_FALSE(rule.Match(miss, {}).matched);
  const auto after = RuleWrapper::Clock::now();

  EXPECT_EQ(rule.HitCount(), 1u);
  EXPECT_EQ(rule.MissCount(), 2u);
  EXPECT_GE(rule.HitAt(), before);
  EXPECT_LE(rule.HitAt(), after);
  // The misses were matched after the hit, so their stamp can equal the hit's but not precede it.
  EXPECT_GE(rule.MissAt(), rule.HitAt());
  EXPECT_LE(rule.MissAt(), after);
}

TEST(RuleWrapper, DisabledRuleNeverMatchesAndCountsNothing) {
  // This rule matches even empty metadata, as the second half shows, so the refusal below can come
  // only from the switch.
  RuleWrapper rule(MustBuild("MATCH,DIRECT"));
  Metadata m;
  rule.SetDisabled(true);
  EXPECT_TRUE(rule.IsDisabled());
  RuleMatch got = rule.Match(m, {});
  EXPECT_FALSE(got.matched);
  EXPECT_EQ(got.adapter, "");
  EXPECT_EQ(rule.HitCount(), 0u);
  EXPECT_EQ(rule.MissCount(), 0u);
  EXPECT_EQ(rule.MissAt(), RuleWrapper::Clock::time_point());

  rule.SetDisabled(false);
  EXPECT_TRUE(rule.Match(m, {}).matched);
  EXPECT_EQ(rule.HitCount(), 1u);
}

TEST(RuleWrapper, CountersHoldUnderConcurrentMatching) {
  RuleWrapper rule(MustBuild("NETWORK,TCP,X"));
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&rule, t] {
      Metadata m;
      // Odd threads hit and even threads miss. With 4 threads of 20000 matches each, both counters
      // must end at 2 * 20000 = 40000; a lost update would leave one short.
      m.NetWork = t % 2 ? NetWork::TCP : NetWork::UDP;
      for (int i = 0; i < kEach; ++i) rule.Match(m, {});
    });
  }
  // The totals are final only once all threads are joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(rule.HitCount(), std::uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(rule.MissCount(), std::uint64_t{kThreads / 2 * kEach});
}

}  // namespace
}  // namespace vornik
