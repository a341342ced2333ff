// The codec against the wire: round trips, compressed names from real
// servers, and hostile messages that must fail cleanly.
#include <gtest/gtest.h>

#include "dns/msg.h"

namespace vornik::dns {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Header with the given counts.
std::string Header(int qd, int an, int ns = 0, int ar = 0) {
  return Bytes({0x12, 0x34, 0x81, 0x80, 0, qd, 0, an, 0, ns, 0, ar});
}

TEST(Msg, RoundTripsAndDecompressesRecordData) {
  // example.test. A? with a CNAME answer whose target is compressed into
  // the question, and an A record for the target.
  std::string wire = Header(1, 2) + Bytes({7}) + "example" + Bytes({4}) + "test" + Bytes({0, 0, 1, 0, 1}) +
                     Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3}) + "www" + Bytes({0xC0, 12}) +
                     Bytes({0xC0, 42, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 10, 0, 0, 7});
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_TRUE(m->response);
  ASSERT_EQ(m->question.size(), 1u);
  EXPECT_EQ(m->question[0].name, "example.test.");
  ASSERT_EQ(m->answer.size(), 2u);
  EXPECT_EQ(m->answer[1].name, "www.example.test.");
  EXPECT_EQ(m->answer[1].Ip().String(), "10.0.0.7");
  // The CNAME target no longer points into the original message.
  std::string packed;
  ASSERT_FALSE(Pack(*m, packed));
  auto again = Unpack(packed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer[0].rdata, Bytes({3}) + "www" + Bytes({7}) + "example" + Bytes({4}) + "test" + Bytes({0}));
  EXPECT_EQ(again->AnswerIPs().size(), 1u);
}

TEST(Msg, MalformedInputFailsCleanly) {
  const std::string q = Bytes({1}) + "a" + Bytes({0, 0, 1, 0, 1});
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"empty", ""},
      {"short header", Header(0, 0).substr(0, 11)},
      {"question cut", Header(1, 0) + q.substr(0, 4)},
      {"counts beyond the message", Header(0, 40000) + q},
      {"pointer to itself", Header(1, 0) + Bytes({0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", Header(1, 0) + Bytes({0xC0, 14, 1}) + "a" + Bytes({0, 0, 1, 0, 1})},
      {"two pointers looping", Header(2, 0) + Bytes({0xC0, 18, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1})},
      {"label over 63", Header(1, 0) + Bytes({64}) + std::string(64, 'a') + Bytes({0, 0, 1, 0, 1})},
      {"reserved label type", Header(1, 0) + Bytes({0x80, 0, 0, 1, 0, 1})},
      {"rdata past the end", Header(1, 1) + q + Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 1, 2})},
      {"cname rdata shorter than its name", Header(1, 1) + q + Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 1, 3}) + "www" + Bytes({0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Unpack(c.wire)) << c.what;

  // A name of 300 bytes built from pointers to short runs of labels.
  std::string long_name = Header(1, 0);
  for (int i = 0; i < 5; ++i) long_name += Bytes({60}) + std::string(60, 'x');
  long_name += Bytes({0, 0, 1, 0, 1});
  EXPECT_FALSE(Unpack(long_name));
}

TEST(Msg, PackRefusesBadNames) {
  Msg m = Msg::Query(std::string(64, 'a') + ".test", TypeA);
  std::string out;
  EXPECT_TRUE(Pack(m, out));
  m = Msg::Query("a..test", TypeA);
  out.clear();
  EXPECT_TRUE(Pack(m, out));
  m = Msg::Query("Example.TEST", TypeAAAA);
  out.clear();
  ASSERT_FALSE(Pack(m, out));
  EXPECT_EQ(Unpack(out)->question[0], (Question{"example.test.", TypeAAAA, ClassINET}));
}

// Any bytes: a result or a failure, never a crash (run under sanitizers).
TEST(Msg, RandomBytesNeverCrash) {
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::string base = Header(1, 1) + Bytes({1}) + "a" + Bytes({0, 0, 1, 0, 1}) +
                     Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 0xC0, 12});
  for (int i = 0; i < 200000; ++i) {
    std::string w = base;
    int flips = 1 + next() % 4;
    for (int k = 0; k < flips; ++k) w[next() % w.size()] = static_cast<char>(next());
    if (next() % 4 == 0) w.resize(next() % w.size());
    (void)Unpack(w);
  }
}

}  // namespace
}  // namespace vornik::dns

namespace vornik::dns {
namespace {

// Record data as the controller shows it; data a type's form cannot read
// falls back to the generic form instead of a wrong guess.
TEST(Msg, RecordDataInPresentationForm) {
  auto name = [](std::string_view text) {
    std::string wire;
    EXPECT_FALSE(PackName(text, wire));
    return wire;
  };
  using namespace std::string_literals;
  struct Case {
    std::uint16_t type;
    std::string rdata, text;
  } cases[] = {
      {TypeAAAA, "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s, "2001:db8::1"},
      {TypeSRV, "\x00\x0a\x00\x05\x01\xbb"s + name("sip.test."), "10 5 443 sip.test."},
      {TypeSOA, name("ns.test.") + name("admin.test.") + std::string("\0\0\0\1\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0\5", 20),
       "ns.test. admin.test. 1 2 3 4 5"},
      {TypeTXT, "\x02" "a\x01\x01" "b"s, R"("a\001" "b")"},
      {TypeMX, "\x00"s, "\\# 1 00"},
      {TypeA, "\x7f\x00"s, "\\# 2 7f00"},
      {99 /* SPF: no form of its own */, "", "\\# 0"},
  };
  for (const auto& c : cases) {
    RR rr;
    rr.type = c.type;
    rr.rdata = c.rdata;
    EXPECT_EQ(RDataText(rr), c.text) << TypeName(c.type);
  }
  EXPECT_EQ(TypeFromName("AAAA"), TypeAAAA);
  EXPECT_EQ(TypeFromName("aaaa"), 0);
  EXPECT_EQ(TypeFromName("TYPE28"), 0);
}

}  // namespace
}  // namespace vornik::dns
