// What RULE-SET rules need from the tunnel: its current rule providers by
// name. The tunnel installs itself once; providers change behind it.
#pragma once

#include <string_view>

#include "constant/rule.h"

namespace vornik {

class RuleProviderRegistry {
 public:
  virtual ~RuleProviderRegistry() = default;
  // Asks the named provider to match; an unknown name never matches. Called
  // concurrently, under the same guard the caller holds for the rules.
  virtual bool MatchRuleSet(std::string_view name, Metadata& metadata, const RuleMatchHelper& helper) const = 0;
};

// Not owned; must outlive every match made while it is installed. nullptr
// uninstalls, after which every RULE-SET rule misses.
void SetRuleProviderRegistry(const RuleProviderRegistry* registry);
const RuleProviderRegistry* CurrentRuleProviderRegistry();

}  // namespace vornik
