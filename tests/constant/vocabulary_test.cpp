// Enumerations, chains and number ranges.
#include <gtest/gtest.h>

#include "constant/chain.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "constant/range.h"

namespace vornik {
namespace {

TEST(Enums, NamesAndParsing) {
  EXPECT_EQ(ToString(NetWork::UDP), "udp");
  // Values outside the enumeration are cast in here and below on purpose: printing them must give
  // a fallback text.
  EXPECT_EQ(ToString(static_cast<NetWork>(7)), "invalid");
  EXPECT_EQ(ToString(InboundType::SOCKS5), "Socks5");
  EXPECT_EQ(ToString(static_cast<InboundType>(21)), "Unknown");
  EXPECT_EQ(ParseInboundType("TPROXY").value(), InboundType::TPROXY);
  // The printed name is not always accepted back: SOCKS5 prints as "Socks5", which the parser
  // refuses.
  EXPECT_EQ(ParseInboundType("Socks5").error().Message(), "unknown type: Socks5");

  EXPECT_EQ(ParseDNSMode("FAKE-IP").value(), DNSMode::FakeIP);
  EXPECT_EQ(ParseDNSMode("hosts").error().Message(), "invalid mode");
  // The printed name differs from the enumerator, so don't derive one from the other.
  EXPECT_EQ(ToString(DNSMode::Mapping), "redir-host");

  EXPECT_EQ(ParseDNSPrefer("IPV6-PREFER"), DNSPrefer::IPv6Prefer);
  // This parser has no error result; unknown text silently becomes DualStack.
  EXPECT_EQ(ParseDNSPrefer("whatever"), DNSPrefer::DualStack);
  EXPECT_EQ(ToString(static_cast<DNSPrefer>(9)), "dual");

  EXPECT_EQ(ParseTUNStack("GVISOR").value(), TUNStack::GVisor);
  EXPECT_EQ(ToString(TUNStack::GVisor), "gVisor");
  EXPECT_EQ(ParseTUNStack("lwip").error().Message(), "invalid tun stack");
  EXPECT_EQ(ParseFilterMode("Rule").value(), FilterMode::Rule);
  EXPECT_EQ(ParseFindProcessMode("ALWAYS").value(), FindProcessMode::Always);
  EXPECT_EQ(ParseFindProcessMode("never").error().Message(), "invalid find process mode");

  EXPECT_EQ(ToString(AdapterType::GostRelay), "GostRelay");
  EXPECT_EQ(ToString(static_cast<AdapterType>(37)), "Unknown");
  EXPECT_EQ(ToString(RuleType::MATCH), "Match");
  EXPECT_EQ(ToString(RuleType::NOT), "NOT");
  EXPECT_EQ(ToString(static_cast<RuleType>(36)), "Unknown");

  // Unlike the mode parsers above, this one is case-sensitive.
  EXPECT_EQ(ParseRuleBehavior("Domain").error().Message(), "unsupported behavior type: Domain");
  EXPECT_EQ(ByteCode(RuleBehavior::Classical), 2);
  // An unknown behavior maps to 255, apart from the codes in use.
  EXPECT_EQ(ByteCode(static_cast<RuleBehavior>(5)), 255);
  // Empty text is accepted and means YAML, so a format may be omitted.
  EXPECT_EQ(ParseRuleFormat("").value(), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("json").error().Message(), "unsupported format type: json");
}

TEST(Chain, TextForm) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{"DIRECT"}.String(), "DIRECT");
  Chain c{"HK-01", "Auto", "Proxies"};
  // The first element is the proxy finally used and the last is the outermost group. The text
  // shows these two and skips Auto in between; a single element prints without brackets.
  EXPECT_EQ(c.String(), "Proxies[HK-01]");
  EXPECT_EQ(c.Last(), "HK-01");
}

TEST(Ranges, ParseCheckMergeAndPrint) {
  struct Case {
    std::string text;
    std::string printed;  // "" when parsing fails
    std::string failure;
  };
  // Slash and comma both separate, brackets are stripped, and reversed bounds are swapped. Empty
  // text and "*" both mean no restriction. The last two cases sit on either side of the limit: 29
  // ranges fail, 28 pass.
  const Case cases[] = {
      {"80/443/1000-2000", "80/443/1000-2000", ""},
      {"200/204,300-399", "200/204/300-399", ""},
      {"[200-300]", "200-300", ""},
      {"500-400", "400-500", ""},
      {" * ", "*", ""},
      {"", "*", ""},
      {"abc", "", "invalid range: abc"},
      {"1-2-3", "", "invalid range: 1-2-3"},
      {"70000", "", "invalid range: 70000"},
      {"1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29", "",
       "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28",
       "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28", ""},
  };
  for (const auto& c : cases) {
    auto r = IntRanges<>::Parse(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.printed);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.failure);
    }
  }
  // The limit error can be recognized by kind, so callers need not compare its text.
  EXPECT_TRUE(IntRanges<>::Parse("1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29")
                  .error()
                  .Is(ErrIntRanges));

  auto ports = IntRanges<>::Parse("80/443/8000-9000").value();
  EXPECT_TRUE(ports.Check(443));
  EXPECT_TRUE(ports.Check(8500));
  EXPECT_FALSE(ports.Check(9001));
  // An empty set accepts every number, which is why it prints as "*".
  EXPECT_TRUE(IntRanges<>().Check(12345));

  // Merging sorts, then joins ranges that overlap or touch: 1-5 and 6 become 1-6, while 10-20
  // stays apart because 7 to 9 are missing. 65535 is absorbed by 65000-65535.
  EXPECT_EQ(IntRanges<>::Parse("10-20/1-5/6/30/65535/65000-65535").value().Merge().String(), "1-6/10-20/30/65000-65535");
  // The bound comes from the element type: 255 is the highest value an 8-bit number holds, so 256
  // is refused and not wrapped to 0.
  EXPECT_EQ(IntRanges<std::uint8_t>::Parse("256").error().Message(), "invalid range: 256");
}

}  // namespace
}  // namespace vornik
