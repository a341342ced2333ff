// The domain matchers of both implementations and the address matcher.
#include <gtest/gtest.h>

#include "component/geodata/matcher.h"

namespace vornik::geodata {
namespace {

IpAddr Ip(std::string_view s) { return *IpAddr::Parse(s); }

std::vector<SiteDomain> Sample() {
  return {
      {SiteDomain::Domain, "example.com", {}},
      {SiteDomain::Full, "only.example.org", {}},
      {SiteDomain::Plain, "tracker", {}},
      {SiteDomain::Regex, "^ads[0-9]+\\.example\\.net$", {}},
  };
}

TEST(SiteMatchers, BothImplementationsAnswerAlike) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"example.com", true},      {"a.example.com", true},     {"a.b.example.com", true},
      {"anexample.com", false},   {"anexample.org", false},    {"example.com.cn", false},
      {"only.example.org", true}, {"x.only.example.org", false}, {"example.org", false},
      {"my-tracker.io", true},    {"ads12.example.net", true},  {"ads.example.net", false},
      {"", false},
  };
  for (const char* impl : {"succinct", "mph"}) {
    SCOPED_TRACE(impl);
    auto m = std::string(impl) == "mph" ? NewMphMatcher(Sample()) : NewSuccinctMatcher(Sample());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ((*m)->Count(), 4u);
    for (const auto& c : cases) EXPECT_EQ((*m)->ApplyDomain(c.name), c.want) << c.name;
    auto negated = NegateSite(*m);
    EXPECT_FALSE(negated->ApplyDomain("a.example.com"));
    EXPECT_TRUE(negated->ApplyDomain("other.test"));
    EXPECT_EQ(negated->Count(), 4u);
  }
}

TEST(SiteMatchers, HashMatcherSpecifics) {
  auto m = NewMphMatcher({{SiteDomain::Domain, "Example.COM", {}}, {SiteDomain::Plain, "kw", {}}});
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE((*m)->ApplyDomain("WWW.EXAMPLE.com"));
  EXPECT_TRUE((*m)->ApplyDomain("aKWb.test"));
  // Bytes above 126 are outside the substring alphabet: no substring match.
  EXPECT_FALSE((*m)->ApplyDomain("kw\xc3\xa9.test"));
  EXPECT_FALSE((*m)->ApplyDomain("\xc3\xa9kw.test"));
  EXPECT_EQ(NewMphMatcher({{static_cast<SiteDomain::Type>(7), "x", {}}}).error().Message(), "unsupported domain type 7");
  EXPECT_FALSE(NewMphMatcher({{SiteDomain::Regex, "(", {}}}).ok());
  EXPECT_FALSE(NewSuccinctMatcher({{SiteDomain::Regex, "(", {}}}).ok());
  // An empty list builds a matcher that matches nothing.
  auto empty = NewSuccinctMatcher({});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE((*empty)->ApplyDomain("example.com"));
}

std::string V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

TEST(IPMatchers, MergedRangesOfBothFamilies) {
  std::string v6(16, '\0');
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = (char)0xb8;
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = (char)0xff;
  mapped[12] = 10;
  auto m = NewIPMatcher({{V4(1, 0, 1, 0), 24}, {V4(1, 0, 2, 0), 23}, {v6, 32}, {mapped, 104}, {V4(1, 0, 1, 128), 25}});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)->Count(), 5u);
  for (auto [ip, want] : {std::pair{"1.0.1.1", true}, {"1.0.3.255", true}, {"1.0.4.0", false}, {"1.0.0.255", false},
                          {"::ffff:1.0.2.9", true}, {"10.200.0.1", true}, {"11.0.0.1", false}, {"2001:db8::1", true},
                          {"2001:db9::1", false}, {"::1", false}}) {
    EXPECT_EQ((*m)->Match(Ip(ip)), want) << ip;
  }
  EXPECT_FALSE((*m)->Match(IpAddr()));
  EXPECT_TRUE(NegateIP(*m)->Match(Ip("11.0.0.1")));

  EXPECT_EQ(NewIPMatcher({{"abc", 8}}).error().Message(), "error when loading GeoIP: invalid IP: [61 62 63]");
  auto bad = NewIPMatcher({{V4(1, 2, 3, 4), 33}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("error when loading GeoIP: ")) << bad.error().Message();
  auto all = NewIPMatcher({{V4(0, 0, 0, 0), 0}, {std::string(16, '\0'), 0}});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE((*all)->Match(Ip("255.255.255.255")));
  EXPECT_TRUE((*all)->Match(Ip("ffff::1")));
}

}  // namespace
}  // namespace vornik::geodata
