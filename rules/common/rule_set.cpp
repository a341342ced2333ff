// RULE-SET: asks a rule provider of the tunnel, by name, at match time.
#include <atomic>
#include <functional>
#include <memory>

#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/rule_set.h"

namespace vornik {

namespace {
std::atomic<std::shared_ptr<const RuleProviderRegistry>> g_registry;
}

void SetRuleProviderRegistry(std::shared_ptr<const RuleProviderRegistry> registry) {
  g_registry.store(std::move(registry));
}
std::shared_ptr<const RuleProviderRegistry> CurrentRuleProviderRegistry() { return g_registry.load(); }

namespace rules {

namespace {

class RuleSet final : public Base<> {
 public:
  RuleSet(std::string_view name, std::string_view adapter, IpOptions options)
      : Base(RuleType::RuleSet, std::string(name), std::string(adapter)), options_(options) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    std::shared_ptr<const RuleProviderRegistry> registry = CurrentRuleProviderRegistry();
    if (!registry) return {};
    if (!options_.src && !options_.no_resolve) return Decide(registry->MatchRuleSet(Payload(), metadata, helper));
    // The same callbacks minus resolution; references keep this free of
    // allocation whatever the callbacks capture.
    RuleMatchHelper limited;
    if (helper.FindProcess) limited.FindProcess = std::ref(helper.FindProcess);
    if (helper.CheckPassRule) limited.CheckPassRule = std::ref(helper.CheckPassRule);
    if (!options_.src) return Decide(registry->MatchRuleSet(Payload(), metadata, limited));
    // Providers test destinations; swapping lets them test the source.
    metadata.SwapSrcDst();
    const bool matched = registry->MatchRuleSet(Payload(), metadata, limited);
    metadata.SwapSrcDst();
    return Decide(matched);
  }

  std::vector<std::string> ProviderNames() const override { return {Payload()}; }

 private:
  IpOptions options_;
};

}  // namespace

Result<RulePtr> NewRuleSet(std::string_view name, std::string_view adapter, IpOptions options) {
  return RulePtr(std::make_shared<RuleSet>(name, adapter, options));
}

}  // namespace rules
}  // namespace vornik
