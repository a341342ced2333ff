// Routing rules: one line of text per rule ("DOMAIN-SUFFIX,example.com,Proxy"),
// parsed into immutable Rule objects that the tunnel walks in order.
//
// Rules never resolve or look up processes on their own; they call the lazy
// callbacks of RuleMatchHelper only when their answer depends on them.
// Geo rules ask the process-wide GeoDataSource, RULE-SET rules the
// RuleProviderRegistry; both are installed by whoever owns that data.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "constant/rule.h"
#include "rules/common/geodata.h"
#include "rules/common/rule_set.h"
#include "rules/wrapper.h"

namespace vornik {

// "payloadRule error": a payload the rule cannot use.
extern const Error ErrPayload;

// Named rule lists used by SUB-RULE rules (and by inbounds through
// SpecialRules). SUB-RULE rules hold only a weak reference to the map, since
// the map holds them: its owner keeps it alive while the rules are in use.
using SubRuleSets = std::unordered_map<std::string, std::vector<RulePtr>>;

struct RuleLine {
  std::string type;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits a rule line into its fields. with_target is set for configuration
// lines and cleared for rule-set lines and the inner rules of logic rules.
RuleLine ParseRulePayload(std::string_view line, bool with_target);

// Builds one rule. type is matched exactly (ParseRulePayload upper-cases it).
Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          std::span<const std::string> params = {},
                          const std::shared_ptr<const SubRuleSets>& sub_rules = nullptr);

}  // namespace vornik
