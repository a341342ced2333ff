// Single pipeline steps: group order, hosts, borrowed general settings, the
// IPv6 check, users and tunnels.
#include <cstdlib>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "component/dialer/dialer.h"
#include "config/config.h"

namespace vornik::config {
namespace {

std::vector<std::string> GroupNames(const std::vector<YAML::Node>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g["name"].as<std::string>());
  return out;
}

TEST(PipelineTest, GroupsComeAfterTheGroupsTheyList) {
  auto doc = YAML::Load(R"(
- {name: top, type: select, proxies: [mid, DIRECT, leaf2]}
- {name: leaf1, type: select, proxies: [DIRECT]}
- {name: mid, type: select, proxies: [leaf1, leaf2]}
- {name: leaf2, type: url-test, proxies: [REJECT]}
)");
  std::vector<YAML::Node> groups(doc.begin(), doc.end());
  // top is written first but depends on mid, which depends on both leaves, so the input has to be
  // reordered. DIRECT and REJECT match no group in the list and must not count as unresolved
  // dependencies.
  auto ordered = ProxyGroupsDagSort(groups);
  ASSERT_TRUE(ordered.ok()) << ordered.error().Message();
  auto names = GroupNames(*ordered);
  ASSERT_EQ(names.size(), 4u);
  // Only relative positions are checked, because leaf1 and leaf2 do not depend on each other and
  // either may come first.
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("leaf1"), pos("mid"));
  EXPECT_LT(pos("leaf2"), pos("mid"));
  EXPECT_LT(pos("mid"), pos("top"));
  EXPECT_LT(pos("leaf2"), pos("top"));
}

TEST(PipelineTest, GroupLoopNamesOnlyTheLoop) {
  // "outer" lists the loop but is not on it; "self" lists itself.
  auto doc = YAML::Load(R"(
- {name: outer, type: select, proxies: [x]}
- {name: x, type: select, proxies: [y, DIRECT]}
- {name: y, type: select, proxies: [x]}
)");
  std::vector<YAML::Node> groups(doc.begin(), doc.end());
  auto ordered = ProxyGroupsDagSort(groups);
  ASSERT_FALSE(ordered.ok());
  // x and y list each other. outer can't be placed either, since it waits for x, yet the message
  // has to leave it out so that a user sees just the groups to edit.
  EXPECT_EQ(ordered.error().Message(), "loop is detected in ProxyGroup, please check following ProxyGroups: [x y]");

  auto self = YAML::Load("[{name: self, type: select, proxies: [self]}]");
  std::vector<YAML::Node> one(self.begin(), self.end());
  auto r = ProxyGroupsDagSort(one);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "loop is detected in ProxyGroup, please check following ProxyGroups: [self]");

  // interval is not a number, so the sort fails while decoding the group, before any question of
  // order. The message starts with the group's name.
  auto bad = YAML::Load("[{name: g, type: select, interval: soon}]");
  std::vector<YAML::Node> malformed(bad.begin(), bad.end());
  auto m = ProxyGroupsDagSort(malformed);
  ASSERT_FALSE(m.ok());
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(m.error().Message().rfind("ProxyGroup g: ", 0), 0u) << m.error().Message();

  // name and type are required here as in the group parser.
  auto nameless = YAML::Load("[{type: select, proxies: [DIRECT]}]");
  std::vector<YAML::Node> unnamed(nameless.begin(), nameless.end());
  auto u = ProxyGroupsDagSort(unnamed);
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().Message().find("has unset fields: name"), std::string::npos) << u.error().Message();
}

