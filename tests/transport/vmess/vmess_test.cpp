// The vmess outbound against v2ray over TCP, TLS and WebSocket, and against
// scripted servers that misbehave.
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/transport/vmess/peers.h"

namespace vornik::outbound::test {
namespace {

// These tests run a vmess adapter against a v2ray process or a scripted server on loopback. The
// usual path is to build the inbound JSON and the matching adapter YAML with one shared user id,
// then push TCP and UDP echo traffic through both and expect an empty string back. The failure
// tests invert this: DialFailure has to return some text, and where the cause is fixed the exact
// wording is compared. v2ray must be started before its adapter is built, because the YAML needs
// its port.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The result is a run of JSON members without outer braces, since StartV2ray adds listen and port
// around it. stream has to be a complete JSON value, as StreamSettings returns.
std::string VmessInbound(const std::string& stream) {
  return R"("protocol": "vmess", "settings": {"clients": [{"id": ")" + std::string(kUUID) +
         R"(", "alterId": 0}]}, "streamSettings": )" + stream;
}

// extra is pasted inside the braces of the flow mapping, so it must be comma-separated "key:
// value" pairs. The cipher comes from there too.
std::string VmessYaml(std::uint16_t port, const std::string& extra) {
  return "{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUUID +
         ", alterId: 0, udp: true, " + extra + "}";
}

class VmessV2ray : public ::testing::Test {
 protected:
  // loop must stay the first member: the two port initializers below run in declaration order and
  // already use it.
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  std::uint16_t udp_echo = StartUdpEcho(loop, "127.0.0.1");
};

TEST_F(VmessV2ray, EveryCipherCarriesTcpAndUdp) {
  auto v2ray = StartV2ray(VmessInbound(StreamSettings("tcp", false)));
  // If v2ray could not be started, this skips the rest of the test and gives the reason instead of
  // failing.
  REQUIRE_PROGRAM(v2ray);
  for (std::string cipher : {"cipher: aes-128-gcm", "cipher: chacha20-poly1305", "cipher: none", "cipher: auto",
                             "cipher: aes-128-gcm, global-padding: true",
                             "cipher: chacha20-poly1305, global-padding: true"}) {
    SCOPED_TRACE(cipher);
    auto adapter = Adapter(VmessYaml(v2ray->port, cipher));
    EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo)), "");
    EXPECT_EQ(UdpEcho(adapter, Dest("127.0.0.1", udp_echo, NetWork::UDP)), "");
  }
  // "zero" has no chunks: TCP only.
  EXPECT_EQ(TcpEcho(Adapter(VmessYaml(v2ray->port, "cipher: zero")), Dest("127.0.0.1", echo)), "");
}

TEST_F(VmessV2ray, OverTlsAndWebSocket) {
  // The certificate is generated, so the "tls" case accepts it by fingerprint, while "ws over tls"
  // turns verification off.
  const std::string pin = "fingerprint: " + TestCertificate().fingerprint;
  struct Case {
    std::string name;
    std::string stream;  // v2ray's streamSettings
    std::string options;
  };
  const Case cases[] = {
      {"tls", StreamSettings("tcp", true), "cipher: auto, tls: true, servername: example.test, " + pin},
      {"ws", StreamSettings("ws", false), "cipher: auto, network: ws, ws-opts: {path: /ws}"},
      {"ws over tls", StreamSettings("ws", true),
       "cipher: aes-128-gcm, tls: true, skip-cert-verify: true, network: ws, "
       "ws-opts: {path: /ws, headers: {Host: example.test}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v2ray = StartV2ray(VmessInbound(c.stream));
    REQUIRE_PROGRAM(v2ray);
    auto adapter = Adapter(VmessYaml(v2ray->port, c.options));
    EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo)), "");
    EXPECT_EQ(UdpEcho(adapter, Dest("127.0.0.1", udp_echo, NetWork::UDP)), "");
  }
}

TEST_F(VmessV2ray, WrongUserEndsInAClearFailure) {
  auto v2ray = StartV2ray(VmessInbound(StreamSettings("tcp", false)));
  REQUIRE_PROGRAM(v2ray);
  // The id is well formed but is not the one v2ray was configured with, so parsing succeeds and
  // the failure has to appear while dialling or reading.
  auto adapter = Adapter("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(v2ray->port) +
                         ", uuid: 00000000-1111-2222-3333-444444444444, alterId: 0, cipher: auto}");
  std::string failure = DialFailure(adapter, Dest("127.0.0.1", echo));
  EXPECT_NE(failure, "");
}

// Servers that read the request and then answer wrongly.
TEST(VmessBadServer, FailsClearlyWithoutHanging) {
  PeerLoop loop;
  struct Case {
    std::string name;
    Script script;
    std::string failure;
  };
  // Completes once all 64 bytes are in or the read fails. With kTok an error is returned as a
  // value and dropped here, so a client that leaves early does not throw inside the script.
  auto read_request = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 64> request;
    co_await asio::async_read(s, asio::buffer(request), kTok);
  };
  const Case cases[] = {
      {"garbage",
       [=](tcp::socket& s) -> asio::awaitable<void> {
         co_await read_request(s);
         std::string junk(200, 'x');
         co_await asio::async_write(s, asio::buffer(junk), kTok);
         // Waits for 64 more bytes or an error before the script ends, so that the client gets to
         // judge the junk rather than an immediate close.
         co_await read_request(s);
       },
       "vmess: invalid response header"},
      {"closes before answering",
       [=](tcp::socket& s) -> asio::awaitable<void> {
         co_await read_request(s);
         s.close();
       },
       ""},  // reset or closed, depending on what the server left unread
      {"closes at once", [](tcp::socket& s) -> asio::awaitable<void> { s.close(); co_return; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = StartScripted(loop, c.script);
    auto adapter = Adapter(VmessYaml(port, "cipher: aes-128-gcm"));
    // Port 9 needs no listener, because none of the scripts forwards anything.
    std::string failure = DialFailure(adapter, Dest("127.0.0.1", 9));
    EXPECT_NE(failure, "");
    // An empty c.failure means that the wording may vary; the check above still demands some
    // failure.
    if (!c.failure.empty()) EXPECT_EQ(failure, c.failure);
  }
}

TEST(VmessOptions, RefusedOrDeferred) {
  auto bad = ParseYaml("{name: v, type: vmess, server: 127.0.0.1, port: 1, uuid: " + std::string(kUUID) +
                       ", alterId: 0, cipher: rc4}");
  // ASSERT rather than EXPECT, because the next line reads the error, which exists only if parsing
  // failed.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("unsupported cipher"), std::string::npos) << bad.error().Message();

  // A transport without wire code parses, and its dials say why they fail.
  auto kcp = Adapter(VmessYaml(1, "cipher: auto, network: kcp"));
  std::string failure = DialFailure(kcp, Dest("127.0.0.1", 9));
  EXPECT_EQ(failure, "network kcp is not supported yet: not supported");
}

}  // namespace
}  // namespace vornik::outbound::test
