// What the TUN computes from its settings before it touches the system.
#include <gtest/gtest.h>

#include "listener/tun/options.h"

namespace vornik::tun {
namespace {

// Sets just the switch and one IPv4 prefix, so the fdfe:dcba:9876:: addresses expected below come
// from defaults and not from the test.
config::TunSettings Defaults() {
  config::TunSettings s;
  s.Enable = true;
  s.Inet4Address = {"198.18.0.1/30"};
  return s;
}

TEST(TunOptions, HijackListFromEntriesAndTheDevicePrefixes) {
  auto o = BuildOptions(Defaults());
  ASSERT_TRUE(o) << o.error().Message();
  std::vector<std::string> entries;
  for (const auto& e : o->hijack.Entries()) entries.push_back(e.String());
  EXPECT_EQ(entries, (std::vector<std::string>{"0.0.0.0:53", "198.18.0.2:53", "[fdfe:dcba:9876::2]:53"}));
  EXPECT_EQ(o->dns_servers, (std::vector<std::string>{"198.18.0.2", "fdfe:dcba:9876::2"}));
  EXPECT_EQ(o->inet4.at(0).addr.String(), "198.18.0.1");  // the device's own address, not the network's

  struct Case {
    std::vector<std::string> hijack;
    std::string ip;
    std::uint16_t port;
    bool hijacked;
  } cases[] = {
      {{"0.0.0.0:53"}, "192.0.2.53", 53, true},
      {{"0.0.0.0:53"}, "192.0.2.53", 5353, false},
      {{"tcp://any:53"}, "192.0.2.53", 53, true},
      {{"10.0.0.1:5353"}, "10.0.0.1", 5353, true},
      {{"10.0.0.1:5353"}, "10.0.0.2", 5353, false},
      {{"10.0.0.1:5353"}, "192.0.2.53", 53, false},
      {{"10.0.0.1:5353"}, "198.18.0.2", 53, true},  // the device's DNS address always
      {{"[::]:53"}, "2001:db8::1", 53, true},
  };
  for (const auto& c : cases) {
    auto s = Defaults();
    s.DNSHijack = c.hijack;
    auto built = BuildOptions(s);
    ASSERT_TRUE(built) << built.error().Message();
    // The failure text reads hijack[0], so a case needs at least one entry, and its ip must parse
    // because the result is dereferenced unchecked.
    EXPECT_EQ(built->hijack.Match(*IpAddr::Parse(c.ip), c.port), c.hijacked) << c.hijack[0] << " " << c.ip;
  }
}

TEST(TunOptions, BadSettingsFailWithTheirTexts) {
  struct Case {
    std::function<void(config::TunSettings&)> change;
    std::string error;
  } cases[] = {
      {[](auto& s) { s.DNSMode = "fake"; }, "invalid dns-mode: fake"},
      {[](auto& s) { s.DNSHijack = {"nowhere"}; }, "parse dns-hijack url error: invalid address: nowhere"},
      {[](auto& s) { s.IncludeUIDRange = {"1000-x"}; }, "parse include_uid_range: invalid range: 1000-x"},
      {[](auto& s) { s.ExcludeUIDRange = {":"}; }, "parse exclude_uid_range: invalid range: :"},
      {[](auto& s) { s.ExcludeDstPortRange = {"70000"}; }, "parse exclude_dst_port_range: invalid range: 70000"},
      {[](auto& s) { s.IncludeMACAddress = {"00:11:22:33:44"}; },
       "parse include_mac_address: invalid MAC address 00:11:22:33:44"},
  };
  for (const auto& c : cases) {
    auto s = Defaults();
    c.change(s);
    auto o = BuildOptions(s);
    // Stops here if the settings were accepted, since a successful result has no error to read on
    // the next line.
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().Message(), c.error);
  }
  // A reversed range is accepted and put in order: "2000:1000" becomes 1000 to 2000. The single
  // UID 7 turns into a range as well and comes ahead of it.
  auto s = Defaults();
  s.ExcludeUIDRange = {"2000:1000"};
  s.ExcludeUID = {7};
  auto o = BuildOptions(s);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->exclude_uid.size(), 2u);
  EXPECT_EQ(o->exclude_uid[0].start, 7u);
  EXPECT_EQ(o->exclude_uid[1].start, 1000u);
  EXPECT_EQ(o->exclude_uid[1].end, 2000u);
}

TEST(TunOptions, NamesOrderAndAddressText) {
  for (const char* ok : {"Quorvex", "tun0", "a-b_c.d"}) EXPECT_TRUE(ValidDeviceName(ok)) << ok;
  // The second name has 18 characters, above the 15 that Linux allows for an interface.
  for (const char* bad : {"", "much-too-long-name", "a/b", "a b", ".."}) EXPECT_FALSE(ValidDeviceName(bad)) << bad;

  auto a = Defaults(), b = Defaults();
  a.RouteAddress = {"10.0.0.0/8", "192.168.0.0/16"};
  b.RouteAddress = {"192.168.0.0/16", "10.0.0.0/8"};
  EXPECT_TRUE(SameSettings(a, b));
  // Route order was ignored above, but a changed MTU makes the settings differ.
  b.MTU = 1500;
  EXPECT_FALSE(SameSettings(a, b));

  auto s = Defaults();
  s.Stack = TUNStack::System;
  auto o = BuildOptions(s);
  ASSERT_TRUE(o);
  // Set by hand so that the expected text does not depend on the name BuildOptions picks.
  o->name = "Quorvex";
  EXPECT_EQ(AddressText(s, *o),
            "Quorvex([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: true, auto redir: false, "
            "ip stack: System, dns mode: ");
}

}  // namespace
}  // namespace vornik::tun