TEST(PipelineTest, HostsAliasesAndLan) {
  auto raw = UnmarshalRawConfig(R"(
hosts:
  alias.test: real.test
  real.test: [192.0.2.1, 2001:db8::1]
  localhost: 127.0.0.2
  '*.wild.test': 192.0.2.9
  my.lan: lan
)");
  ASSERT_TRUE(raw.ok());
  auto hosts = ParseHosts(*raw);
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();

  // The search for an alias returns the target name as it stands; it does not follow it on to the
  // addresses of real.test.
  const auto* alias = (*hosts)->Search("alias.test");
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->Data().IsDomain);
  EXPECT_EQ(alias->Data().Domain, "real.test");
  const auto* real = (*hosts)->Search("real.test");
  ASSERT_TRUE(real);
  ASSERT_EQ(real->Data().IPs.size(), 2u);
  // The second address of the list is still second, so the order in the profile is kept.
  EXPECT_EQ(real->Data().IPs[1].String(), "2001:db8::1");
  EXPECT_EQ((*hosts)->Search("localhost")->Data().IPs.at(0).String(), "127.0.0.2");
  EXPECT_TRUE((*hosts)->Search("a.wild.test"));

  // "lan" is every local address that is neither loopback nor link-local;
  // a machine with only loopback gets an empty list, never 127.0.0.1.
  const auto* lan = (*hosts)->Search("my.lan");
  ASSERT_TRUE(lan);
  EXPECT_FALSE(lan->Data().IsDomain);
  for (const auto& ip : lan->Data().IPs) {
    EXPECT_FALSE(ip.IsLoopback()) << ip.String();
    EXPECT_FALSE(ip.IsLinkLocalUnicast()) << ip.String();
  }
}

// Records what parsing does to the running settings.
class RecordingSettings final : public GeneralSettings {
 public:
  // Returns a copy, so a snapshot taken by the parser keeps the old values when Apply changes
  // current.
  General Snapshot() const override { return current; }
  // Logs each call and also makes it current, so a test can see both the sequence of writes and
  // the state left at the end.
  void Apply(const General& g) override {
    applied.push_back(g);
    current = g;
  }
  General current;
  std::vector<General> applied;
};

TEST(PipelineTest, BorrowedGeneralSettingsAreAlwaysPutBack) {
  auto recording = std::make_shared<RecordingSettings>();
  recording->current.GeodataLoader = "standard";
  recording->current.Interface = "eth-running";
  // Replaces the settings for the whole process, not for one Parse call, so the test has to reset
  // them before it ends.
  SetGeneralSettings(recording);

  struct Case {
    const char* what;
    const char* doc;
    bool ok;
  };
  // In the failing case the bare MATCH rule is rejected only after the interface name was applied,
  // so it takes the error path with settings already borrowed.
  for (const Case& c : {Case{"success", "interface-name: eth-new\ngeodata-loader: memc\n", true},
                        Case{"failure after borrowing", "interface-name: eth-new\nrules: [MATCH]\n", false}}) {
    recording->applied.clear();
    auto cfg = Parse(c.doc);
    EXPECT_EQ(cfg.ok(), c.ok) << c.what;
    // Exactly two writes are expected on both paths: the profile's values going in, then the
    // earlier ones coming back. A successful parse therefore doesn't leave its own values running;
    // eth-new gives way to eth-running again.
    ASSERT_EQ(recording->applied.size(), 2u) << c.what;
    EXPECT_EQ(recording->applied[0].Interface, "eth-new") << c.what;
    EXPECT_EQ(recording->applied[1].Interface, "eth-running") << c.what;
    // The first case sets memc, so finding standard here shows that the loader is restored along
    // with the interface.
    EXPECT_EQ(recording->current.GeodataLoader, "standard") << c.what;
  }
  // A failure before borrowing leaves the settings untouched.
  recording->applied.clear();
  // The unknown mode is refused before the first Apply, so there is nothing to put back and the
  // log stays empty.
  EXPECT_FALSE(Parse("mode: sideways").ok());
  EXPECT_TRUE(recording->applied.empty());
  SetGeneralSettings(nullptr);

  // The built-in settings write the dialer's switches and put them back.
  dialer::SetTcpConcurrent(false);
  dialer::SetDefaultRoutingMark(0);
  EXPECT_FALSE(Parse("tcp-concurrent: true\nrouting-mark: 7\nrules: ['DOMAIN,a.test,nope']").ok());
  EXPECT_FALSE(dialer::TcpConcurrent());
  EXPECT_EQ(dialer::DefaultRoutingMark(), 0);
}

