// Parsing groups, their members through filters and provider versions, their
// selections and JSON, without network.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/outboundgroup.h"
#include "adapter/outboundgroup/public_suffix.h"
#include "tests/adapter/outboundgroup/fake_provider.h"
#include "tests/support/await.h"

namespace vornik::outboundgroup::test {
namespace {

// Takes the value without checking the result, so it suits only literals that are known to parse.
ProxyPtr Parsed(const std::string& yaml) { return adapter::ParseProxy(YAML::Load(yaml)).value(); }

// Keeps order and repeats, so comparing its result with an expected list also checks the order of
// members and how often each one appears.
std::vector<std::string> Names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Holds the state that a configuration parser would pass from one group to the next. GoogleTest
// builds a new fixture for each test, so names registered by one test never clash with those of
// another. Within a test the maps grow: a parsed group leaves its own provider in providers, and
// Group also puts the wrapped group into proxies, where later groups can name it.
class GroupParse : public ::testing::Test {
 protected:
  GroupParse() {
    // The built-in outbounds are in the map, so groups can name them, but they stay out of
    // all_proxies and an include-all group does not pick them up.
    proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
    proxies["REJECT"] = adapter::NewProxy(outbound::NewReject());
    proxies["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    proxies["PASS"] = adapter::NewProxy(outbound::NewPass());
    for (const char* name : {"hk-1", "hk-2", "us-1"})
      Add(Parsed(std::string("{name: ") + name + ", type: socks5, server: 127.0.0.1, port: 1080}"));
    // The one member that is not socks5, which lets the exclude-type rows tell members apart by
    // type.
    Add(Parsed("{name: hk-http, type: http, server: 127.0.0.1, port: 8080}"));
    // Only Add's map grows when a group is registered, not this list, so include-all rows later in
    // a table do not gain the groups parsed before them.
    all_proxies = {"hk-1", "hk-2", "hk-http", "us-1"};
  }
  void Add(ProxyPtr p) { proxies[p->Name()] = p; }
  // A successful parse registers a provider under the group's name, so parsing the same name twice
  // in one test ends in "duplicate provider name".
  Result<ProxyAdapterPtr> Parse(const std::string& yaml) {
    return ParseProxyGroup(YAML::Load(yaml), proxies, providers, all_proxies, all_providers);
  }
  // Parses, wraps and registers the group as the configuration parser does.
  ProxyPtr Group(const std::string& yaml) {
    auto g = Parse(yaml);
    EXPECT_TRUE(g.ok()) << g.error().Message();
    // The expectation above does not stop the test, so a failed parse yields null and callers that
    // go on to use the group should assert on it first.
    if (!g) return nullptr;
    auto p = adapter::NewProxy(std::move(g).value());
    Add(p);
    return p;
  }
  // Registers a provider whose members must already be in proxies, since at() throws for an
  // unknown name. The returned pointer is the same object the groups use, so a test can replace
  // its members or read its counters after parsing.
  std::shared_ptr<FakeProvider> UseProvider(const std::string& name, std::vector<std::string> members,
                                            std::string url = {}) {
    std::vector<ProxyPtr> ps;
    for (const auto& m : members) ps.push_back(proxies.at(m));
    auto pd = std::make_shared<FakeProvider>(name, std::move(ps), std::move(url));
    providers[name] = pd;
    all_providers.push_back(name);
    // Keeps the names sorted whatever the order of the calls.
    std::sort(all_providers.begin(), all_providers.end());
    return pd;
  }

  std::map<std::string, ProxyPtr> proxies;
  std::map<std::string, ProxyProviderPtr> providers;
  std::vector<std::string> all_proxies, all_providers;
};

TEST_F(GroupParse, Failures) {
  UseProvider("sub", {"hk-1"});
  // Leaves both a proxy and a provider called inner, which the rows on empty-fallback, `use` and
  // duplicate names rely on.
  Group("{name: inner, type: select, proxies: [hk-1]}");
  struct Case {
    std::string yaml, message;
  };
  // Messages are compared whole. The interval 4294967596 is 2^32 + 300, so cutting it to 32 bits
  // would give a plausible 300 instead of an error. As an empty fallback, the existing group inner
  // is refused with the same text as the unknown name nope.
  const Case cases[] = {
      {"{type: select, proxies: [hk-1]}", "format error"},
      {"{name: g, proxies: [hk-1]}", "format error"},
      {"{name: g, type: select, proxies: 5}", "format error"},
      {"{name: g, type: select, timeout: -1, proxies: [hk-1]}", "format error"},
      {"{name: g, type: select, interval: 4294967596, proxies: [hk-1]}", "format error"},  // no wrap to 300
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [hk-1], empty-fallback: inner}", "g: empty fallback proxy 'inner' not found"},
      {"{name: g, type: select, proxies: [hk-1], empty-fallback: nope}", "g: empty fallback proxy 'nope' not found"},
      {"{name: g, type: relay, proxies: [hk-1]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g, type: foo, proxies: [hk-1]}", "unsupported type: foo"},
      {"{name: g, type: select, proxies: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [inner]}", "g: proxy group inner can't contains in `use`"},
      {"{name: inner, type: select, proxies: [hk-2]}", "inner: duplicate provider name"},
      {"{name: g, type: select, proxies: [hk-1], expected-status: abc}", "g: invalid range: abc"},
      {"{name: g, type: load-balance, proxies: [hk-1], strategy: random}", "unsupported strategy: random"},
      {"{name: g, type: load-balance, proxies: [hk-1], hash-key: src}", "unsupported hash-key: src"},
      {"{name: g, type: load-balance, proxies: [hk-1], strategy: round-robin, hash-key: in-user}",
       "unsupported hash-key: round-robin does not hash"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.message) << c.yaml;
  }
  // A pattern that does not compile is a failure, never a crash, and leaves
  // nothing behind.
  for (const char* yaml : {"{name: g, type: select, use: [sub], url: 'http://x/', filter: 'hk(', proxies: [hk-1]}",
                           "{name: g, type: select, proxies: [hk-1], exclude-filter: '[z-a]'}"}) {
    auto r = Parse(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    // Only the start of the message is compared; what follows the prefix is left open.
    EXPECT_NE(r.error().Message().find("g: invalid"), std::string::npos) << r.error().Message();
  }
  EXPECT_FALSE(providers.count("g"));
  // The first pattern row names sub and sets a url, a pairing that gives the provider a
  // health-check task when parsing succeeds. An empty list shows that a bad filter leaves no such
  // task on a provider shared with other groups.
  EXPECT_TRUE(std::static_pointer_cast<FakeProvider>(providers["sub"])->tasks.empty());
}

TEST_F(GroupParse, IncludeAllFollowsTheFilter) {
  struct Case {
    std::string yaml;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"{name: a, type: select, include-all-proxies: true}", {"hk-1", "hk-2", "hk-http", "us-1"}},
      // Once per matching pattern.
      {"{name: b, type: select, include-all-proxies: true, filter: 'hk-1`1$'}", {"hk-1", "hk-1", "us-1"}},
      {"{name: c, type: select, include-all-proxies: true, filter: '^jp'}", {"COMPATIBLE"}},
      {"{name: d, type: select, include-all: true, filter: '^us'}", {"us-1"}},
  };
  UseProvider("sub", {"hk-1"});
  for (const auto& c : cases) {
    auto g = Group(c.yaml);
    ASSERT_TRUE(g);
    EXPECT_EQ(Names(AsGroup(g)->Proxies()), c.members) << c.yaml;
  }
}

TEST_F(GroupParse, FiltersOrderAndExcludeMembers) {
  auto sub1 = UseProvider("sub1", {"us-1", "hk-2", "hk-1"});
  // hk-1 is in both providers, so the rows that use both show whether a name is listed twice.
  auto sub2 = UseProvider("sub2", {"hk-http", "hk-1"});
  struct Case {
    std::string yaml;
    std::vector<std::string> members;
  };
  // In row a the own proxy us-1 comes first, then sub1 gives hk-2 for 2$ and us-1, hk-1 for 1$.
  // The second pass over that whole list puts hk-2 first and drops the repeated us-1. Row a1 has
  // one pattern, so there is no second pass and us-1 stays in front although 2$ does not match it.
  // Types in exclude-type are split at | and compared without regard to case, so SOCKS5 removes
  // the socks5 members.
  const Case cases[] = {
      // Own proxies whole, each provider by pattern order, then with several
      // providers and patterns the whole list by pattern, names once.
      {"{name: a, type: select, proxies: [us-1], use: [sub1], filter: '2$`1$'}", {"hk-2", "us-1", "hk-1"}},
      {"{name: a1, type: select, proxies: [us-1], use: [sub1], filter: '2$'}", {"us-1", "hk-2"}},
      {"{name: b, type: select, use: [sub1, sub2], filter: 'http`hk'}", {"hk-http", "hk-2", "hk-1"}},
      {"{name: c, type: select, use: [sub1, sub2], exclude-filter: '^hk-[12]'}", {"us-1", "hk-http"}},
      {"{name: d, type: select, use: [sub1, sub2], exclude-type: 'SOCKS5|direct'}", {"hk-http"}},
      {"{name: e, type: select, use: [sub1], filter: '^jp'}", {"COMPATIBLE"}},
      {"{name: f, type: select, use: [sub2], exclude-type: 'http|Socks5', empty-fallback: DIRECT}", {"DIRECT"}},
  };
  for (const auto& c : cases) {
    auto g = Group(c.yaml);
    ASSERT_TRUE(g);
    EXPECT_EQ(Names(AsGroup(g)->Proxies()), c.members) << c.yaml;
  }
}

TEST_F(GroupParse, MembersAreRebuiltOnlyForNewVersions) {
  auto sub = UseProvider("sub", {"hk-1", "hk-2"});
  auto g = AsGroup(Group("{name: g, type: select, use: [sub]}"));
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"hk-1", "hk-2"}));
  // Taken after the first listing, so the reads needed to build the members are not counted below.
  int reads = sub->reads;
  Metadata md;
  // The second argument is what asks for the touch; the five calls add five touches but no read,
  // since the version has not changed.
  for (int i = 0; i < 5; ++i) g->Unwrap(md, true);
  EXPECT_EQ(sub->reads, reads);
  EXPECT_EQ(sub->touches, 5);  // every dial marks the provider in use
  sub->Replace({proxies["us-1"]});
  // Now has to notice the new version by itself, with no listing or dial in between, and rebuilds
  // the members with exactly one more read.
  EXPECT_EQ(g->Now(), "us-1");
  EXPECT_EQ(sub->reads, reads + 1);
  EXPECT_EQ(sub->touches, 5);  // Now does not touch
}

