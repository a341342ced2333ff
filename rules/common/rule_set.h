// What RULE-SET rules need from the tunnel: its current rule providers by
// name. The tunnel installs itself once; providers change behind it.
#pragma once

#include <memory>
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

// Replaceable while traffic is matched: a match keeps the registry it
// started with alive. nullptr uninstalls, after which every RULE-SET rule
// misses.
void SetRuleProviderRegistry(std::shared_ptr<const RuleProviderRegistry> registry);
std::shared_ptr<const RuleProviderRegistry> CurrentRuleProviderRegistry();

}  // namespace vornik
