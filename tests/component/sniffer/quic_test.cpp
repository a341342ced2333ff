// QUIC Initial packets built the way a client protects them (RFC 9001 §5),
// with the client Initial keys published in RFC 9001 Appendix A.1 for v1
// and keys derived here with OpenSSL's own HKDF for v2 and draft-29.
#include <gtest/gtest.h>

#include "component/sniffer/sniffer.h"
#include "tests/component/sniffer/quic_packets.h"

namespace vornik::sniffer {
namespace {

using namespace test::quic;

TEST(QuicSniffer, Rfc9001ClientKeysOpenAnInitialSplitOverTwoDatagrams) {
  // RFC 9001 A.1: the client Initial keys for this connection id, and A.2's
  // header protection sample and mask.
  const Bytes dcid = Hex("8394c8f03e515708");
  const Keys v1{Hex("1f369613dd76d5467730efcbe3b1a22d"), Hex("fa044b2f42a3fd3b46fb255c"),
                Hex("9f50449e04a0e810283a1e9933adedd2")};
  Bytes mask = Ecb(v1.hp, Hex("d1b1c98dd7689fb8ec11d242b123dc9b").data());
  EXPECT_EQ(Bytes(mask.begin(), mask.begin() + 5), Hex("437b9aec36"));
  // The same keys, derived independently, so v2 and draft-29 below rest on
  // a derivation checked against the published values.
  Keys derived = Derive("38762cf7f55934b34d179ae6a4c80cadccbb7f0a", dcid, "quic");
  EXPECT_EQ(derived.key, v1.key);
  EXPECT_EQ(derived.iv, v1.iv);
  EXPECT_EQ(derived.hp, v1.hp);

  struct Case {
    const char* name;
    std::uint32_t version;
    std::uint8_t initial_type;
    Keys keys;
  } cases[] = {
      {"v1", 0x00000001, 0, v1},
      {"v2", 0x6b3343cf, 1, Derive("0dede3def700a6db819381be6e269dcbf9bd2ed9", dcid, "quicv2")},
      {"draft-29", 0xff00001d, 0, Derive("afbfec289993d24c9e9786f19c6111e04390a899", dcid, "quic")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes hello = Hello("quic.example.test");
    std::size_t half = hello.size() / 2;
    // Second half first: reassembly must wait for the gap at offset 0.
    Bytes late = Initial(c.version, c.initial_type, dcid, c.keys, 1, half, Bytes(hello.begin() + half, hello.end()));
    Bytes early = Initial(c.version, c.initial_type, dcid, c.keys, 0, 0, Bytes(hello.begin(), hello.begin() + half));
    QuicSniffer s;
    EXPECT_EQ(s.Feed(late).kind, Sniffed::Kind::NeedMore);
    Sniffed r = s.Feed(early);
    ASSERT_EQ(r.kind, Sniffed::Kind::Domain) << r.AsError().Message();
    EXPECT_EQ(r.domain, "quic.example.test");
  }

  // A packet under keys for another connection id is skipped, not fatal;
  // anything that is not a long-header QUIC packet ends sniffing.
  QuicSniffer wrong;
  Keys other = Derive("38762cf7f55934b34d179ae6a4c80cadccbb7f0a", Hex("0011223344556677"), "quic");
  EXPECT_EQ(wrong.Feed(Initial(1, 0, dcid, other, 0, 0, Hello("x.test"))).kind, Sniffed::Kind::NeedMore);
  QuicSniffer dns;
  Sniffed r = dns.Feed(Hex("12340100000100000000000003777777"));
  ASSERT_EQ(r.kind, Sniffed::Kind::Failed);
  EXPECT_EQ(r.error.Message(), "not QUIC");
}

}  // namespace
}  // namespace vornik::sniffer
