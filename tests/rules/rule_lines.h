// Builds rules from configuration lines, as the configuration parser does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/net/addr.h"
#include "rules/rules.h"

namespace vornik::testing {

// Splits the line first, then passes its parts to ParseRule. An error stays in the Result, so a
// test of a bad line can inspect it here.
inline Result<RulePtr> Build(std::string_view line, const std::shared_ptr<const SubRuleSets>& sets = nullptr) {
  RuleLine l = ParseRulePayload(line, true);
  return ParseRule(l.type, l.payload, l.target, l.params, sets);
}

// A failed build is recorded without stopping the test, and the caller then gets a null rule.
inline RulePtr MustBuild(std::string_view line, const std::shared_ptr<const SubRuleSets>& sets = nullptr) {
  auto rule = Build(line, sets);
  EXPECT_TRUE(rule.ok()) << line << ": " << (rule.ok() ? "" : rule.error().Message());
  return rule.ok() ? rule.value() : nullptr;
}

// Text that does not parse fails the test but still yields a default address.
inline IpAddr Ip(std::string_view text) {
  auto ip = IpAddr::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IpAddr());
}

}  // namespace vornik::testing
