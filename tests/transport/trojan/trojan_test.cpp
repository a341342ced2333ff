// The trojan outbound against trojan-gfw and against v2ray's Trojan inbound
// over TLS and WebSocket, and against servers that misbehave.
#include <gtest/gtest.h>

#include "tests/transport/vmess/peers.h"

namespace vornik::outbound::test {
namespace {

// extra goes inside the braces of a YAML flow map. An empty one leaves a trailing comma, which
// YAML allows there.
std::string TrojanYaml(std::uint16_t port, const std::string& extra) {
  return "{name: t, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
         ", password: secret, udp: true, sni: example.test, " + extra + "}";
}

// The echo servers are started from member initializers that use loop, so loop has to stay
// declared before them. The pin belongs to the same certificate the servers are configured with.
class TrojanServers : public ::testing::Test {
 protected:
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  std::uint16_t udp_echo = StartUdpEcho(loop, "127.0.0.1");
  std::string pin = "fingerprint: " + TestCertificate().fingerprint;
};

TEST_F(TrojanServers, TrojanGfw) {
  auto trojan = StartTrojanGfw("secret");
  REQUIRE_PROGRAM(trojan);
  auto adapter = Adapter(TrojanYaml(trojan->port, pin));
  EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo)), "");
  EXPECT_EQ(UdpEcho(adapter, Dest("127.0.0.1", udp_echo, NetWork::UDP)), "");
}

TEST_F(TrojanServers, V2rayOverTlsAndWebSocket) {
  // Ends right after the streamSettings key, so the JSON from StreamSettings can be appended as
  // its value.
  const std::string inbound = R"("protocol": "trojan", "settings": {"clients": [{"password": "secret"}]}, )"
                              R"("streamSettings": )";
  // The braced list needs one tuple type, hence the explicit std::string for the options. The
  // first case verifies the server by its pin, the second skips verification.
  for (const auto& [name, stream, options] :
       {std::tuple{"tls", StreamSettings("tcp", true), std::string(pin)},
        std::tuple{"ws", StreamSettings("ws", true),
                   std::string("skip-cert-verify: true, network: ws, ws-opts: {path: /ws}")}}) {
    SCOPED_TRACE(name);
    auto v2ray = StartV2ray(inbound + stream);
    REQUIRE_PROGRAM(v2ray);
    auto adapter = Adapter(TrojanYaml(v2ray->port, options));
    EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo)), "");
    EXPECT_EQ(UdpEcho(adapter, Dest("127.0.0.1", udp_echo, NetWork::UDP)), "");
  }
}

TEST_F(TrojanServers, FailuresAreClear) {
  auto trojan = StartTrojanGfw("secret");
  REQUIRE_PROGRAM(trojan);
  // Not TLS at all: the handshake fails and says so.
  std::uint16_t plain = StartScripted(loop, [](tcp::socket& s) -> asio::awaitable<void> {
    // Closing without reading or sending leaves the client's handshake with no answer.
    s.close();
    co_return;
  });
  // 64 hex digits have the form of a 32-byte fingerprint, so this one fails by not matching and
  // not by being malformed.
  std::string wrong_pin(64, 'a');
  struct Case {
    std::string name;
    std::string yaml;
    std::string part;  // of the failure
  };
  // The untrusted case gives neither a pin nor skip-cert-verify, so the test certificate has to be
  // refused during the handshake.
  const Case cases[] = {
      {"wrong pin", TrojanYaml(trojan->port, "fingerprint: " + wrong_pin), "certificate fingerprints do not match"},
      {"untrusted certificate", TrojanYaml(trojan->port, ""), "tls handshake"},
      {"no tls server", TrojanYaml(plain, "skip-cert-verify: true"), "tls handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure = DialFailure(Adapter(c.yaml), Dest("127.0.0.1", echo));
    EXPECT_NE(failure.find(c.part), std::string::npos) << failure;
  }
  // A wrong password goes to the fallback, which nobody serves: the
  // connection ends instead of echoing.
  std::string guess = TrojanYaml(trojan->port, pin);
  // Only the password contains "secret". The pin stays valid, so TLS succeeds and just the trojan
  // authentication fails.
  guess.replace(guess.find("secret"), 6, "guess");
  // Any failure text will do, as the wording depends on how the connection happens to end.
  EXPECT_NE(DialFailure(Adapter(guess), Dest("127.0.0.1", echo)), "");
}

}  // namespace
}  // namespace vornik::outbound::test
