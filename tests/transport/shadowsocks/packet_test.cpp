// The datagram codec between a client and a server codec in one process:
// what a client must refuse from the network.
#include <gtest/gtest.h>

#include <vector>

#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::shadowsocks::test {
namespace {

struct Cipher {
  const char* name;
  const char* password;
};
constexpr Cipher kCiphers[] = {
    {"aes-256-gcm", "pw"},
    {"2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg=="},
    {"2022-blake3-chacha20-poly1305", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
};

std::vector<std::uint8_t> Seal(PacketCodec& codec, const Socksaddr& addr, std::string_view payload) {
  std::vector<std::uint8_t> out(payload.size() + codec.Overhead());
  auto n = codec.Encode(addr, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, out);
  EXPECT_TRUE(n.ok());
  out.resize(n ? *n : 0);
  return out;
}

// Decodes a copy (decoding works in place); the payload, or the failure text.
std::string Open(PacketCodec& codec, std::vector<std::uint8_t> dg) {
  auto p = codec.Decode(dg);
  if (!p) return p.error().Message();
  return std::string(p->payload.begin(), p->payload.end());
}

TEST(ShadowsocksPacket, ClientRefusesWhatIsNotItsAnswer) {
  const Socksaddr origin{{}, *IpAddr::Parse("192.0.2.7"), 53};
  const Socksaddr named{"example.com", {}, 443};
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.name);
    MethodPtr m = *Method::New(c.name, c.password);
    PacketCodec client(m, false), server(m, true), other_client(m, false);

    // The server learns the client's session from its request.
    auto request = Seal(client, named, "question");
    auto req = server.Decode(request);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    EXPECT_EQ(req->addr, named);
    EXPECT_EQ(std::string(req->payload.begin(), req->payload.end()), "question");

    auto answer = Seal(server, origin, "answer");
    EXPECT_EQ(Open(client, answer), "answer");

    auto tampered = answer;
    tampered[tampered.size() / 2] ^= 0x40;
    EXPECT_EQ(Open(client, tampered), make_error_code(Errc::bad_message).message());
    EXPECT_EQ(Open(client, std::vector<std::uint8_t>(answer.begin(), answer.begin() + 20)),
              make_error_code(Errc::short_packet).message());
    if (!m->Is2022()) continue;
    // 2022: an answer counts once, and only for the session that asked.
    EXPECT_EQ(Open(client, answer), make_error_code(Errc::packet_replayed).message());
    EXPECT_EQ(Open(other_client, Seal(server, origin, "not yours")), make_error_code(Errc::session_mismatch).message());
    // The refused ones cost the real session nothing.
    EXPECT_EQ(Open(client, Seal(server, origin, "again")), "again");
  }
}

TEST(ShadowsocksPacket, ReplayWindowAcceptsLateButNotTwice) {
  MethodPtr m = *Method::New("2022-blake3-aes-256-gcm", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  PacketCodec client(m, false), server(m, true);
  auto request = Seal(client, Socksaddr{{}, *IpAddr::Parse("::1"), 9}, "q");
  ASSERT_TRUE(server.Decode(request).ok());
  std::vector<std::vector<std::uint8_t>> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(Seal(server, Socksaddr{{}, *IpAddr::Parse("::1"), 9}, std::to_string(i)));
  // Out of order is fine; each only once.
  for (int i : {4, 0, 2, 1, 3}) EXPECT_EQ(Open(client, answers[i]), std::to_string(i));
  for (int i : {0, 4}) EXPECT_EQ(Open(client, answers[i]), make_error_code(Errc::packet_replayed).message());
}

}  // namespace
}  // namespace vornik::shadowsocks::test
