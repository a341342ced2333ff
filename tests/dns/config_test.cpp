// Server entries, policy keys and the section's checks, with the texts a
// profile author sees.
#include <gtest/gtest.h>

#include "config/config.h"
#include "dns/config.h"

namespace vornik::dns {
namespace {

// Turns configuration text into name servers, policies and a whole section, then compares the
// parsed fields or the error text with literals. The tests go from the smallest piece outwards:
// single entries through ParseNameServers, keys through ParsePolicies, and a complete RawDNS
// through ParseConfig. Rows of a table are parsed one at a time, which is why an index inside an
// expected message can be written down in advance.
TEST(NameServers, EveryScheme) {
  struct Case {
    std::string text;
    // A missing port is filled in by scheme: 53 for plain and tcp, 853 for tls and quic, 443 for
    // https, 80 for http. An http entry also gets the net "https", so only the prefix kept in its
    // address tells the two apart.
    std::string net, addr, proxy;
    // The text after '#' is split at '&': a part with '=' lands here, a bare part names the proxy
    // and the last bare one wins. So "eth1&disable-ipv6=true&a&b" gives the proxy "b" and one
    // parameter.
    std::map<std::string, std::string> params;
  } cases[] = {
      {"192.0.2.53", "", "192.0.2.53:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"dns.test:5353", "", "dns.test:5353", "", {}},
      {"tcp://192.0.2.1", "tcp", "192.0.2.1:53", "", {}},
      {"tls://192.0.2.1", "tls", "192.0.2.1:853", "", {}},
      {"https://user:pw@doh.test/dns-query?x=1#PROXY&ecs=1.2.3.0/24", "https", "https://user:pw@doh.test:443/dns-query",
       "PROXY", {{"ecs", "1.2.3.0/24"}}},
      {"http://doh.test/q", "https", "http://doh.test:80/q", "", {}},
      {"quic://192.0.2.1", "quic", "192.0.2.1:853", "", {}},
      {"dhcp://eth0", "dhcp", "eth0", "", {}},
      {"dhcp://system", "system", "", "", {}},
      {"system", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"ts://node", "tailscale", "node", "", {}},
      {"udp://192.0.2.9#eth1&disable-ipv6=true&a&b", "", "192.0.2.9:53", "b", {{"disable-ipv6", "true"}}},
  };
  for (const auto& c : cases) {
    auto list = ParseNameServers({c.text}, false, false);
    ASSERT_TRUE(list) << c.text << ": " << list.error().Message();
    ASSERT_EQ(list->size(), 1u);
    const auto& ns = (*list)[0];
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
  }
  struct Bad {
    std::string text, message;
  } bad[] = {
      {"ftp://x", "DNS NameServer[0] unsupport scheme: ftp"},
      {"rcode://maybe", "unsupported RCode type: maybe"},
      {"tailscale://", "missing Tailscale proxy name"},
      {"et://", "missing EasyTier proxy name"},
  };
  for (const auto& b : bad) {
    auto r = ParseNameServers({b.text}, false, false);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.message);
  }
  // respect-rules names "RULES" unless a proxy is given; duplicates go.
  auto rr = ParseNameServers({"1.1.1.1", "1.1.1.1", "1.0.0.1#P"}, true, false);
  ASSERT_TRUE(rr);
  // Three entries less one duplicate leave two, in the order they were written, which the indexes
  // below depend on.
  ASSERT_EQ(rr->size(), 2u);
  EXPECT_EQ((*rr)[0].ProxyName, "RULES");
  EXPECT_EQ((*rr)[1].ProxyName, "P");
}

TEST(Policies, KeysSplitAndValidate) {
  // One key may list several names and becomes one policy for each, in order. The "rule-set:"
  // prefix is written once but carries over to "y".
  auto p = ParsePolicies({{"+.a.test,b.test", {"1.1.1.1"}}, {"rule-set:x,y", {"tls://1.1.1.1"}}}, "dns.nameserver-policy",
                         {"x", "y"}, false, false);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->size(), 4u);
  EXPECT_EQ((*p)[0].Domain, "+.a.test");
  EXPECT_EQ((*p)[1].Domain, "b.test");
  EXPECT_EQ((*p)[2].Domain, "rule-set:x");
  EXPECT_EQ((*p)[3].Domain, "rule-set:y");
  EXPECT_TRUE((*p)[3].Matcher);
  auto bad = ParsePolicies({{"ok.test", {"1.1.1.1"}}, {"a+.test", {"1.1.1.1"}}}, "dns.nameserver-policy", {}, false,
                           false);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can only match at the start, so 0 means the message has
  // this prefix. The index counts keys from zero: "ok.test" is 0, the bad key is 1.
  EXPECT_EQ(bad.error().Message().rfind("dns.nameserver-policy[1]: ", 0), 0u) << bad.error().Message();
}

TEST(Section, ChecksInOrder) {
  // Parses a small valid section after one edit and returns the error text, or an empty string on
  // success. The edit runs last, so it can also undo what was set here.
  auto with = [](auto edit) {
    config::RawDNS raw;
    raw.Enable = true;
    raw.NameServer = {"192.0.2.1"};
    raw.FallbackFilter.GeoIP = false;
    edit(raw);
    auto r = ParseConfig(raw, true, {});
    return r ? std::string() : r.error().Message();
  };
  EXPECT_EQ(with([](config::RawDNS& r) { r.NameServer.clear(); }),
            "if DNS configuration is turned on, NameServer cannot be empty");
  EXPECT_EQ(with([](config::RawDNS& r) { r.RespectRules = true; }),
            "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  EXPECT_EQ(with([](config::RawDNS& r) { r.ProxyServerNameserverPolicy.emplace_back("a.test", YAML::Node("1.1.1.1")); }),
            "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  EXPECT_EQ(with([](config::RawDNS& r) { r.DefaultNameserver.clear(); }),
            "default nameserver should have at least one nameserver");
  EXPECT_EQ(with([](config::RawDNS& r) { r.DefaultNameserver = {"dns.test"}; }),
            "default nameserver should be pure IP");
  // "system" passes the address check although it is no address, and a scheme or port around an
  // address does no harm.
  EXPECT_EQ(with([](config::RawDNS& r) { r.DefaultNameserver = {"system", "tls://192.0.2.1:853", "192.0.2.2:53"}; }),
            "");
  EXPECT_EQ(with([](config::RawDNS& r) {
              r.Fallback = {"192.0.2.9"};
              r.FallbackFilter.IPCIDR = {"bad"};
            }).rfind("DNS FallbackIP[0] format error: ", 0),
            0u);
  EXPECT_EQ(with([](config::RawDNS& r) {
              r.Fallback = {"192.0.2.9"};
              r.FallbackFilter.Domain = std::vector<std::string>{"ok.test", "+bad"};
            }).rfind("DNS FallbackDomain[1] format error: ", 0),
            0u);
  // The AAAA switch needs both "ipv6" keys.
  config::RawDNS raw;
  // The section is parsed twice unchanged, so the results differ only through the second argument,
  // the switch outside the section.
  raw.IPv6 = true;
  EXPECT_FALSE((*ParseConfig(raw, false, {}))->IPv6);
  EXPECT_TRUE((*ParseConfig(raw, true, {}))->IPv6);
}

}  // namespace
}  // namespace vornik::dns
