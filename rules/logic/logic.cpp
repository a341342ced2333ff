/*
 * Builds rules out of other rules and evaluates them. The four factories go through New, which
 * cuts the payload into parenthesised texts, parses each as an ordinary rule and hands the results
 * to one Logic object. AND, OR and NOT combine the inner answers and report their own adapter. A
 * sub-rule uses its one inner rule as a gate and then lets a named set decide, so the adapter
 * reported comes from that set. The sets are held weakly, so their owner must keep them alive
 * while rules are matched.
 */
#include "rules/logic/logic.h"

#include <algorithm>
#include <utility>

#include "rules/common/text.h"

namespace vornik::rules {

namespace {

// Sub-rule sets may name each other; the configuration refuses cycles, and
// this bound keeps a cycle that slipped through from exhausting the stack.
constexpr int kMaxSubRuleDepth = 32;

class Logic final : public Rule {
 public:
  Logic(vornik::RuleType type, std::string payload, std::string_view adapter, std::vector<RulePtr> rules,
        std::weak_ptr<const SubRuleSets> sets)
      : type_(type), adapter_(adapter), rules_(std::move(rules)), sets_(std::move(sets)) {
    // Set in the body, not the initialiser list, because Display reads rules_, which is declared
    // after payload_ and so initialised later.
    payload_ = type == RuleType::SubRules ? std::move(payload) : Display();
  }

  vornik::RuleType RuleType() const override { return type_; }
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    switch (type_) {
      case RuleType::AND:
        // Stops at the first miss. Order matters for cost, since an inner rule may trigger address
        // resolution or a process lookup that an earlier miss avoids.
        for (const auto& rule : rules_)
          if (!rule->Match(metadata, helper).matched) return {false, adapter_};
        return {true, adapter_};
      case RuleType::OR:
        for (const auto& rule : rules_)
          if (rule->Match(metadata, helper).matched) return {true, adapter_};
        return {};
      case RuleType::NOT:
        // Index 0 exists because New accepts exactly one inner rule for NOT and for SUB-RULE.
        if (rules_[0]->Match(metadata, helper).matched) return {};
        return {true, adapter_};
      case RuleType::SubRules:
        if (!rules_[0]->Match(metadata, helper).matched) return {};
        return MatchSubRules(metadata, helper, 0);
      default:
        return {};
    }
  }

  // Collects names from the inner rules in order, duplicates included. For a sub-rule that covers
  // the gate, not the rules of the set it names.
  std::vector<std::string> ProviderNames() const override {
    std::vector<std::string> names;
    for (const auto& rule : rules_) {
      auto inner = rule->ProviderNames();
      names.insert(names.end(), inner.begin(), inner.end());
    }
    return names;
  }

 private:
  // The set named by adapter_: the first rule that matches decides, unless
  // it sends the connection on to the next rule (PASS-RULE).
  RuleMatch MatchSubRules(Metadata& metadata, const RuleMatchHelper& helper, int depth) const {
    // Reaching the bound counts as a miss. The first set runs at depth 0, so at most 32 sets are
    // searched along one chain.
    if (depth >= kMaxSubRuleDepth) return {};
    // The locked pointer keeps the map and its rules alive for the whole walk. The stored
    // reference is weak because the sets own rules that point back to them, and strong references
    // both ways would never be freed.
    const auto sets = sets_.lock();
    if (!sets) return {};
    const auto found = sets->find(adapter_);
    if (found == sets->end()) return {};
    for (const auto& rule : found->second) {
      RuleMatch decision;
      // Nested sub-rules are walked from here, not through their Match, which would start again at
      // depth 0 and defeat the bound.
      const auto* nested = rule->RuleType() == RuleType::SubRules ? dynamic_cast<const Logic*>(rule.get()) : nullptr;
      if (nested) {
        if (!nested->rules_[0]->Match(metadata, helper).matched) continue;
        // Once the nested gate has matched, that set's answer stands for this one too: a miss is
        // returned below, and the later rules here are not tried.
        decision = nested->MatchSubRules(metadata, helper, depth + 1);
      } else {
        decision = rule->Match(metadata, helper);
        if (!decision.matched) continue;
      }
      // The callback is optional, so it is tested before use. It lets an adapter with another name
      // count as a pass as well.
      if (decision.matched && (decision.adapter == "PASS-RULE" ||
                               (helper.CheckPassRule && helper.CheckPassRule(decision.adapter))))
        continue;
      return decision;
    }
    return {};
  }

