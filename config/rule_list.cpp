// The rule lists: "rules" and the named sub-rule sets.
#include <algorithm>
#include <set>

#include "config/config.h"
#include "rules/wrapper.h"

namespace vornik::config {

// Handles the lines in order and stops at the first failure, so the caller gets either the whole
// list, in the given order, or one error naming the section, index and line.
Result<std::vector<RulePtr>> ParseRuleList(std::string_view section, const std::vector<std::string>& lines,
                                           const std::map<std::string, ProxyPtr>& proxies,
                                           const std::map<std::string, ProviderOptions>& rule_providers,
                                           const std::shared_ptr<const SubRuleSets>& sub_rules, bool wrap) {
  std::vector<RulePtr> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    RuleLine rl = ParseRulePayload(line, true);
    if (rl.target.empty()) return Errorf("%s[%d] [%s] error: format invalid", section, i, line);
    if (!proxies.count(rl.target)) {
      if (rl.type == "SUB-RULE") {
        // A null sub_rules counts as having no sets, so the target is reported as not found.
        if (!sub_rules || !sub_rules->count(rl.target))
          return Errorf("%s[%d] [%s] error: sub-rule [%s] not found", section, i, line, rl.target);
      } else {
        return Errorf("%s[%d] [%s] error: proxy [%s] not found", section, i, line, rl.target);
      }
    }
    auto rule = ParseRule(rl.type, rl.payload, rl.target, rl.params, sub_rules);
    if (!rule) return Errorf("%s[%d] [%s] error: %s", section, i, line, rule.error());
    for (const auto& name : (*rule)->ProviderNames())
      if (!rule_providers.count(name)) return Errorf("%s[%d] [%s] error: rule set [%s] not found", section, i, line, name);
    // *rule is moved from here, so the provider check above has to come first.
    if (wrap) out.push_back(std::make_shared<RuleWrapper>(std::move(*rule)));
    else out.push_back(std::move(*rule));
  }
  return out;
}

namespace {

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += "->";
    out += p;
  }
  return out;
}

// clean: sets whose references were all followed without a failure.
Error VerifySet(const SubRuleSets& sets, const std::string& name, std::vector<std::string>& path,
                std::set<std::string>& clean) {
  if (clean.count(name)) return {};
  // at() throws on an unknown name; the names passed in are keys of sets or targets already looked
  // up below.
  const auto& rules = sets.at(name);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->RuleType() != RuleType::SubRules) continue;
    const std::string& target = rules[i]->Adapter();
    if (!sets.count(target)) return Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target);
    // path holds the names from the starting set down to this one, so a target already in it
    // closes a loop: with path {a, b} and target a, the error shows a->b->a.
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      return Errorf("sub-rule error: circular references [%s]", JoinPath(path));
    }
    path.push_back(target);
    if (auto e = VerifySet(sets, target, path, clean)) return e;
    // Without this pop, a set reached again through a sibling rule would look like a loop.
    path.pop_back();
  }
  // Marked only after all its rules pass; marking on entry would make the check at the top hide a
  // loop back to this set.
  clean.insert(name);
  return {};
}

}  // namespace

Error VerifySubRules(const SubRuleSets& sets) {
  // Sorted, so a profile with several faults always reports the same one.
  std::vector<std::string> names;
  names.reserve(sets.size());
  for (const auto& [name, _] : sets) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::set<std::string> clean;
  for (const auto& name : names) {
    // Starting with the set's own name lets a set that refers to itself be caught.
    std::vector<std::string> path{name};
    if (auto e = VerifySet(sets, name, path, clean)) return e;
  }
  return {};
}

}  // namespace vornik::config