TEST(PipelineTest, IPv6OffClearsTheIPv6Ranges) {
  const char* doc = "ipv6: %s\ndns: {fake-ip-range6: 'fdfe:dcba::/64'}\ntun: {inet6-address: ['fdfe:1::1/126']}\n";
  auto off = Parse(Sprintf(doc, "false"));
  ASSERT_TRUE(off.ok());
  // Both ranges are set in the profile, so empty values mean that they were cleared because of
  // ipv6: false.
  EXPECT_TRUE((*off)->DNS.FakeIPRange6.empty());
  EXPECT_TRUE((*off)->General.Tun.Inet6Address.empty());

  // Keeps the result independent of whether the host has IPv6. The variable belongs to the
  // process, so it is removed right after the parse and before any assertion can leave the test.
  setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  auto on = Parse(Sprintf(doc, "true"));
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ((*on)->DNS.FakeIPRange6, "fdfe:dcba::/64");
  EXPECT_EQ((*on)->General.Tun.Inet6Address, (std::vector<std::string>{"fdfe:1::1/126"}));
}

TEST(PipelineTest, UsersAndTunnels) {
  auto cfg = Parse(R"(
authentication: ["alice:secret", "nocolon", "bob:pa:ss", ":empty"]
proxies: [{name: hop, type: socks5, server: 127.0.0.1, port: 1080}]
tunnels:
  - " tcp/udp , 127.0.0.1:5353 , 192.0.2.1:53 "
  - "tcp,127.0.0.1:8022,192.0.2.2:22,hop"
  - {network: [udp], address: "[::1]:5000", target: "example.test:5000"}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto& users = (*cfg)->Users;
  // Four entries give three users: "nocolon" has no separator and is dropped without failing the
  // parse.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].Username, "alice");
  EXPECT_EQ(users[1].Username, "bob");
  // The split is at the first colon, so "bob:pa:ss" gives bob and "pa:ss", and a password may hold
  // colons.
  EXPECT_EQ(users[1].Password, "pa:ss");
  // An empty name before the colon is still accepted as a user.
  EXPECT_EQ(users[2].Username, "");
  EXPECT_EQ(users[2].Password, "empty");

  const auto& t = (*cfg)->Tunnels;
  ASSERT_EQ(t.size(), 3u);
  // The string form is network, address, target and an optional proxy, split at commas with the
  // spaces around each part trimmed. "tcp/udp" then becomes two networks of one tunnel.
  EXPECT_EQ(t[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(t[0].Address, "127.0.0.1:5353");
  EXPECT_EQ(t[0].Target, "192.0.2.1:53");
  // The optional fourth part names hop, which the profile defines under proxies.
  EXPECT_EQ(t[1].Proxy, "hop");
  // Comes from the mapping form, which may be mixed with strings in one list.
  EXPECT_EQ(t[2].Address, "[::1]:5000");
}

TEST(PipelineTest, ReadConfigFile) {
  std::string dir = testing::TempDir();
  std::string empty = dir + "/quorvex-empty.yaml";
  { FILE* f = std::fopen(empty.c_str(), "w"); std::fclose(f); }
  auto e = ReadConfigFile(empty);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "configuration file " + empty + " is empty");
  auto missing = ReadConfigFile(dir + "/quorvex-missing.yaml");
  ASSERT_FALSE(missing.ok());
  // Compared as an error condition and not as text, since the system's wording differs between
  // platforms.
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  std::remove(empty.c_str());
}

}  // namespace
}  // namespace vornik::config
