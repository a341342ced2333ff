// IN-USER, IN-NAME, REMATCH-NAME and IN-TYPE: facts the inbound (or a
// Rematch proxy) stamped on the metadata.
#include <cstdint>

#include "rules/common/base.h"
#include "rules/common/common.h"
#include "rules/common/text.h"

namespace vornik::rules {

namespace {

// Keeps the payload as written for Payload(), and beside it the trimmed names that Match compares.
class NameListRule final : public Base<> {
 public:
  NameListRule(std::string_view payload, std::string_view adapter, vornik::RuleType type,
               std::vector<std::string> names)
      : Base(type, std::string(payload), std::string(adapter)), names_(std::move(names)) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    // Any type other than InUser and InName reads RematchName, so the caller must pass one of the
    // three.
    const std::string& value = RuleType() == RuleType::InUser   ? metadata.InUser
                               : RuleType() == RuleType::InName ? metadata.InName
                                                                : metadata.RematchName;
    // Exact and case-sensitive. NewNameList lets no empty name through, so metadata with an empty
    // value matches no rule.
    for (const auto& name : names_)
      if (name == value) return Decide(true);
    return {};
  }

 private:
  std::vector<std::string> names_;
};

// The listed types are folded into a bit mask when the rule is built, so a match costs one shift
// however many were named.
class InTypeRule final : public Base<> {
 public:
  InTypeRule(std::string payload, std::string_view adapter, std::uint32_t mask)
      : Base(RuleType::InType, std::move(payload), std::string(adapter)), mask_(mask) {}

  RuleMatch Match(Metadata& metadata, const RuleMatchHelper&) const override {
    const auto bit = static_cast<unsigned>(metadata.Type);
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. Type
    // value 5, for example, tests mask bit 5.
    return Decide(bit < 32 && (mask_ >> bit) & 1);
  }

 private:
  std::uint32_t mask_;  // one bit per InboundType value
};

// Needs a type value below 32, the width of the mask.
constexpr std::uint32_t Bit(InboundType t) { return std::uint32_t{1} << static_cast<unsigned>(t); }

}  // namespace

Result<RulePtr> NewNameList(std::string_view payload, std::string_view adapter, RuleType type) {
  std::vector<std::string> names;
  for (auto item : Split(payload, '/')) {
    item = TrimSpace(item);
    // One empty item rejects the whole rule: "a/ b" gives the names "a" and "b", while "a//b" is
    // an error.
    if (item.empty()) {
      return Error::New(type == RuleType::InUser   ? "in user couldn't be empty"
                        : type == RuleType::InName ? "in name couldn't be empty"
                                                   : "rematch name couldn't be empty");
    }
    names.emplace_back(item);
  }
  return RulePtr(std::make_shared<NameListRule>(payload, adapter, type, std::move(names)));
}

Result<RulePtr> NewInType(std::string_view payload, std::string_view adapter) {
  std::uint32_t mask = 0;
  for (auto item : Split(payload, '/')) {
    item = TrimSpace(item);
    if (item.empty()) return Error::New("in type couldn't be empty");
    auto keyword = ToUpperAscii(item);
    // Stands for both SOCKS versions and sets two bits, so it is handled before the parser, which
    // yields a single type.
    if (keyword == "SOCKS") {
      mask |= Bit(InboundType::SOCKS4) | Bit(InboundType::SOCKS5);
      continue;
    }
    auto type = ParseInboundType(keyword);
    if (!type) return type.error();
    mask |= Bit(*type);
  }
  // The payload is upper-cased whole, with inner spaces kept: "socks / http" is stored as "SOCKS /
  // HTTP".
  return RulePtr(std::make_shared<InTypeRule>(ToUpperAscii(payload), adapter, mask));
}

}  // namespace vornik::rules
