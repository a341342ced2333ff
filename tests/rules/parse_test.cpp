/*
 * Follows a rule line from its text to a built rule or to the error that refuses it. The tests
 * first check how a line is split into type, payload, target and parameters, then what type name,
 * payload and adapter the built rule reports, and last which message or error kind a bad line
 * gives. The payload a rule reports is often a normalised form of the one it was given, so the
 * expected texts differ from the input on purpose.
 */
#include <gtest/gtest.h>

#include "constant/range.h"
#include "rules/rules.h"
#include "tests/rules/rule_lines.h"

namespace vornik {
namespace {

using testing::Build;
using testing::MustBuild;

// The keyword is upper-cased and the fields are trimmed, but the payload keeps its case. Without a
// target, what follows the payload goes to the parameters, as no-resolve does in the third row. In
// a pattern with commas the blanks around them are lost: ^a{1, 3}$ comes back as ^a{1,3}$.
TEST(ParseRulePayload, SplitsFields) {
  // The flag with_target goes straight to ParseRulePayload and decides whether the line is
  // expected to name a target.
  struct Case {
    std::string_view line;
    bool with_target;
    RuleLine want;
  };
  const Case cases[] = {
      {"domain-suffix, Example.COM ,Proxy", true, {"DOMAIN-SUFFIX", "Example.COM", "Proxy", {}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve"}}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, {"IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}}},
      {"GEOIP,cn,DIRECT,no-resolve,src", true, {"GEOIP", "cn", "DIRECT", {"no-resolve", "src"}}},
      {"DOMAIN,example.com", true, {"DOMAIN", "example.com", "", {}}},
      {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"MATCH", true, {"MATCH", "", "", {}}},
      {"", true, {"", "", "", {}}},
      // Payloads that may contain commas: the target is the last item.
      {"DOMAIN-REGEX,^a{1,3}\\.com$,Proxy", true, {"DOMAIN-REGEX", "^a{1,3}\\.com$", "Proxy", {}}},
      {"DOMAIN-REGEX,^a{1, 3}$", false, {"DOMAIN-REGEX", "^a{1,3}$", "", {}}},
      {"AND,((NETWORK,UDP),(DST-PORT,443)),X", true, {"AND", "((NETWORK,UDP),(DST-PORT,443))", "X", {}}},
      {"sub-rule,(NETWORK,TCP),set", true, {"SUB-RULE", "(NETWORK,TCP)", "set", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleLine got = ParseRulePayload(c.line, c.with_target);
    // The fields are compared one by one, so a failure names the field that differs.
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.payload, c.want.payload);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.params, c.want.params);
  }
}

TEST(ParseRule, BuildsEveryKeyword) {
  struct Case {
    std::string_view line;
    std::string_view type;     // RuleType name
    std::string_view payload;  // as Payload() reports it
  };
  const Case cases[] = {
      {"domain-suffix,Example.COM,Proxy", "DomainSuffix", "example.com"},
      {"DOMAIN,Example.com,X", "Domain", "example.com"},
      {"DOMAIN-KEYWORD,GooGle,X", "DomainKeyword", "google"},
      {"DOMAIN-REGEX,^A\\.com$,X", "DomainRegex", "^A\\.com$"},
      {"DOMAIN-WILDCARD,*.Example.*,X", "DomainWildcard", "*.example.*"},
      {"GEOIP,LAN,X", "GeoIP", "lan"},
      {"SRC-GEOIP,lan,X", "SrcGeoIP", "lan"},
      {"GEOIP,lan,X,src", "SrcGeoIP", "lan"},
      {"IP-CIDR,10.1.2.3/8,X", "IPCIDR", "10.0.0.0/8"},
      {"IP-CIDR6,2001:db8::/32,X", "IPCIDR", "2001:db8::/32"},
      {"SRC-IP-CIDR,192.168.0.0/16,X", "SrcIPCIDR", "192.168.0.0/16"},
      {"IP-SUFFIX,0.0.0.5/8,X", "IPSuffix", "0.0.0.5/8"},
      {"SRC-IP-SUFFIX,::1/16,X", "SrcIPSuffix", "::1/16"},
      {"SRC-PORT,1000-2000,X", "SrcPort", "1000-2000"},
      {"DST-PORT,80/443/8000-9000,X", "DstPort", "80/443/8000-9000"},
      {"IN-PORT,7890,X", "InPort", "7890"},
      {"DSCP,*,X", "DSCP", "*"},
      {"DSCP,46/0-7,X", "DSCP", "46/0-7"},
      {"IN-USER,alice/bob,X", "InUser", "alice/bob"},
      {"IN-NAME,mixed-in,X", "InName", "mixed-in"},
      {"IN-TYPE,socks/http,X", "InType", "SOCKS/HTTP"},
      {"REMATCH-NAME,r1,X", "RematchName", "r1"},
      {"PROCESS-NAME,Chrome.exe,X", "ProcessName", "Chrome.exe"},
      {"PROCESS-PATH,C:\\Apps\\chrome.exe,X", "ProcessPath", "C:\\Apps\\chrome.exe"},
      {"PROCESS-NAME-REGEX,^chr(o|a)me,X", "ProcessNameRegex", "^chr(o|a)me"},
      {"PROCESS-PATH-REGEX,chrome,X", "ProcessPathRegex", "chrome"},
      {"PROCESS-NAME-WILDCARD,chr?me*,X", "ProcessNameWildcard", "chr?me*"},
      {"PROCESS-PATH-WILDCARD,*\\chrome.exe,X", "ProcessPathWildcard", "*\\chrome.exe"},
      {"NETWORK,Udp,X", "Network", "udp"},
      {"RULE-SET,ads,X,no-resolve", "RuleSet", "ads"},
      {"MATCH,DIRECT", "Match", ""},
      {"AND,((NETWORK,UDP),(DST-PORT,443)),X", "AND", "((Network,udp) && (DstPort,443))"},
      {"OR,( (DOMAIN,A.example) ,(NETWORK,tcp)),X", "OR", "((Domain,a.example) || (Network,tcp))"},
      {"NOT,((DOMAIN,a.example)),X", "NOT", "(!(Domain,a.example))"},
      {"AND,((OR,((DOMAIN,a),(DOMAIN,b))),(NOT,((NETWORK,TCP)))),X", "AND",
       "((OR,((Domain,a) || (Domain,b))) && (NOT,(!(Network,tcp))))"},
      {"SUB-RULE,(NETWORK,TCP),set", "SubRules", "(NETWORK,TCP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RulePtr rule = MustBuild(c.line);
    // A line that fails to build leaves no rule to ask, so the remaining rows go on without it.
    if (!rule) continue;
    EXPECT_EQ(ToString(rule->RuleType()), c.type);
    EXPECT_EQ(rule->Payload(), c.payload);
    // The expected adapter comes from splitting the same line again, so the table need not repeat
    // the target. For the SUB-RULE row that is set.
    EXPECT_EQ(rule->Adapter(), ParseRulePayload(c.line, true).target);
  }
}

// Messages are compared in full, so rewording one breaks this test. DSCP fails at two stages: 64
// is read as a number and then refused for exceeding 63, while 256 is already refused when the
// range is parsed.
TEST(ParseRule, RefusesBadLinesWithTheirMessages) {
  std::string ports29;
  // Gives 1/2/3 and so on up to 29, one more range than the 28 allowed. The slash goes before each
  // number but the first, so no empty piece is left.
  for (int i = 1; i <= 29; ++i) ports29 += (i > 1 ? "/" : "") + std::to_string(i);
  // The line is an owning string because one row is put together at run time; a view of that
  // temporary would dangle. The messages are literals, so views are enough.
  const std::pair<std::string, std::string_view> cases[] = {
      {"DOMAIN,,X", "missing subsequent parameters: DOMAIN"},
      {"DOMAIN", "missing subsequent parameters: DOMAIN"},
      {"FOO,bar,X", "unsupported rule type: FOO"},
      {"UID,1000,X", "uid rule not support this platform"},
      {"IP-CIDR,10.0.0.0,X", "payloadRule error"},
      {"IP-CIDR,10.0.0.0/33,X", "payloadRule error"},
      {"IP-CIDR6,example.com/8,X", "payloadRule error"},
      {"IP-SUFFIX,1.2.3.4/40,X", "payloadRule error"},
      {"SRC-IP-SUFFIX,1.2.3.4,X", "payloadRule error"},
      {"DST-PORT,*,X", "payloadRule error"},
      {"DST-PORT,/,X", "payloadRule error"},
      {"DST-PORT,80/abc,X", "payloadRule error, invalid range: abc"},
      {"SRC-PORT,65536,X", "payloadRule error, invalid range: 65536"},
      {"IN-PORT,1-70000,X", "payloadRule error, invalid range: 1-70000"},
      {"DST-PORT," + ports29 + ",X",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"DSCP,64,X", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,10-64,X", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,256,X", "parse DSCP rule fail: invalid range: 256"},
      {"DSCP,-1,X", "parse DSCP rule fail: invalid range: -1"},
      {"NETWORK,icmp,X", "unsupported network type, only TCP/UDP"},
      {"IN-TYPE,http//socks,X", "in type couldn't be empty"},
      {"IN-TYPE,gopher,X", "unknown type: GOPHER"},
      {"IN-USER,a/ /b,X", "in user couldn't be empty"},
      {"IN-NAME,a/,X", "in name couldn't be empty"},
      {"REMATCH-NAME,/a,X", "rematch name couldn't be empty"},
      {"AND,(NETWORK,UDP,X", "payload format error"},
      {"OR,NETWORK,UDP),X", "payload format error"},
      {"AND,((NETWORK,UDP)),(DST-PORT,443)),X", "missing '('"},
      {"AND,(((NETWORK,UDP),(DST-PORT,443)),X", "format error is missing )"},
      {"NOT,((DOMAIN,a.example),(DOMAIN,b.example)),X", "not rule must contain one rule"},
      {"NOT,(),X", "not rule must contain one rule"},
      {"AND,((MATCH)),X", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(NETWORK,TCP))),X", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((DOMAIN)),X", "missing subsequent parameters: DOMAIN"},
      {"AND,((,x)),X", "[,x] format is error"},
      {"AND,((DST-PORT,99999)),X", "payloadRule error, invalid range: 99999"},
      {"AND,((NETWORK,UDP),(FOO,bar)),X", "unsupported rule type: FOO"},
      {"SUB-RULE,NETWORK,TCP,set", "Sub-Rule rule must contain one rule"},
      {"SUB-RULE,(NETWORK,TCP)(DOMAIN,a),set", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    auto rule = Build(line);
    // This has to be an ASSERT, because the next line reads the error, which a successful result
    // does not have. It also ends the test, so later rows do not run.
    ASSERT_FALSE(rule.ok());
    EXPECT_EQ(rule.error().Message(), message);
  }
}

// Code can tell these failures apart by kind rather than by text. Too many ranges answers to both
// ErrPayload and ErrIntRanges, so a check for the general error still catches the specific one.
TEST(ParseRule, RangeFailuresStayRecognisable) {
  auto rule = Build("DST-PORT,80/x,X");
  ASSERT_FALSE(rule.ok());
  EXPECT_TRUE(rule.error().Is(ErrPayload));

  std::string many = "DST-PORT,";
  // The slash follows each number here, so the list ends in an empty piece after 29. The excess of
  // ranges is still what gets reported.
  for (int i = 1; i <= 29; ++i) many += std::to_string(i) + "/";
  rule = Build(many + ",X");
  ASSERT_FALSE(rule.ok());
  EXPECT_TRUE(rule.error().Is(ErrPayload));
  EXPECT_TRUE(rule.error().Is(ErrIntRanges));
}

// ParseRule compares the keyword as given. The upper-casing belongs to ParseRulePayload, so a
// caller that skips that step has to pass DOMAIN itself.
TEST(ParseRule, KeywordMustBeUpperCaseWhenCalledDirectly) {
  auto rule = ParseRule("domain", "example.com", "X");
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().Message(), "unsupported rule type: domain");
}

// Covers an unclosed group, an unclosed set and a repeat whose minimum exceeds its maximum.
// Compilation happens while the rule is built, so a bad pattern is refused there and not at the
// first match.
TEST(ParseRule, RegexCompileFailureIsTheRulesFailure) {
  for (std::string_view line : {"DOMAIN-REGEX,(abc,X", "PROCESS-NAME-REGEX,a[,X", "PROCESS-PATH-REGEX,a{2,1},X"}) {
    SCOPED_TRACE(line);
    auto rule = Build(line);
    ASSERT_FALSE(rule.ok());
    // Searching backwards from position 0 can only find the text at the very start, so this is a
    // prefix test. The rest of the message is left open and printed on failure.
    EXPECT_EQ(rule.error().Message().rfind("error parsing regexp: ", 0), 0u) << rule.error().Message();
  }
}

}  // namespace
}  // namespace vornik
