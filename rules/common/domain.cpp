// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-WILDCARD and DOMAIN-REGEX:
// tests of the rule host (the sniffed host when there is one). Host names
// are compared ignoring ASCII case, as DNS names are.
#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/regex.h"
#include "rules/common/text.h"

namespace vornik::rules {

namespace {

enum class DomainKind { Exact, Suffix, Keyword, Wildcard };

// Serves the four plain-text keywords. kind_ alone picks the test in Match, so the rule type and
// the kind must be passed as a matching pair.
class DomainRule final : public Base<> {
 public:
  DomainRule(vornik::RuleType type, DomainKind kind, std::string payload, std::string_view adapter)
      : Base(type, std::move(payload), std::string(adapter)), kind_(kind) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    const std::string_view host = metadata.RuleHost();
    const std::string& p = Payload();
    switch (kind_) {
      case DomainKind::Exact: return Decide(EqualFold(host, p));
      case DomainKind::Suffix: return Decide(MatchDomainSuffix(host, p));
      case DomainKind::Keyword: return Decide(ContainsFold(host, p));
      // The pattern goes first here, while the other three tests take the host first.
      case DomainKind::Wildcard: return Decide(WildcardMatch(p, host));
    }
    // Reached only by a value outside the enum; a new DomainKind needs its own case above or it
    // matches nothing.
    return {};
  }

 private:
  DomainKind kind_;
};

// Holds the expression compiled once, so a match doesn't parse it again. The payload stays as
// written, because lower-casing would change its meaning: \D (not a digit) would become \d (a
// digit).
class DomainRegex final : public Base<> {
 public:
  DomainRegex(std::string_view payload, std::string_view adapter, Regex regex)
      : Base(RuleType::DomainRegex, std::string(payload), std::string(adapter)), regex_(std::move(regex)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    return Decide(regex_.Match(metadata.RuleHost()));
  }

 private:
  Regex regex_;
};

// Lower-cases the text once, so "Example.COM" is stored, and returned by Payload(), as
// "example.com".
RulePtr Make(vornik::RuleType type, DomainKind kind, std::string_view payload, std::string_view adapter) {
  return std::make_shared<DomainRule>(type, kind, ToLowerAscii(payload), adapter);
}

}  // namespace

// This and the next three constructors don't check their text and return no error; the Result type
// only keeps the signatures alike.
Result<RulePtr> NewDomain(std::string_view domain, std::string_view adapter) {
  return Make(RuleType::Domain, DomainKind::Exact, domain, adapter);
}

Result<RulePtr> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return Make(RuleType::DomainSuffix, DomainKind::Suffix, suffix, adapter);
}

Result<RulePtr> NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return Make(RuleType::DomainKeyword, DomainKind::Keyword, keyword, adapter);
}

Result<RulePtr> NewDomainWildcard(std::string_view pattern, std::string_view adapter) {
  return Make(RuleType::DomainWildcard, DomainKind::Wildcard, pattern, adapter);
}

Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter) {
  // A malformed expression fails here, when the rule is built, and not during a match.
  auto compiled = Regex::Compile(regex);
  if (!compiled) return compiled.error();
  return RulePtr(std::make_shared<DomainRegex>(regex, adapter, std::move(compiled.value())));
}

}  // namespace vornik::rules
