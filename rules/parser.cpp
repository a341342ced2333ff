// The rule line format: TYPE,payload[,target][,params...].
#include <algorithm>

#include "rules/common/common.h"
#include "rules/common/text.h"
#include "rules/logic/logic.h"
#include "rules/rules.h"

namespace vornik {

const Error ErrPayload = Error::New("payloadRule error");

namespace {

// Strips the space character alone. Tabs and line breaks stay in the item, unlike with TrimSpace.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Keywords whose payload may itself contain commas; they take no options.
bool PayloadHasCommas(std::string_view type) {
  // The comparison is exact, so the keyword must already be in upper case.
  for (std::string_view t : {"OR", "AND", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"})
    if (type == t) return true;
  return false;
}

// Puts back the commas that Split removed, for the items from "from" up to but not including "to".
// An empty range gives an empty string.
std::string Join(const std::vector<std::string_view>& items, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(',');
    out += items[i];
  }
  return out;
}

// Options are matched exactly, case included.
bool Has(std::span<const std::string> params, std::string_view word) {
  return std::find(params.begin(), params.end(), word) != params.end();
}

}  // namespace

// Cuts a line into fields without judging them: a missing part stays empty and is left for
// ParseRule to refuse. With a target, "GEOIP,CN,Proxy,no-resolve" gives payload "CN", target
// "Proxy" and one option. Without one, "Proxy" would be the first option.
RuleLine ParseRulePayload(std::string_view line, bool with_target) {
  std::vector<std::string_view> items = rules::Split(line, ',');
  for (auto& item : items) item = TrimSpaces(item);
  RuleLine out;
  // Upper case here lets the later keyword comparisons be exact.
  out.type = rules::ToUpperAscii(items[0]);
  if (items.size() < 2) return out;
  if (PayloadHasCommas(out.type)) {
    if (with_target) {
      // Only the last comma can be trusted to separate the target.
      // "AND,((NETWORK,UDP),(DST-PORT,443)),Proxy" splits into six items: the middle four are
      // joined again and the sixth is the target. With just two items the payload comes out empty.
      out.target = items.back();
      out.payload = Join(items, 1, items.size() - 1);
    } else {
      out.payload = Join(items, 1, items.size());
    }
    return out;
  }
  // MATCH has no payload, so its second item is the target, whatever with_target says.
  if (out.type == "MATCH") {
    out.target = items[1];
    return out;
  }
  out.payload = items[1];
  std::size_t params = 2;
  if (with_target) {
    if (items.size() > 2) out.target = items[2];
    params = 3;
  }
  for (std::size_t i = params; i < items.size(); ++i) out.params.emplace_back(items[i]);
  return out;
}

// Expects fields as ParseRulePayload leaves them, with the type in upper case. The first keyword
// that fits picks the factory, and errors in the payload itself come from that factory.
Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          std::span<const std::string> params, const std::shared_ptr<const SubRuleSets>& sub_rules) {
  using namespace rules;
  if (payload.empty() && type != "MATCH") return Errorf("missing subsequent parameters: %s", type);

  IpOptions ip;
  ip.src = Has(params, "src");
  // src implies no_resolve, as the source is already an address and there is no name to look up.
  ip.no_resolve = ip.src || Has(params, "no-resolve");
  // Fixed options for the SRC- keywords, which ignore params. SRC-IP-CIDR thus builds the same
  // rule as IP-CIDR with "src".
  const IpOptions src{true, true};

  if (type == "DOMAIN") return NewDomain(payload, target);
  if (type == "DOMAIN-SUFFIX") return NewDomainSuffix(payload, target);
  if (type == "DOMAIN-KEYWORD") return NewDomainKeyword(payload, target);
  if (type == "DOMAIN-REGEX") return NewDomainRegex(payload, target);
  if (type == "DOMAIN-WILDCARD") return NewDomainWildcard(payload, target);
  if (type == "GEOSITE") return NewGeoSite(payload, target);
  if (type == "GEOIP") return NewGeoIP(payload, target, ip);
  if (type == "SRC-GEOIP") return NewGeoIP(payload, target, src);
  if (type == "IP-ASN") return NewIPASN(payload, target, ip);
  if (type == "SRC-IP-ASN") return NewIPASN(payload, target, src);
  // Both keywords build the same rule, and the payload alone decides the address family.
  if (type == "IP-CIDR" || type == "IP-CIDR6") return NewIPCIDR(payload, target, ip);
  if (type == "SRC-IP-CIDR") return NewIPCIDR(payload, target, src);
  if (type == "IP-SUFFIX") return NewIPSuffix(payload, target, ip);
  if (type == "SRC-IP-SUFFIX") return NewIPSuffix(payload, target, src);
  if (type == "SRC-PORT") return NewPort(payload, target, RuleType::SrcPort);
  if (type == "DST-PORT") return NewPort(payload, target, RuleType::DstPort);
  if (type == "IN-PORT") return NewPort(payload, target, RuleType::InPort);
  if (type == "DSCP") return NewDSCP(payload, target);
  if (type == "IN-USER") return NewNameList(payload, target, RuleType::InUser);
  if (type == "IN-NAME") return NewNameList(payload, target, RuleType::InName);
  if (type == "IN-TYPE") return NewInType(payload, target);
  if (type == "REMATCH-NAME") return NewNameList(payload, target, RuleType::RematchName);
  if (type == "PROCESS-NAME") return NewProcess(payload, target, RuleType::ProcessName);
  if (type == "PROCESS-PATH") return NewProcess(payload, target, RuleType::ProcessPath);
  if (type == "PROCESS-NAME-REGEX") return NewProcess(payload, target, RuleType::ProcessNameRegex);
  if (type == "PROCESS-PATH-REGEX") return NewProcess(payload, target, RuleType::ProcessPathRegex);
  if (type == "PROCESS-NAME-WILDCARD") return NewProcess(payload, target, RuleType::ProcessNameWildcard);
  if (type == "PROCESS-PATH-WILDCARD") return NewProcess(payload, target, RuleType::ProcessPathWildcard);
  if (type == "NETWORK") return NewNetwork(payload, target);
  // The platform offers no owner uid for a connection.
  if (type == "UID") return Error::New("uid rule not support this platform");
  // The provider name is not checked here. It is looked up on each match, so providers may appear
  // or change later.
  if (type == "RULE-SET") return NewRuleSet(payload, target, ip);
  if (type == "AND") return NewAND(payload, target);
  if (type == "OR") return NewOR(payload, target);
  if (type == "NOT") return NewNOT(payload, target);
  // The rule keeps a weak reference to the sets, so the caller must hold sub_rules for as long as
  // the rule is in use. Once they are gone the rule misses.
  if (type == "SUB-RULE") return NewSubRule(payload, target, sub_rules);
  if (type == "MATCH") return NewMatch(target);
  return Errorf("unsupported rule type: %s", type);
}

}  // namespace vornik
