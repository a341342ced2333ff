// Whole-profile parses with proxy groups: dependency order, the "default"
// provider, and GLOBAL.
#include <gtest/gtest.h>

#include "config/config.h"

namespace vornik::config {
namespace {

std::vector<std::string> Names(const std::vector<ProxyPtr>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(p->Name());
  return out;
}

// Holds one %s slot for an extra group line; an empty string leaves a blank line, which YAML
// ignores. outer is written before inner although it lists it, so the text order is not a usable
// build order. b-socks likewise stands before a-http, so document order and alphabetical order
// give different results.
constexpr const char* kProfile = R"(
proxies:
  - {name: b-socks, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: a-http, type: http, server: 127.0.0.1, port: 8080}
proxy-groups:
  - {name: outer, type: select, proxies: [inner, DIRECT]}
  - {name: inner, type: url-test, proxies: [a-http, b-socks], url: 'http://127.0.0.1/', interval: 300}
%s
rules:
  - DOMAIN-SUFFIX,a.test,outer
  - MATCH,GLOBAL
)";

TEST(GroupsTest, GroupsParseAfterTheGroupsTheyListAndGlobalCoversAll) {
  auto cfg = Parse(Sprintf(kProfile, ""));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto& proxies = (*cfg)->Proxies;
  // Asserted before the at() calls below, which throw on a missing key.
  ASSERT_TRUE(proxies.count("outer") && proxies.count("inner"));
  EXPECT_EQ(proxies.at("outer")->Type(), AdapterType::Selector);
  EXPECT_EQ(proxies.at("inner")->Type(), AdapterType::URLTest);
  ASSERT_TRUE(proxies.count("GLOBAL"));
  EXPECT_EQ(proxies.at("GLOBAL")->Type(), AdapterType::Selector);

  // Document order, built-ins first, groups last, Pass kinds left out.
  ASSERT_TRUE((*cfg)->Providers.count("default"));
  // outer stands before inner here although inner has to be parsed first, so the provider keeps
  // the profile's order and not the dependency order. GLOBAL is not among its own candidates.
  EXPECT_EQ(Names((*cfg)->Providers.at("default")->Proxies()),
            (std::vector<std::string>{"DIRECT", "REJECT", "b-socks", "a-http", "outer", "inner"}));
  ASSERT_EQ((*cfg)->Rules.size(), 2u);
}

TEST(GroupsTest, ProfileGlobalReplacesTheBuiltOne) {
  auto cfg = Parse(Sprintf(kProfile, "  - {name: GLOBAL, type: select, proxies: [outer]}"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto& global = (*cfg)->Proxies.at("GLOBAL");
  auto json = global->MarshalJSON();
  ASSERT_TRUE(json.ok());
  // The single entry matches the one-item list in the inserted line, so the profile's group was
  // kept.
  EXPECT_EQ(json->at("all").as_array().size(), 1u);
  EXPECT_TRUE((*cfg)->Providers.count("default"));
}

TEST(GroupsTest, GroupFailuresCarryTheirPosition) {
  struct Case {
    const char* groups;
    const char* message;
  };
  // DIRECT clashes with a built-in and b-socks with a proxy of the profile, so both kinds of name
  // are taken before groups are parsed. odd is the third group in the text but is reported as 1:
  // the index counts positions after the dependency sort, not in the document.
  const Case cases[] = {
      {"  - {name: DIRECT, type: select, proxies: [REJECT]}", "proxy group DIRECT: the duplicate name"},
      {"  - {name: b-socks, type: select, proxies: [REJECT]}", "proxy group b-socks: the duplicate name"},
      {"  - {name: odd, type: teleport, proxies: [REJECT]}", "proxy group[1]: ..."},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(Sprintf(kProfile, c.groups));
    ASSERT_FALSE(cfg.ok()) << c.groups;
    std::string want = c.message;
    // A trailing "..." marks an expectation that is only a prefix; the three dots are cut off and
    // the rest is compared with the start of the message.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_EQ(cfg.error().Message().substr(0, want.size()), want) << cfg.error().Message();
    } else {
      EXPECT_EQ(cfg.error().Message(), want);
    }
  }
}

}  // namespace
}  // namespace vornik::config
