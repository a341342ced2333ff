// Decoding profile documents: defaults, JSON, the failures of each pipeline
// step, and what parsing leaves behind in the running settings.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace vornik::config {
namespace {

// Parses a document that is expected to be valid. On failure it records the parser's message and
// returns null, so each caller asserts the pointer before using it.
std::unique_ptr<Config> MustParse(std::string_view doc) {
  auto cfg = Parse(doc);
  EXPECT_TRUE(cfg.ok()) << (cfg.ok() ? "" : cfg.error().Message());
  return cfg.ok() ? std::move(cfg).value() : nullptr;
}

std::vector<std::string> Names(const std::vector<ProxyPtr>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(p->Name());
  return out;
}

// An empty document is valid and yields a complete configuration. These values are what a user
// gets for every key left out, so changing a default means changing it here as well.
TEST(ConfigTest, EmptyDocumentHasBuiltinsAndDefaults) {
  auto cfg = MustParse("");
  ASSERT_TRUE(cfg);
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE"})
    EXPECT_TRUE(cfg->Proxies.count(name)) << name;
#if __has_include("adapter/outboundgroup/outboundgroup.h")
  // The group is expected only when its header can be included, so a build without that part still
  // passes.
  ASSERT_TRUE(cfg->Proxies.count("GLOBAL"));
  EXPECT_EQ(cfg->Proxies.at("GLOBAL")->Type(), AdapterType::Selector);
#endif
  ASSERT_TRUE(cfg->Providers.count("default"));
  // The default provider lists just these two in this order, not the other built-in proxies found
  // above.
  EXPECT_EQ(Names(cfg->Providers.at("default")->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT"}));

  const General& g = cfg->General;
  EXPECT_EQ(g.Mode, TunnelMode::Rule);
  EXPECT_EQ(g.LogLevel, log::Level::Info);
  EXPECT_EQ(g.BindAddress, "*");
  EXPECT_TRUE(g.IPv6);
  EXPECT_EQ(g.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(g.GlobalUA, "corvane/v1.19.33");
  EXPECT_EQ(g.GeodataLoader, "memconservative");
  EXPECT_EQ(g.FindProcessMode, FindProcessMode::Strict);
  EXPECT_TRUE(g.ETagSupport);
  EXPECT_EQ(g.Tun.Stack, TUNStack::Mips);
  EXPECT_EQ(g.Tun.DNSHijack, (std::vector<std::string>{"0.0.0.0:53"}));
  EXPECT_EQ(g.Tun.Inet4Address, (std::vector<std::string>{"198.18.0.1/30"}));
  EXPECT_EQ(g.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(g.TuicServer.ALPN, (std::vector<std::string>{"h3"}));

  EXPECT_EQ(cfg->DNS.EnhancedMode, DNSMode::Mapping);
  EXPECT_EQ(cfg->DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(cfg->DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(cfg->DNS.NameServer.size(), 2u);
  EXPECT_FALSE(cfg->DNS.FallbackFilter.Domain.has_value());
  EXPECT_TRUE(cfg->Profile.StoreSelected);
  EXPECT_TRUE(cfg->Experimental.QUICGoDisableECN);
  EXPECT_EQ(cfg->Controller.Cors.AllowOrigins, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(cfg->Sniffer.OverrideDest);
  // No rule is added on the user's behalf, not even a final MATCH.
  EXPECT_TRUE(cfg->Rules.empty());

  // The localhost entry is there although the document names no hosts.
  const auto* localhost = cfg->Hosts->Search("localhost");
  ASSERT_TRUE(localhost);
  EXPECT_EQ(localhost->Data().IPs.at(0).String(), "127.0.0.1");
}

// Each section sets only some of its keys, so the test covers both the values taken over and the
// neighbours that must keep their defaults.
TEST(ConfigTest, DocumentOverridesDefaults) {
  auto cfg = MustParse(R"(
mixed-port: 7890
mode: GLOBAL
log-level: Warning
find-process-mode: always
allow-lan: true
lan-allowed-ips: [192.168.0.0/16]
dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 10.10.0.1/16, fake-ip-filter-mode: whitelist,
      nameserver-policy: {z.test: 1.1.1.1, a.test: [8.8.8.8]}}
tun: {enable: true, stack: gvisor}
tuic-server: {enable: true, listen: 127.0.0.1:1, certificate: ./c.pem}
sniffer: {enable: true, sniff: {TLS: {ports: [443, 8443]}}}
rules: ['MATCH,DIRECT']
)");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->General.MixedPort, 7890);
  // Mode names are accepted in either case: GLOBAL here, direct in the JSON test.
  EXPECT_EQ(cfg->General.Mode, TunnelMode::Global);
  EXPECT_EQ(cfg->General.LogLevel, log::Level::Warning);
  EXPECT_EQ(cfg->General.FindProcessMode, FindProcessMode::Always);
  // A list in the document replaces the default list, which held two entries, and does not add to
  // it.
  ASSERT_EQ(cfg->General.LanAllowedIPs.size(), 1u);
  EXPECT_EQ(cfg->General.LanAllowedIPs[0].String(), "192.168.0.0/16");
  EXPECT_EQ(cfg->DNS.EnhancedMode, DNSMode::FakeIP);
  EXPECT_EQ(cfg->DNS.FakeIPFilterMode, FilterMode::WhiteList);
  ASSERT_EQ(cfg->DNS.NameServerPolicy.size(), 2u);
  // z.test is written before a.test, so a container sorted by name would fail here.
  EXPECT_EQ(cfg->DNS.NameServerPolicy[0].first, "z.test");  // document order
  EXPECT_TRUE(cfg->DNS.UseHosts);                          // untouched keys keep defaults
  EXPECT_EQ(cfg->General.Tun.Stack, TUNStack::GVisor);
  // The tun section is present but leaves this key out, and a partly filled section must not reset
  // the rest of it.
  EXPECT_TRUE(cfg->General.Tun.AutoRoute);
  EXPECT_EQ(cfg->General.Tun.Inet4Address, (std::vector<std::string>{"10.10.0.1/30"}));
  EXPECT_EQ(cfg->General.TuicServer.Listen, "127.0.0.1:1");
  // The certificate is read from Extra, where it stays as a YAML node until someone converts it.
  EXPECT_EQ(cfg->General.TuicServer.Extra["certificate"].as<std::string>(), "./c.pem");
  // The enable key of the sniffer section ends up in the general settings, not among the sniffer's
  // own.
  EXPECT_TRUE(cfg->General.Sniffing);
  // The ports are plain numbers in the document but are kept as text.
  EXPECT_EQ(cfg->Sniffer.Sniff.at("TLS").Ports, (std::vector<std::string>{"443", "8443"}));
  ASSERT_EQ(cfg->Rules.size(), 1u);
  EXPECT_EQ(cfg->Rules[0]->RuleType(), RuleType::MATCH);
}

// JSON goes through the same Parse call. Its rules stand under "rule" instead of "rules", and they
// must keep their order.
TEST(ConfigTest, JsonDocumentCarriesRulesUnderRule) {
  auto cfg = MustParse(R"({"mode": "direct", "rule": ["DOMAIN,a.test,REJECT", "MATCH,DIRECT"],
                           "dns": {"ipv6": true}})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->General.Mode, TunnelMode::Direct);
  ASSERT_EQ(cfg->Rules.size(), 2u);
  EXPECT_EQ(cfg->Rules[0]->Adapter(), "REJECT");
  EXPECT_TRUE(cfg->DNS.IPv6);
}

constexpr const char* kSocks = "{name: %s, type: socks5, server: 127.0.0.1, port: 1080%s}";

std::string Socks(std::string_view name, std::string_view extra = "") { return Sprintf(kSocks, name, extra); }

// One document that must be refused, with the error it must give. The first field only labels the
// row in test output.
struct FailureCase {
  const char* what;
  std::string doc;
  std::string message;  // exact, or a prefix when it ends with "..."
};

// The exact text matters because it shows which step refused the document and names the entry at
// fault. Entries are counted from 0, so the second rule is reported as rules[1].
TEST(ConfigTest, EachStepFailsWithItsMessage) {
  // Some rows hold more than the bare error. In the group loop, c points into the circle without
  // being part of it, so only a and b are reported. The provider row closes its circle through two
  // groups: p dials through outer, outer holds inner, and inner uses p. In the wildcard hosts row,
  // x.test leads to a.loop.test, whose alias b.loop.test matches the same wildcard again.
  const std::vector<FailureCase> cases = {
      {"age armor", "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n",
       "decrypt config error: no identities specified"},
      {"yaml syntax", "mode: [rule", "yaml: ..."},
      {"unknown mode", "mode: sideways", "invalid mode"},
      {"unknown log level", "log-level: loud", "invalid log-level"},
      {"bad prefix", "skip-auth-prefixes: [10.0.0.0/99]", "netip.ParsePrefix(\"10.0.0.0/99\"): invalid prefix"},
      {"bad tun stack", "tun: {stack: lwip}", "invalid tun stack"},
      {"external ui outside home", "external-ui: /definitely/elsewhere", "path is not subpath of home directory..."},
      {"external ui name escapes", "external-ui-name: ../up", "external UI name is not local: ../up"},
      {"proxy without type", "proxies: [{name: a}]", "proxy 0: missing type"},
      {"proxy named like a built-in", "proxies: [" + Socks("DIRECT") + "]", "proxy DIRECT is the duplicate name"},
      {"proxy named PASS", "proxies: [" + Socks("PASS") + "]", "proxy PASS is the duplicate name"},
      {"two proxies one name", "proxies: [" + Socks("a") + ", " + Socks("a") + "]", "proxy a is the duplicate name"},
      {"group without name", "proxy-groups: [{type: select, proxies: [DIRECT]}]", "proxy group 0: missing name"},
      {"group that is no mapping", "proxy-groups: [oops]", "proxy group 0: missing name"},
      {"document that is a list", "- a\n- b\n", "'' expected a map, got 'slice'"},
      {"group name not a string", "proxy-groups: [{name: 5, type: select}]", "proxy group 0: missing name"},
      {"group defined twice",
       "proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {name: g, type: select, proxies: [DIRECT]}]",
       "ProxyGroup g: duplicate group name"},
      {"groups in a loop",
       "proxy-groups: [{name: b, type: select, proxies: [a]}, {name: a, type: select, proxies: [b]},"
       " {name: c, type: select, proxies: [a]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]"},
      {"provider called default", "proxy-providers: {default: {type: inline}}",
       "can not defined a provider called `default`"},
      {"provider of unknown kind", "proxy-providers: {p: {type: ftp}}",
       "parse proxy provider p error: unsupport vehicle type: ftp"},
      {"provider that dials through a group using it",
       "proxy-providers: {p: {type: inline, override: {dialer-proxy: outer}, payload: [" + Socks("a", "") + "]}}\n"
       "proxy-groups: [{name: inner, type: select, use: [p]}, {name: outer, type: select, proxies: [inner]}]",
       "parse proxy provider p error: dialer-proxy [outer] uses this provider itself"},
      {"dialer proxy missing", "proxies: [" + Socks("a", ", dialer-proxy: nope") + "]",
       "proxy [a] dialer-proxy [nope] not found"},
      {"dialer proxies in a circle",
       "proxies: [" + Socks("a", ", dialer-proxy: b") + ", " + Socks("b", ", dialer-proxy: a") + "]",
       "proxy [a] has circular dialer-proxy dependency"},
      {"rule provider behavior", "rule-providers: {r: {type: inline, behavior: nonsense}}",
       "unsupported behavior type: nonsense"},
      {"rule provider kind", "rule-providers: {r: {type: ftp, behavior: domain}}", "unsupported vehicle type: ftp"},
      {"sub-rule without name", "sub-rules: {'': ['MATCH,DIRECT']}", "sub-rule name is empty"},
      {"sub-rule line", "sub-rules: {s: ['DOMAIN,a.test']}", "sub-rules[s][0] [DOMAIN,a.test] error: format invalid"},
      {"sub-rules in a circle",
       "sub-rules: {A: ['SUB-RULE,(NETWORK,tcp),B'], B: ['SUB-RULE,(NETWORK,tcp),A']}",
       "sub-rule error: circular references [A->B->A]"},
      {"rule without target", "rules: ['DOMAIN,a.test']", "rules[0] [DOMAIN,a.test] error: format invalid"},
      {"rule to unknown proxy", "rules: ['MATCH,DIRECT', 'DOMAIN,a.test,Nope']",
       "rules[1] [DOMAIN,a.test,Nope] error: proxy [Nope] not found"},
      {"rule to unknown sub-rule", "rules: ['SUB-RULE,(NETWORK,tcp),nope']",
       "rules[0] [SUB-RULE,(NETWORK,tcp),nope] error: sub-rule [nope] not found"},
      {"rule the builder refuses", "rules: ['UID,1000,DIRECT']",
       "rules[0] [UID,1000,DIRECT] error: uid rule not support this platform"},
      {"rule set not declared", "rules: ['RULE-SET,ads,REJECT']", "rules[0] [RULE-SET,ads,REJECT] error: rule set [ads] not found"},
      {"hosts alias cycle", "hosts: {a.test: b.test, b.test: a.test}", "b.test, there is a cycle in domain name mapping"},
      {"hosts wildcard alias loop", "hosts: {'+.loop.test': b.loop.test, x.test: a.loop.test}",
       "x.test, there is a cycle in domain name mapping"},
      {"hosts value", "hosts: {a.test: [b.test, c.test]}", "[b.test c.test] is not a valid value"},
      {"tunnel through unknown proxy", "tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,nope']", "tunnel proxy nope not found"},
      {"tunnel text", "tunnels: ['tcp,127.0.0.1:1']", "invalid tunnel config tcp,127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.doc);
    // Stops at the first document that is accepted, as there is then no error whose message could
    // be read.
    ASSERT_FALSE(cfg.ok()) << c.what;
    const std::string& got = cfg.error().Message();
    std::string want = c.message;
    // A trailing "..." asks for a comparison of the beginning only, for messages whose remainder
    // comes from elsewhere or varies. "yaml: ..." is cut to its first six characters, and only
    // those are compared.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      // If the message is shorter than the wanted beginning, substr returns all of it and the
      // comparison fails as it should.
      EXPECT_EQ(got.substr(0, want.size()), want) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.what;
    }
  }
}

// Listeners are stored under their names, so a second one with the same name has to be an error;
// otherwise one of the two would be lost.
TEST(ConfigTest, ListenersKeptByNameWithoutDuplicates) {
  auto cfg = MustParse(
      "listeners: [{name: in1, type: mixed, port: 7891, listen: 127.0.0.1},"
      " {name: in2, type: socks, port: 7892, listen: 127.0.0.1}]");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Listeners.size(), 2u);
  EXPECT_EQ(cfg->Listeners.at("in2").Type, "socks");
  // The entry's keys stay available as YAML nodes next to the parsed name and type.
  EXPECT_EQ(cfg->Listeners.at("in2").Options["port"].as<int>(), 7892);
#if __has_include("listener/listener.h")
  // The listener object itself is expected only in builds where its header can be included.
  EXPECT_TRUE(cfg->Listeners.at("in1").Listener);
#endif

  // The two entries differ in type and port, so it is the name alone that makes them duplicates.
  auto dup = Parse(
      "listeners: [{name: in, type: mixed, port: 1, listen: 127.0.0.1},"
      " {name: in, type: http, port: 2, listen: 127.0.0.1}]");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "listener in is the duplicate name");
  // The message gives the position, counted from 0, even though this entry has a name.
  auto untyped = Parse("listeners: [{name: in, port: 1}]");
  ASSERT_FALSE(untyped.ok());
  EXPECT_EQ(untyped.error().Message(), "listener 0: missing type");
}

}  // namespace
}  // namespace vornik::config

namespace vornik::config {
namespace {

// Covers references between the sections: main rules point to a sub-rule and a rule set, and outer
// points to inner, which is written after it. A sub-rule may therefore be used before its place in
// the document, as long as no circle arises.
TEST(ConfigTest, RulesSubRulesAndRuleSetsTogether) {
  auto cfg = MustParse(R"(
rule-providers:
  ads: {type: inline, behavior: domain, payload: [ads.test]}
  remote: {type: http, behavior: classical, url: 'http://127.0.0.1/r.yaml', format: text}
sub-rules:
  outer: ['SUB-RULE,(NETWORK,tcp),inner', 'MATCH,REJECT']
  inner: ['RULE-SET,ads,REJECT', 'MATCH,DIRECT']
rules:
  - 'SUB-RULE,(DST-PORT,443),outer'
  - 'RULE-SET,remote,DIRECT'
  - 'MATCH,DIRECT'
)");
  ASSERT_TRUE(cfg);
  // Both the inline and the http provider are kept, each under its own name.
  EXPECT_EQ(cfg->RuleProviders.size(), 2u);
  EXPECT_EQ(cfg->RuleProviders.at("remote").Type, "http");
  ASSERT_EQ(cfg->SubRules->size(), 2u);
  // The reference to inner counts as one rule, and its contents are not copied in, so outer has
  // two rules.
  EXPECT_EQ(cfg->SubRules->at("outer").size(), 2u);
  // Main rules carry counters; sub-rule rules do not.
  ASSERT_EQ(cfg->Rules.size(), 3u);
  // The cast gives null for any other rule type, which the expectation takes as false.
  for (const auto& rule : cfg->Rules) EXPECT_TRUE(dynamic_cast<const RuleWrapper*>(rule.get()));
  EXPECT_FALSE(dynamic_cast<const RuleWrapper*>(cfg->SubRules->at("inner")[0].get()));
  // The second main rule is a RuleWrapper, as checked above, so the provider name must also be
  // available through the wrapper.
  EXPECT_EQ(cfg->Rules[1]->ProviderNames(), (std::vector<std::string>{"remote"}));
}

}  // namespace
}  // namespace vornik::config