TEST_F(GroupParse, TestUrlsAndHealthCheckTasks) {
  auto with_url = UseProvider("a", {"hk-1"}, "https://a.example/204");
  auto without = UseProvider("b", {"hk-2"});
  auto j = [](const ProxyPtr& p) { return p->MarshalJSON().value(); };

  // Without a URL: the first provider URL, else the built-in one.
  EXPECT_EQ(j(Group("{name: g1, type: fallback, use: [b, a]}")).at("testUrl"), "https://a.example/204");
  EXPECT_EQ(j(Group("{name: g2, type: fallback, use: [b]}")).at("testUrl"), std::string(kDefaultTestURL).c_str());
  // Neither group so far set a url of its own, so borrowing a's URL must not add a task to a.
  EXPECT_TRUE(with_url->tasks.empty());
  // With one, every used provider tests it too, on the group's filter.
  Group("{name: g3, type: url-test, use: [a, b], url: 'https://g.example/', filter: hk, interval: 60}");
  // Asserted because the count must be exactly one: g1 used the same provider and must have added
  // nothing.
  ASSERT_EQ(with_url->tasks.size(), 1u);
  EXPECT_EQ(without->tasks.at(0).url, "https://g.example/");
  EXPECT_EQ(without->tasks.at(0).filter, "hk");
  EXPECT_EQ(without->tasks.at(0).interval, 60u);
  // A selector names the built-in URL as "".
  EXPECT_EQ(j(Group("{name: g4, type: select, proxies: [hk-1]}")).at("testUrl"), "");
  // The group's own provider is registered under its name.
  ASSERT_TRUE(providers.count("g4"));
  EXPECT_EQ(providers["g4"]->VehicleType(), VehicleType::Compatible);
  // The provider still tests the built-in URL, although the group's JSON shows an empty one.
  EXPECT_EQ(providers["g4"]->HealthCheckURL(), kDefaultTestURL);
}

