// SRC-PORT, DST-PORT, IN-PORT and DSCP: number ranges against a field of
// the metadata. A number too wide for its field is refused, not wrapped.
#include "constant/range.h"
#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/rules.h"

namespace vornik::rules {

namespace {

// One class serves the three port keywords. They differ only in the metadata field they read,
// which the stored type selects on each match.
class PortRule final : public Base<> {
 public:
  // The type is spelled vornik::RuleType because the bare name, inside the class, finds the
  // accessor function that Match calls.
  PortRule(std::string_view payload, std::string_view adapter, vornik::RuleType type, IntRanges<std::uint16_t> ranges)
      : Base(type, std::string(payload), std::string(adapter)), ranges_(std::move(ranges)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    switch (RuleType()) {
      case RuleType::SrcPort: return Decide(ranges_.Check(metadata.SrcPort));
      case RuleType::DstPort: return Decide(ranges_.Check(metadata.DstPort));
      case RuleType::InPort: return Decide(ranges_.Check(metadata.InPort));
      default: return {};
    }
  }

 private:
  IntRanges<std::uint16_t> ranges_;
};

class DSCPRule final : public Base<> {
 public:
  DSCPRule(std::string_view payload, std::string_view adapter, IntRanges<std::uint8_t> ranges)
      : Base(RuleType::DSCP, std::string(payload), std::string(adapter)), ranges_(std::move(ranges)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    return Decide(ranges_.Check(metadata.DSCP));
  }

 private:
  IntRanges<std::uint8_t> ranges_;
};

}  // namespace

Result<RulePtr> NewPort(std::string_view payload, std::string_view adapter, RuleType type) {
  auto ranges = IntRanges<std::uint16_t>::Parse(payload);
  // Wraps both errors, so the result still carries ErrPayload next to the parser's own reason.
  if (!ranges) return Errorf("%w, %w", ErrPayload, ranges.error());
  // A payload can parse and still hold no range. It is refused here, at load time, instead of
  // becoming a rule without numbers.
  if (ranges->Empty()) return ErrPayload;
  return RulePtr(std::make_shared<PortRule>(payload, adapter, type, std::move(ranges.value())));
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto ranges = IntRanges<std::uint8_t>::Parse(payload);
  if (!ranges) return Errorf("parse DSCP rule fail: %w", ranges.error());
  // The byte-wide element type admits values up to 255, but a DSCP is six bits, so 63 is the
  // highest. A range ending at 70 parses and is refused here.
  for (const auto& r : ranges->Items())
    if (r.end > 63) return Error::New("DSCP couldn't be negative or exceed 63");
  return RulePtr(std::make_shared<DSCPRule>(payload, adapter, std::move(ranges.value())));
}

}  // namespace vornik::rules
