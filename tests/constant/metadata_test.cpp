/*
 * Checks how a connection's Metadata is turned into text, filled from an address, stripped of its
 * host, swapped and written as JSON. Most tests build a fresh object, set just the fields that
 * matter and compare exact strings, so unset fields and their printed defaults are covered too. A
 * recurring point is precedence: which of host, sniffed host and IP speaks for the destination.
 * The Pure test also compares object addresses, because that call may return the object itself or
 * the caller's scratch copy.
 */
#include "constant/metadata.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace vornik {
namespace {

// Dereferences the parse result unchecked, so pass valid literals only.
IpAddr Ip(const char* s) { return *IpAddr::Parse(s); }

TEST(Metadata, AddressTexts) {
  Metadata m;
  m.DstPort = 443;
  // The object is filled step by step and each step outranks the last: no address prints <nil>, an
  // IPv6 address is bracketed, and a host then replaces the address in the text and in AddrType.
  EXPECT_EQ(m.RemoteAddress(), "<nil>:443");
  m.DstIP = Ip("2001:db8::1");
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(m.AddrType(), AddrType::IPv6);
  m.Host = "example.com";
  EXPECT_EQ(m.RemoteAddress(), "example.com:443");
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);
  m.SniffHost = "sniffed.example";
  // The sniffed name is used for rule matching only; String still shows the original host.
  EXPECT_EQ(m.RuleHost(), "sniffed.example");
  EXPECT_EQ(m.String(), "example.com");
}

TEST(Metadata, SourceDetail) {
  struct Case {
    std::string process;
    std::uint32_t uid;
    InboundType type;
    std::string want;
  };
  // A uid of 0 counts as not set and is left out, so an empty process with uid 0 prints the bare
  // address. INNER ignores address, process and uid altogether.
  const Case cases[] = {
      {"chrome.exe", 0, InboundType::HTTP, "10.0.0.2:5000(chrome.exe)"},
      {"", 1000, InboundType::HTTP, "10.0.0.2:5000(uid=1000)"},
      {"curl", 1000, InboundType::SOCKS5, "10.0.0.2:5000(curl, uid=1000)"},
      {"", 0, InboundType::HTTP, "10.0.0.2:5000"},
      {"curl", 1000, InboundType::INNER, "vornik"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.SrcIP = Ip("10.0.0.2");
    m.SrcPort = 5000;
    m.Process = c.process;
    m.Uid = c.uid;
    m.Type = c.type;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    std::string input;
    bool ok;
    std::string host, ip;
    std::uint16_t port;
  };
  // A port that is a service name or exceeds 65535 is no error: the host is kept and the port
  // becomes 0. A missing port is an error. An IPv4-mapped address is stored as plain IPv4.
  const Case cases[] = {
      {"[::ffff:1.2.3.4]:80", true, "", "1.2.3.4", 80},
      {"example.com:http", true, "example.com", "", 0},
      {"example.com:70000", true, "example.com", "", 0},
      {"[2001:db8::1]:53", true, "", "2001:db8::1", 53},
      {"example.com", false, "", "", 0},
  };
  for (const auto& c : cases) {
    Metadata m;
    Error err = m.SetRemoteAddress(c.input);
    EXPECT_EQ(!err, c.ok) << c.input;
    if (!c.ok) continue;
    EXPECT_EQ(m.Host, c.host) << c.input;
    EXPECT_EQ(m.DstIP.String(), c.ip) << c.input;
    EXPECT_EQ(m.DstPort, c.port) << c.input;
  }
}

TEST(Metadata, PureDropsHostOnlyForKnownMappedAddresses) {
  Metadata m;
  m.Host = "example.com";
  m.DstIP = Ip("1.2.3.4");
  Metadata scratch;
  m.DNSMode = DNSMode::FakeIP;
  // With nothing to drop, Pure returns the object itself and makes no copy.
  EXPECT_EQ(&m.Pure(scratch), &m);
  m.DNSMode = DNSMode::Mapping;
  const Metadata& pure = m.Pure(scratch);
  // Under Mapping with a known address the host is dropped in scratch, so m keeps its own. The
  // result refers to scratch here, which must outlive it.
  EXPECT_NE(&pure, &m);
  EXPECT_EQ(pure.Host, "");
  EXPECT_EQ(m.Host, "example.com");
  // Without an address the host is all that identifies the destination, so it has to stay.
  m.DstIP = IpAddr();
  EXPECT_EQ(&m.Pure(scratch), &m);
}

TEST(Metadata, SwapAndUnmap) {
  Metadata m;
  m.SrcIP = Ip("::ffff:10.0.0.1");
  m.SrcPort = 1;
  m.DstIP = Ip("8.8.8.8");
  m.DstPort = 53;
  m.SrcIPASN = "src";
  m.DstGeoIP = std::vector<std::string>{"US"};
  EXPECT_EQ(m.SourceAddrPort().String(), "10.0.0.1:1");
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP.String(), "8.8.8.8");
  EXPECT_EQ(m.DstPort, 1);
  // ASN and GeoIP data describe an address, so they must move with it. Left behind, they would
  // describe the wrong side.
  EXPECT_EQ(m.DstIPASN, "src");
  EXPECT_TRUE(m.SrcGeoIP.has_value());
  EXPECT_FALSE(m.DstGeoIP.has_value());
}

TEST(Metadata, JsonForm) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = InboundType::SOCKS5;
  m.SrcIP = Ip("127.0.0.1");
  m.SrcPort = 5000;
  m.DstPort = 443;
  m.Host = "a<b";
  m.Uid = 1000;
  m.DSCP = 46;
  m.DstGeoIP = std::vector<std::string>{"CN"};
  EXPECT_EQ(m.Json(),
            R"({"network":"udp","type":"Socks5","sourceIP":"127.0.0.1","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":["CN"],"sourceIPASN":"","destinationIPASN":"","sourcePort":"5000",)"
            R"("destinationPort":"443","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("rematchName":"","host":"a\u003cb","dnsMode":"normal","uid":1000,"process":"","processPath":"",)"
            R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":46,"sniffHost":""})");
}

}  // namespace
}  // namespace vornik
