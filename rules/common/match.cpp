// MATCH: the catch-all at the end of a rule list.
#include "rules/common/base.h"
#include "rules/common/common.h"

namespace vornik::rules {

namespace {
class MatchRule final : public Base<> {
 public:
  explicit MatchRule(std::string_view adapter) : Base(RuleType::MATCH, "", std::string(adapter)) {}
  RuleMatch Match(Metadata&, const RuleMatchHelper&) const override { return Decide(true); }
};
}  // namespace

Result<RulePtr> NewMatch(std::string_view adapter) { return RulePtr(std::make_shared<MatchRule>(adapter)); }

}  // namespace vornik::rules
