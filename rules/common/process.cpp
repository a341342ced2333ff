// PROCESS-NAME and PROCESS-PATH with their regex and wildcard forms. Each
// asks for the process lookup first, and only then reads the metadata.
#include <optional>

#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/regex.h"
#include "rules/common/text.h"

namespace vornik::rules {

namespace {

// regex_ holds a value just for the two regex types. The name, path and wildcard forms work from
// the payload text alone.
class ProcessRule final : public Base<> {
 public:
  ProcessRule(vornik::RuleType type, std::string_view payload, std::string_view adapter, std::optional<Regex> regex)
      : Base(type, std::string(payload), std::string(adapter)), regex_(std::move(regex)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    FindProcess(helper);
    switch (RuleType()) {
      // Compares the whole name, ignoring ASCII case. A partial name needs the wildcard or regex
      // form.
      case RuleType::ProcessName: return Decide(EqualFold(metadata.Process, Payload()));
      case RuleType::ProcessPath: return Decide(EqualFold(metadata.ProcessPath, Payload()));
      // Dereferenced without a check: NewProcess, the one place that builds this class, compiles
      // an expression for exactly this type and the path variant below.
      case RuleType::ProcessNameRegex: return Decide(regex_->Match(metadata.Process));
      case RuleType::ProcessPathRegex: return Decide(regex_->Match(metadata.ProcessPath));
      // The payload is the pattern and must come first, since the other argument is taken
      // literally.
      case RuleType::ProcessNameWildcard: return Decide(WildcardMatch(Payload(), metadata.Process));
      case RuleType::ProcessPathWildcard: return Decide(WildcardMatch(Payload(), metadata.ProcessPath));
      default: return {};
    }
  }

 private:
  std::optional<Regex> regex_;
};

}  // namespace

Result<RulePtr> NewProcess(std::string_view payload, std::string_view adapter, RuleType type) {
  std::optional<Regex> regex;
  if (type == RuleType::ProcessNameRegex || type == RuleType::ProcessPathRegex) {
    auto compiled = Regex::Compile(payload);
    // A pattern that does not compile stops the rule from being created, so Match never has to
    // deal with one.
    if (!compiled) return compiled.error();
    regex = std::move(compiled.value());
  }
  return RulePtr(std::make_shared<ProcessRule>(type, payload, adapter, std::move(regex)));
}

}  // namespace vornik::rules
