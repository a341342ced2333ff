// Constructors of the single rules, one per keyword family. ParseRule
// dispatches to them; payloads arrive as written in the rule line.
#pragma once

#include <string_view>

#include "common/error.h"
#include "constant/rule.h"

namespace vornik::rules {

// The IP rules' options: "src" tests the source address, "no-resolve" (or
// src) never asks for resolution.
struct IpOptions {
  bool src = false;
  bool no_resolve = false;
};

Result<RulePtr> NewDomain(std::string_view domain, std::string_view adapter);
Result<RulePtr> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
Result<RulePtr> NewDomainKeyword(std::string_view keyword, std::string_view adapter);
Result<RulePtr> NewDomainWildcard(std::string_view pattern, std::string_view adapter);
Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter);
Result<RulePtr> NewGeoSite(std::string_view code, std::string_view adapter);

Result<RulePtr> NewGeoIP(std::string_view code, std::string_view adapter, IpOptions options);
Result<RulePtr> NewIPASN(std::string_view asn, std::string_view adapter, IpOptions options);
Result<RulePtr> NewIPCIDR(std::string_view prefix, std::string_view adapter, IpOptions options);
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, IpOptions options);

// type is SrcPort, DstPort or InPort.
Result<RulePtr> NewPort(std::string_view ranges, std::string_view adapter, RuleType type);
Result<RulePtr> NewDSCP(std::string_view ranges, std::string_view adapter);

// type is InUser, InName or RematchName: names separated by "/".
Result<RulePtr> NewNameList(std::string_view names, std::string_view adapter, RuleType type);
Result<RulePtr> NewInType(std::string_view types, std::string_view adapter);

// type is ProcessName, ProcessPath or their Regex and Wildcard forms.
Result<RulePtr> NewProcess(std::string_view payload, std::string_view adapter, RuleType type);

Result<RulePtr> NewNetwork(std::string_view network, std::string_view adapter);
Result<RulePtr> NewRuleSet(std::string_view provider, std::string_view adapter, IpOptions options);
Result<RulePtr> NewMatch(std::string_view adapter);

}  // namespace vornik::rules