  // An inner logic rule already has its own Display text as payload, so nested expressions come
  // out complete. NOT over an inner rule shown as (T,p) gives "(!(T,p))".
  std::string Display() const {
    auto inner = [](const RulePtr& rule) { return Sprintf("(%s,%s)", ToString(rule->RuleType()), rule->Payload()); };
    if (type_ == RuleType::NOT) return "(!" + inner(rules_[0]) + ")";
    std::string out = "(";
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (i > 0) out += type_ == RuleType::AND ? " && " : " || ";
      out += inner(rules_[i]);
    }
    out += ")";
    return out;
  }

  vornik::RuleType type_;
  std::string payload_;
  std::string adapter_;
  std::vector<RulePtr> rules_;
  std::weak_ptr<const SubRuleSets> sets_;  // SUB-RULE only
};

// The inner rule texts of a payload such as "((A,a),(B,b))": the top-level
// parenthesised groups inside the outer pair.
Result<std::vector<std::string_view>> InnerTexts(std::string_view payload) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return Error::New("payload format error");
  // open is a stack of unmatched "(" positions, so each ")" pairs with the nearest one before it.
  // "((A,a),(B,b))" yields the pairs 1-5, 7-11 and 0-12.
  std::vector<std::size_t> open;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Error::New("missing '('");
      pairs.emplace_back(open.back(), i);
      open.pop_back();
    }
  }
  if (!open.empty()) return Error::New("format error is missing )");
  // Pairs were recorded in closing order, inner before outer. Sorting by start puts an enclosing
  // group ahead of what it contains, which the kept_end test needs.
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string_view> texts;
  std::size_t kept_end = 0;
  bool kept = false;
  for (const auto& [start, end] : pairs) {
    if (start == 0 && end == payload.size() - 1) continue;
    if (kept && start < kept_end) continue;  // nested in a group already taken
    texts.push_back(payload.substr(start + 1, end - start - 1));
    kept = true;
    kept_end = end;
  }
  return texts;
}

Result<std::vector<RulePtr>> ParseInner(std::string_view payload) {
  auto texts = InnerTexts(payload);
  if (!texts) return texts.error();
  std::vector<RulePtr> rules;
  for (auto text : *texts) {
    // Inner rules carry no target, so a third item is read as an option such as "no-resolve".
    RuleLine line = ParseRulePayload(text, false);
    if (line.type.empty()) return Errorf("[%s] format is error", text);
    if (line.type == "MATCH" || line.type == "SUB-RULE")
      return Errorf("unsupported rule type [%s] on logic rule", line.type);
    auto rule = ParseRule(line.type, line.payload, "", line.params);
    if (!rule) return rule.error();
    rules.push_back(std::move(rule.value()));
  }
  return rules;
}

Result<RulePtr> New(RuleType type, std::string_view payload, std::string_view adapter,
                    std::weak_ptr<const SubRuleSets> sets = {}) {
  std::string wrapped;
  // InnerTexts skips a pair spanning the whole payload. A sub-rule payload such as "(NETWORK,TCP)"
  // is just that pair and would yield no rule, so it gets an extra outer pair. wrapped is declared
  // outside the branch because ParseInner reads it through a view.
  if (type == RuleType::SubRules) wrapped = "(" + std::string(payload) + ")";
  auto rules = ParseInner(type == RuleType::SubRules ? std::string_view(wrapped) : payload);
  if (!rules) return rules.error();
  if (type == RuleType::NOT && rules->size() != 1) return Error::New("not rule must contain one rule");
  if (type == RuleType::SubRules && rules->size() != 1) return Error::New("Sub-Rule rule must contain one rule");
  return RulePtr(
      std::make_shared<Logic>(type, std::string(payload), adapter, std::move(rules.value()), std::move(sets)));
}

}  // namespace

Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter) {
  return New(RuleType::AND, payload, adapter);
}
Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter) {
  return New(RuleType::OR, payload, adapter);
}
Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter) {
  return New(RuleType::NOT, payload, adapter);
}
Result<RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, std::weak_ptr<const SubRuleSets> sets) {
  return New(RuleType::SubRules, payload, adapter, std::move(sets));
}

}  // namespace vornik::rules
