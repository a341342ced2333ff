// The vless outbound against v2ray over TCP, TLS and WebSocket, and against
// a server that answers with the wrong version.
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/transport/vmess/peers.h"

namespace vornik::outbound::test {
namespace {

// Errors come back as values, so a client that leaves early does not make the scripted server
// throw.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// stream becomes the value of streamSettings. The id is the same kUUID that VlessYaml gives the
// client, so the two sides agree.
std::string VlessInbound(const std::string& stream) {
  return R"("protocol": "vless", "settings": {"clients": [{"id": ")" + std::string(kUUID) +
         R"("}], "decryption": "none"}, "streamSettings": )" + stream;
}

// The comma is added only together with extra options; without them the outbound is plain TCP.
std::string VlessYaml(std::uint16_t port, const std::string& extra) {
  return "{name: l, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUUID +
         ", udp: true" + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(VlessV2ray, TcpAndUdpOverEveryCarrier) {
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
  std::uint16_t udp_echo = StartUdpEcho(loop, "127.0.0.1");
  const std::string pin = "fingerprint: " + TestCertificate().fingerprint;
  struct Case {
    std::string name;
    std::string stream;
    std::string options;
  };
  const Case cases[] = {
      {"tcp", StreamSettings("tcp", false), ""},
      {"tls", StreamSettings("tcp", true), "tls: true, servername: example.test, " + pin},
      {"ws over tls", StreamSettings("ws", true),
       "tls: true, skip-cert-verify: true, network: ws, ws-opts: {path: /ws}"},
  };
  // Every carrier gets its own v2ray and adapter, while the echo servers are shared by all cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v2ray = StartV2ray(VlessInbound(c.stream));
    REQUIRE_PROGRAM(v2ray);
    auto adapter = Adapter(VlessYaml(v2ray->port, c.options));
    EXPECT_EQ(TcpEcho(adapter, Dest("127.0.0.1", echo)), "");
    EXPECT_EQ(UdpEcho(adapter, Dest("127.0.0.1", udp_echo, NetWork::UDP)), "");
  }
}

TEST(VlessBadServer, WrongVersionOrEarlyClose) {
  PeerLoop loop;
  // Builds a Script that owns a copy of the reply, since it runs after this call has returned.
  auto answer = [](std::string reply) -> Script {
    return [reply](tcp::socket& s) -> asio::awaitable<void> {
      std::array<char, 20> request;
      // Waits for the request before answering. With an IPv4 destination a vless header takes 26
      // bytes (version 1, UUID 16, addon length 1, command 1, port 2, address type 1, address 4),
      // so 20 are sure to come.
      co_await asio::async_read(s, asio::buffer(request), kTok);
      co_await asio::async_write(s, asio::buffer(reply), kTok);
      s.shutdown(tcp::socket::shutdown_send);
      // Takes in what is left until the client closes. Closing with unread data could reset the
      // connection and lose the reply.
      co_await asio::async_read(s, asio::buffer(request), kTok);
    };
  };
  struct Case {
    std::string name;
    std::string reply;
    std::string failure;
  };
  // The explicit lengths keep the zero bytes: built from the bare literal, the first reply would
  // stop after one byte and the second would be empty.
  const Case cases[] = {
      {"version 1", std::string("\x01\x00hello", 7), "vless: unexpected response version"},
      {"half a header", std::string("\x00", 1), "vless: server closed the connection before responding"},
      {"nothing", "", "vless: server closed the connection before responding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = StartScripted(loop, answer(c.reply));
    EXPECT_EQ(DialFailure(Adapter(VlessYaml(port, "")), Dest("127.0.0.1", 9)), c.failure);
  }
}

// A flow loads (the rest of the profile runs) and refuses every dial.
TEST(VlessOptions, FlowLoadsButRefusesToDial) {
  // Adapter itself checks that the profile parses, which covers the loading half. The expected
  // text is the flow's refusal, not an error from connecting to port 1.
  EXPECT_EQ(DialFailure(Adapter(VlessYaml(1, "flow: xtls-rprx-vision")), Dest("127.0.0.1", 9)),
            "flow xtls-rprx-vision is not supported yet: not supported");
}

}  // namespace
}  // namespace vornik::outbound::test
