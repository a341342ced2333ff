// AND, OR, NOT and SUB-RULE: rules made of parenthesised inner rules, as in
// AND,((NETWORK,UDP),(DST-PORT,443)),Proxy.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "constant/rule.h"
#include "rules/rules.h"

namespace vornik::rules {

Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter);
Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter);
Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter);
// adapter names the sub-rule set that decides once the inner rule matches.
Result<RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, std::weak_ptr<const SubRuleSets> sets);

}  // namespace vornik::rules