TEST_F(GroupParse, SelectionsAndJson) {
  auto sel = Group("{name: sel, type: select, proxies: [hk-1, hk-2], default-selected: hk-2, hidden: true, "
                   "icon: 'i.png', disable-udp: true}");
  auto* s = AsSelectAble(sel);
  ASSERT_TRUE(s);
  EXPECT_EQ(AsGroup(sel)->Now(), "hk-2");
  // us-1 exists in proxies but is not a member of this group, and Set accepts members only. The
  // refused call must leave the selection alone.
  EXPECT_EQ(vornik::test::Await(s->Set("us-1")).Message(), "proxy not exist");
  // Await returns an error object that converts to false on success.
  EXPECT_FALSE(vornik::test::Await(s->Set("hk-1")));
  EXPECT_EQ(AsGroup(sel)->Now(), "hk-1");
  s->ForceSet("gone");  // kept, and the first member stands in
  EXPECT_EQ(AsGroup(sel)->Now(), "hk-1");
  EXPECT_FALSE(sel->SupportUDP());

  auto j = sel->MarshalJSON().value();
  EXPECT_EQ(j.at("type"), "Selector");
  EXPECT_EQ(j.at("now"), "hk-1");
  EXPECT_EQ(j.at("all"), (boost::json::array{"hk-1", "hk-2"}));
  EXPECT_EQ(j.at("hidden"), true);
  EXPECT_EQ(j.at("icon"), "i.png");
  EXPECT_EQ(j.at("emptyFallback"), "COMPATIBLE");
  EXPECT_EQ(j.at("name"), "sel");
  // A selector reports its choice as now; fixed belongs to the groups that normally choose by
  // themselves and can be pinned.
  EXPECT_FALSE(j.contains("fixed"));

  // The spaces around 204 are there to be trimmed, as the JSON check below expects.
  auto ut = Group("{name: ut, type: url-test, proxies: [hk-1, hk-2], url: 'http://u/', expected-status: ' 204 ', "
                  "tolerance: 50}");
  // ForceSet pins the second member, so the result differs from the first member that an unpinned
  // group could also show.
  AsSelectAble(ut)->ForceSet("hk-2");
  j = ut->MarshalJSON().value();
  EXPECT_EQ(j.at("type"), "URLTest");
  EXPECT_EQ(j.at("now"), "hk-2");  // pinned while alive
  EXPECT_EQ(j.at("fixed"), "hk-2");
  EXPECT_EQ(j.at("testUrl"), "http://u/");
  EXPECT_EQ(j.at("expectedStatus"), "204");

  auto fb = Group("{name: fb, type: fallback, proxies: [hk-1, hk-2]}");
  EXPECT_EQ(vornik::test::Await(AsSelectAble(fb)->Set("nope")).Message(), "proxy not exist");
  j = fb->MarshalJSON().value();
  EXPECT_EQ(j.at("type"), "Fallback");
  // The failed Set above must not leave a pin behind.
  EXPECT_EQ(j.at("fixed"), "");
  EXPECT_EQ(j.at("expectedStatus"), "*");

  auto lb = Group("{name: lb, type: load-balance, proxies: [hk-1, hk-2]}");
  // A load-balance group offers no selection at all, which is why its JSON has neither now nor
  // fixed.
  EXPECT_FALSE(AsSelectAble(lb));
  EXPECT_TRUE(lb->SupportUDP());
  j = lb->MarshalJSON().value();
  EXPECT_EQ(j.at("type"), "LoadBalance");
  EXPECT_FALSE(j.contains("now"));
  EXPECT_FALSE(j.contains("fixed"));
}

