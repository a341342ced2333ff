// Rule providers: named sets of domains, IP prefixes or classical rule lines
// that RULE-SET rules (and DNS policies) test in one step. Content comes from
// a file, a download (refreshed every interval), the rule archive, or the
// profile itself, in text, YAML or the binary MRS form.
//
// A load builds a whole new matcher off to the side and installs it with one
// pointer swap, so a match running meanwhile sees the old set or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <yaml-cpp/node/node.h>

#include "constant/provider.h"
#include "constant/rule.h"
#include "rules/common/rule_set.h"

namespace vornik::ruleprovider {

// Builds one classical entry ("DOMAIN-SUFFIX,example.com") into a rule.
using RuleParser = std::function<Result<RulePtr>(std::string_view type, std::string_view payload,
                                                 std::span<const std::string> params)>;

// A finished, read-only matcher of one behaviour.
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual std::size_t Count() const = 0;
  // The entries as text lines (domain sets as patterns, ranges as prefixes
  // or "first-last"), for listing and conversion.
  virtual void Foreach(const std::function<bool(std::string_view)>& fn) const = 0;
};
using StrategyPtr = std::shared_ptr<const Strategy>;

class RuleProvider : public Provider {
 public:
  ProviderType Type() const override { return ProviderType::Rule; }
  virtual RuleBehavior Behavior() const = 0;
  virtual RuleFormat Format() const = 0;
  virtual std::size_t Count() const = 0;
  // Read-only and allocation-free for domain and ipcidr sets.
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
  // The content file ("" for inline providers).
  virtual const std::string& Path() const = 0;
  // Content handed in from outside (file and http providers).
  virtual boost::asio::awaitable<Error> SideUpdate(std::string content) = 0;
  virtual boost::json::object MarshalJSON() const = 0;
  virtual void Close() {}
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;
using RuleProviders = std::map<std::string, RuleProviderPtr, std::less<>>;

// One "rule-providers" entry. Option problems fail; content problems only
// fail loads later.
Result<RuleProviderPtr> ParseRuleProvider(std::string name, const YAML::Node& mapping, RuleParser parser);

// Fills a new strategy of the behaviour from content in the format; skipped
// entries are logged. Fails on undecodable content, and when a non-empty
// content yields nothing at all.
Result<StrategyPtr> ParseContent(RuleBehavior behavior, RuleFormat format, std::string_view content,
                                 const RuleParser& parser);
// A strategy from entries (inline payloads, tests, benchmarks).
StrategyPtr BuildStrategy(RuleBehavior behavior, const std::vector<std::string>& entries, const RuleParser& parser);

// The binary form of a domain or ipcidr strategy (Zstandard-compressed).
Result<std::string> WriteMrs(RuleBehavior behavior, const Strategy& strategy);
Result<StrategyPtr> ReadMrs(RuleBehavior behavior, std::string_view data);

// The providers RULE-SET rules and DNS policies see; replaces the previous
// set. The registry keeps each provider alive while a match runs.
void InstallProviders(RuleProviders providers);
RuleProviders CurrentProviders();

}  // namespace vornik::ruleprovider
