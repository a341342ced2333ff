/*
 * Checks which connections a rule line accepts, going from the text of the line to the verdict of
 * Match. Most tests are tables: MustBuild turns the line into a rule, a setup function fills a
 * fresh Metadata, and the result is compared with the expected flag, so no row can affect another.
 * The later tests step outside that table for what it can't express: the adapter reported on a
 * miss, the wildcard matcher called directly, and regular expressions given costly, very long or
 * malformed subjects.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rules/common/text.h"
#include "rules/rules.h"
#include "tests/rules/rule_lines.h"

namespace vornik {
namespace {

using testing::Ip;
using testing::MustBuild;

// One table row. The setup function edits a default Metadata, so a field it leaves alone keeps its
// default. The line is a view, which holds here because the rows pass string literals.
struct Case {
  std::string_view line;
  std::function<void(Metadata&)> setup;
  bool want;
};

// The host is captured by value, since the returned function runs long after the argument is gone.
std::function<void(Metadata&)> Host(std::string host) {
  return [host](Metadata& m) { m.Host = host; };
}
// The address text is parsed when the setup runs, not when the table is built, so a bad literal
// shows up under the trace of its own row.
std::function<void(Metadata&)> Dst(std::string ip) {
  return [ip](Metadata& m) { m.DstIP = Ip(ip); };
}
std::function<void(Metadata&)> Src(std::string ip) {
  return [ip](Metadata& m) { m.SrcIP = Ip(ip); };
}

// Builds and runs each row on its own. Failures are recorded with EXPECT, so one bad row does not
// stop the rest of the table.
void ExpectMatches(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RulePtr rule = MustBuild(c.line);
    // Without a rule there is nothing to call Match on, so the row is left and the next one still
    // runs.
    if (!rule) continue;
    Metadata m;
    c.setup(m);
    RuleMatch got = rule->Match(m, RuleMatchHelper{});
    EXPECT_EQ(got.matched, c.want) << "host=" << m.Host << " dst=" << m.DstIP.String() << " src=" << m.SrcIP.String();
    // The adapter is compared on a hit only, because on a miss it depends on the kind of rule: AND
    // still names its target, OR leaves it empty.
    if (got.matched) {
      EXPECT_EQ(got.adapter, rule->Adapter());
    }
  }
}

// Suffixes have to end at a label boundary: badexample.com ends in the text example.com and still
// misses. The regex rows need lookahead and backreferences, so an engine without them can't
// replace the present one. In wildcards the star crosses dots and may stand for nothing, while the
// question mark takes exactly one character.
TEST(Match, DomainKeywords) {
  ExpectMatches({
      {"domain-suffix,Example.COM,Proxy", Host("example.com"), true},
      {"domain-suffix,Example.COM,Proxy", Host("a.example.com"), true},
      {"domain-suffix,Example.COM,Proxy", Host("A.EXAMPLE.com"), true},
      {"domain-suffix,Example.COM,Proxy", Host("badexample.org"), false},
      {"domain-suffix,Example.COM,Proxy", Host("badexample.com"), false},
      {"domain-suffix,Example.COM,Proxy", Host("example.com.cn"), false},
      {"DOMAIN,example.com,X", Host("example.com"), true},
      {"DOMAIN,example.com,X", Host("Example.Com"), true},
      {"DOMAIN,example.com,X", Host("a.example.com"), false},
      {"DOMAIN,example.com,X", Host(""), false},
      // The sniffed host wins over the requested one.
      {"DOMAIN,example.com,X", [](Metadata& m) { m.Host = "other.net"; m.SniffHost = "example.com"; }, true},
      {"DOMAIN,other.net,X", [](Metadata& m) { m.Host = "other.net"; m.SniffHost = "example.com"; }, false},
      {"DOMAIN-KEYWORD,google,X", Host("www.GOOGLE.com"), true},
      {"DOMAIN-KEYWORD,google,X", Host("goog.le"), false},
      {"DOMAIN-REGEX,^(?!ads\\.).*\\.example\\.com$,X", Host("www.example.com"), true},
      {"DOMAIN-REGEX,^(?!ads\\.).*\\.example\\.com$,X", Host("WWW.EXAMPLE.COM"), true},
      {"DOMAIN-REGEX,^(?!ads\\.).*\\.example\\.com$,X", Host("ads.example.com"), false},
      {"DOMAIN-REGEX,^(\\w+)\\.\\1\\.com$,X", Host("ab.ab.com"), true},
      {"DOMAIN-REGEX,^(\\w+)\\.\\1\\.com$,X", Host("ab.cd.com"), false},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,X", Host("aaa.com"), true},
      {"DOMAIN-REGEX,^$,X", Host(""), true},
      {"DOMAIN-WILDCARD,*.example.com,X", Host("a.b.example.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,X", Host("example.com"), false},
      {"DOMAIN-WILDCARD,?.example.com,X", Host("a.example.com"), true},
      {"DOMAIN-WILDCARD,?.example.com,X", Host("ab.example.com"), false},
      {"DOMAIN-WILDCARD,*,X", Host(""), true},
  });
}

TEST(Match, AddressKeywords) {
  ExpectMatches({
      {"IP-CIDR,10.0.0.0/8,X,no-resolve", Dst("10.1.2.3"), true},
      {"IP-CIDR,10.0.0.0/8,X,no-resolve", Dst("11.0.0.1"), false},
      {"IP-CIDR,10.0.0.0/8,X,no-resolve", Host("example.com"), false},
      {"IP-CIDR,10.0.0.0/8,X,no-resolve", Dst("::ffff:10.1.2.3"), false},
      {"IP-CIDR6,2001:db8::/32,X", Dst("2001:db8::1"), true},
      {"IP-CIDR6,2001:db8::/32,X", Dst("10.0.0.1"), false},
      {"SRC-IP-CIDR,192.168.0.0/16,X", Src("192.168.1.2"), true},
      {"SRC-IP-CIDR,192.168.0.0/16,X", [](Metadata& m) { m.DstIP = Ip("192.168.1.2"); m.SrcIP = Ip("10.0.0.1"); },
       false},
      {"IP-CIDR,192.168.0.0/16,X,src", Src("192.168.1.2"), true},
      {"IP-SUFFIX,0.0.0.5/8,X", Dst("10.1.2.5"), true},
      {"IP-SUFFIX,0.0.0.5/8,X", Dst("10.1.2.6"), false},
      // Last 12 bits 0x100: the low 4 bits of the third byte count too.
      {"IP-SUFFIX,0.0.1.0/12,X", Dst("9.9.1.0"), true},
      {"IP-SUFFIX,0.0.1.0/12,X", Dst("9.9.17.0"), true},
      {"IP-SUFFIX,0.0.1.0/12,X", Dst("9.9.2.0"), false},
      {"IP-SUFFIX,0.0.1.0/12,X", Dst("::100"), false},
      {"IP-SUFFIX,1.2.3.4/0,X", Dst("5.6.7.8"), true},
      {"IP-SUFFIX,::1/16,X", Dst("2001:db8::1"), true},
      {"IP-SUFFIX,::1/16,X", Dst("2001:db8::1:2"), false},
      {"SRC-IP-SUFFIX,0.0.0.1/8,X", Src("10.0.0.1"), true},
      {"SRC-IP-SUFFIX,0.0.0.1/8,X", Dst("10.0.0.1"), false},
      {"GEOIP,lan,DIRECT", Dst("192.168.1.1"), true},
      {"GEOIP,lan,DIRECT", Dst("127.0.0.1"), true},
      {"GEOIP,lan,DIRECT", Dst("fe80::1"), true},
      {"GEOIP,lan,DIRECT", Dst("224.0.0.1"), true},
      {"GEOIP,lan,DIRECT", Dst("0.0.0.0"), true},
      {"GEOIP,lan,DIRECT", Dst("::"), true},
      {"GEOIP,lan,DIRECT", Dst("fd00::1"), true},
      {"GEOIP,lan,DIRECT", Dst("::ffff:10.0.0.1"), true},
      {"GEOIP,lan,DIRECT", Dst("8.8.8.8"), false},
      {"GEOIP,lan,DIRECT", Host("printer.local"), false},
      {"SRC-GEOIP,lan,DIRECT", Src("10.0.0.2"), true},
      {"SRC-GEOIP,lan,DIRECT", Dst("10.0.0.2"), false},
  });
}

// Many misses put the right value in a neighbouring field, such as 7890 in DstPort for an IN-PORT
// rule, to catch a rule reading the wrong one. A reversed range still works: 9000-8000 accepts
// 8500. In IN-TYPE, socks covers both SOCKS versions while socks5 refuses SOCKS4.
TEST(Match, PortsAndInboundFacts) {
  auto dport = [](std::uint16_t p) { return [p](Metadata& m) { m.DstPort = p; }; };
  auto type = [](InboundType t) { return [t](Metadata& m) { m.Type = t; }; };
  ExpectMatches({
      {"DST-PORT,80/443/8000-9000,X", dport(443), true},
      {"DST-PORT,80/443/8000-9000,X", dport(8500), true},
      {"DST-PORT,80/443/8000-9000,X", dport(9001), false},
      {"DST-PORT,9000-8000,X", dport(8500), true},
      {"SRC-PORT,50000-60000,X", [](Metadata& m) { m.SrcPort = 55555; m.DstPort = 1; }, true},
      {"SRC-PORT,50000-60000,X", dport(55555), false},
      {"IN-PORT,7890,X", [](Metadata& m) { m.InPort = 7890; }, true},
      {"IN-PORT,7890,X", dport(7890), false},
      {"DSCP,46,X", [](Metadata& m) { m.DSCP = 46; }, true},
      {"DSCP,46,X", [](Metadata& m) { m.DSCP = 0; }, false},
      {"DSCP,*,X", [](Metadata& m) { m.DSCP = 63; }, true},
      {"IN-USER,alice/ bob,X", [](Metadata& m) { m.InUser = "bob"; }, true},
      {"IN-USER,alice/bob,X", [](Metadata& m) { m.InUser = "carol"; }, false},
      {"IN-NAME,mixed-in,X", [](Metadata& m) { m.InName = "mixed-in"; }, true},
      {"IN-NAME,mixed-in,X", [](Metadata& m) { m.InUser = "mixed-in"; }, false},
      {"REMATCH-NAME,r1/r2,X", [](Metadata& m) { m.RematchName = "r2"; }, true},
      {"REMATCH-NAME,r1/r2,X", [](Metadata& m) { m.InName = "r2"; }, false},
      {"IN-TYPE,socks,X", type(InboundType::SOCKS4), true},
      {"IN-TYPE,socks,X", type(InboundType::SOCKS5), true},
      {"IN-TYPE,socks,X", type(InboundType::HTTP), false},
      {"IN-TYPE,http / Tun,X", type(InboundType::TUN), true},
      {"IN-TYPE,socks5,X", type(InboundType::SOCKS4), false},
      {"NETWORK,udp,X", [](Metadata& m) { m.NetWork = NetWork::UDP; }, true},
      {"NETWORK,udp,X", [](Metadata& m) { m.NetWork = NetWork::TCP; }, false},
      {"NETWORK,TCP,X", [](Metadata& m) { m.NetWork = NetWork::TCP; }, true},
      {"MATCH,DIRECT", [](Metadata&) {}, true},
  });
}

// Plain names and paths are compared whole and without regard to case, so chrome does not hit
// chrome.exe. The last row has five characters before .exe but six UTF-8 bytes, so it passes only
// if the question mark counts characters.
TEST(Match, ProcessKeywords) {
  auto proc = [](std::string name, std::string path) {
    return [name, path](Metadata& m) { m.Process = name; m.ProcessPath = path; };
  };
  const auto chrome = proc("chrome.exe", "C:\\Apps\\Google\\chrome.exe");
  ExpectMatches({
      {"PROCESS-NAME,Chrome.EXE,X", chrome, true},
      {"PROCESS-NAME,chrome,X", chrome, false},
      {"PROCESS-PATH,c:\\apps\\google\\CHROME.exe,X", chrome, true},
      {"PROCESS-PATH,chrome.exe,X", chrome, false},
      {"PROCESS-NAME-REGEX,^chr(o|a)me\\.exe$,X", chrome, true},
      {"PROCESS-NAME-REGEX,^firefox,X", chrome, false},
      {"PROCESS-PATH-REGEX,\\\\google\\\\,X", chrome, true},
      {"PROCESS-NAME-WILDCARD,chr?me*,X", chrome, true},
      {"PROCESS-NAME-WILDCARD,chr?me,X", chrome, false},
      {"PROCESS-PATH-WILDCARD,*\\chrome.exe,X", chrome, true},
      {"PROCESS-PATH-WILDCARD,c:\\apps\\*,X", chrome, true},
      {"PROCESS-PATH-WILDCARD,d:\\*,X", chrome, false},
      {"PROCESS-NAME-WILDCARD,?????.exe,X", proc("café!.exe", ""), true},
  });
}

// In the nested rows TCP port 22 hits, since it is not 80 and the OR is met by the port. Port 23
// also passes the NOT, but neither side of the OR holds, so the AND fails.
TEST(Match, LogicRules) {
  auto flow = [](NetWork n, std::uint16_t port) { return [n, port](Metadata& m) { m.NetWork = n; m.DstPort = port; }; };
  ExpectMatches({
      {"AND,((NETWORK,UDP),(DST-PORT,443)),X", flow(NetWork::UDP, 443), true},
      {"AND,((NETWORK,UDP),(DST-PORT,443)),X", flow(NetWork::TCP, 443), false},
      {"AND,((NETWORK,UDP),(DST-PORT,443)),X", flow(NetWork::UDP, 80), false},
      {"OR,((NETWORK,UDP),(DST-PORT,443)),X", flow(NetWork::TCP, 443), true},
      {"OR,((NETWORK,UDP),(DST-PORT,443)),X", flow(NetWork::TCP, 80), false},
      {"NOT,((NETWORK,UDP)),X", flow(NetWork::TCP, 80), true},
      {"NOT,((NETWORK,UDP)),X", flow(NetWork::UDP, 80), false},
      {"AND,((NOT,((DST-PORT,80))),(OR,((NETWORK,UDP),(DST-PORT,22)))),X", flow(NetWork::TCP, 22), true},
      {"AND,((NOT,((DST-PORT,80))),(OR,((NETWORK,UDP),(DST-PORT,22)))),X", flow(NetWork::TCP, 23), false},
  });
}

// The default Metadata does not count as UDP, so both rules miss. The AND result carries its
// target even so, which is why a caller has to test matched before using the adapter.
TEST(Match, AndMissStillNamesItsTarget) {
  RulePtr rule = MustBuild("AND,((NETWORK,UDP)),Proxy");
  Metadata m;
  RuleMatch got = rule->Match(m, {});
  EXPECT_FALSE(got.matched);
  EXPECT_EQ(got.adapter, "Proxy");
  got = MustBuild("OR,((NETWORK,UDP)),Proxy")->Match(m, {});
  EXPECT_FALSE(got.matched);
  EXPECT_EQ(got.adapter, "");
}

// Pins the matcher without a rule around it. Matching *ab against aab needs a retry: the star
// first takes nothing, fails at the second a, then takes one character and succeeds. Square
// brackets are ordinary characters here, not a set.
TEST(Wildcard, Semantics) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},        {"", "a", false},          {"*", "", true},
      {"*", "a.b", true},    {"a*b", "ab", true},       {"a*b", "a.x.b", true},
      {"a*b", "axbc", false}, {"*ab", "aab", true},     {"a*b*c", "abbbc", true},
      {"a?c", "abc", true},  {"a?c", "ac", false},      {"?", "é", true},
      {"??", "é", false},    {"*.Ex.com", "a.b.ex.COM", true}, {"a**", "a", true},
      {"a*", "b", false},    {"a[b]", "a[b]", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules::WildcardMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
}

// A run of 64 letters can be cut into groups in 2^63 ways, and the final exclamation mark makes
// each of them fail. A plain backtracking search would try them all, so the test is as much about
// returning at all as about the answer.
TEST(Regex, HostilePatternGivesUpInsteadOfHanging) {
  RulePtr rule = MustBuild("DOMAIN-REGEX,^(a+)+$,X");
  RulePtr alternation = MustBuild("DOMAIN-REGEX,^(a|a)+$,X");
  RulePtr words = MustBuild("DOMAIN-REGEX,^(\\w+\\s?)*$,X");
  Metadata m;
  m.Host = std::string(64, 'a') + "!";
  EXPECT_FALSE(rule->Match(m, {}).matched);
  EXPECT_FALSE(alternation->Match(m, {}).matched);
  EXPECT_FALSE(words->Match(m, {}).matched);
  // Without the exclamation mark the first attempt succeeds, so whatever bounds the search must
  // not refuse this easy subject of nearly the same length.
  m.Host = std::string(64, 'a');
  EXPECT_TRUE(rule->Match(m, {}).matched);
}

TEST(Regex, DeepLegitimateMatchSucceeds) {
  // Thousands of repetitions: beyond the JIT's small default stack.
  RulePtr rule = MustBuild("PROCESS-PATH-REGEX,^(?:[^\\\\]+\\\\)*chrome\\.exe$,X");
  Metadata m;
  // Each turn adds one more repetition of the group, 2000 in all and 8000 bytes of path before the
  // file name.
  for (int i = 0; i < 2000; ++i) m.ProcessPath += "dir\\";
  m.ProcessPath += "chrome.exe";
  EXPECT_TRUE(rule->Match(m, {}).matched);
  // One extra letter spoils the end, so the engine has to back out of the repetitions and still
  // report a plain miss.
  m.ProcessPath += "x";
  EXPECT_FALSE(rule->Match(m, {}).matched);
}

TEST(Regex, InvalidUtf8SubjectDoesNotBreakMatching) {
  RulePtr rule = MustBuild("DOMAIN-REGEX,example,X");
  Metadata m;
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The dot after them also ends the hex
  // escape; a letter from a to f there would be read as part of it.
  m.Host = "\xff\xfe.example.com";
  EXPECT_TRUE(rule->Match(m, {}).matched);
}

}  // namespace
}  // namespace vornik