TEST_F(GroupParse, GlobalHoldsEverythingButPass) {
  // The group must be registered before the global selector is built, because the list below
  // refers to it by name.
  auto g = Group("{name: g, type: select, proxies: [hk-1]}");
  auto global = NewGlobalSelector({"DIRECT", "REJECT", "hk-1", "PASS", "us-1", "g"}, proxies, providers);
  ASSERT_TRUE(global.ok()) << global.error().Message();
  auto p = adapter::NewProxy(std::move(global).value());
  EXPECT_EQ(p->Name(), "GLOBAL");
  // PASS is dropped from the middle of the list and the other names keep the order they were given
  // in.
  EXPECT_EQ(Names(AsGroup(p)->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT", "hk-1", "us-1", "g"}));
  EXPECT_EQ(AsGroup(p)->Now(), "DIRECT");
  // The selector is called GLOBAL, but its provider is registered as default.
  ASSERT_TRUE(providers.count("default"));
  EXPECT_EQ(providers["default"]->HealthCheckURL(), "");
  auto j = p->MarshalJSON().value();
  EXPECT_EQ(j.at("testUrl"), "");
  EXPECT_EQ(j.at("emptyFallback"), "COMPATIBLE");
}

TEST(PublicSuffix, RegistrableDomains) {
  struct Case {
    std::string host, domain;
  };
  // The result is the public suffix plus one label: com gives example.com, while co.uk is itself a
  // suffix and gives example.co.uk. A bare suffix, a single label or an empty label gives an empty
  // result. One trailing dot is dropped, and letter case is kept as given.
  const Case cases[] = {
      {"www.example.com", "example.com"}, {"a.b.example.co.uk", "example.co.uk"}, {"Example.COM", "Example.COM"},
      {"example.com.", "example.com"},    {"com", ""},                            {"co.uk", ""},
      {"localhost", ""},                  {"", ""},                               {"a..b.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistrableDomain(c.host), c.domain) << c.host;
}

}  // namespace
}  // namespace vornik::outboundgroup::test
