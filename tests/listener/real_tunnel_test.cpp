// The mixed port in front of the kernel's own tunnel in direct mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "listener/listener.h"
#include "peers.h"
#include "tests/support/process.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace vornik::listener_test {
namespace {

// The process's one tunnel in direct mode; it outlives every listener.
TunnelPtr DirectModeTunnel() {
  tunnel::Tunnel& t = tunnel::Default();
  tunnel::Proxies proxies;
  proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
  proxies["GLOBAL"] = proxies["DIRECT"];
  t.UpdateProxies(proxies, {});
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);
  return TunnelPtr(std::shared_ptr<Tunnel>(), &t);
}

std::vector<statistic::TrackerInfo> HttpConnections() {
  std::vector<statistic::TrackerInfo> out;
  for (auto& c : statistic::Manager::Default().Snapshot().Connections)
    if (c.Metadata.Type == InboundType::HTTP) out.push_back(std::move(c));
  return out;
}

TEST(RealTunnelTest, MixedPortInDirectMode) {
  if (test::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  TunnelPtr shared = DirectModeTunnel();

  Origin origin;
  UdpEcho echo;
  std::uint16_t port = FreePort();
  ReCreateMixed(port, shared);
  std::string at = "127.0.0.1:" + std::to_string(port);
  std::string url = "http://localhost:" + std::to_string(origin.port()) + "/real";
  for (const auto& proxy_args : std::vector<std::vector<std::string>>{
           {"-x", "http://" + at}, {"-p", "-x", "http://" + at}, {"--socks5-hostname", at}, {"--socks4", at}}) {
    auto args = proxy_args;
    args.push_back(url);
    auto r = Curl(args);
    EXPECT_EQ(r.exit, 0) << proxy_args[proxy_args.size() - 1] << ": " << r.err;
    EXPECT_NE(r.out.find("GET /real HTTP/1.1"), std::string::npos) << r.out;
  }

  // A client that sends greeting, request and its first bytes at once: what
  // the handshake read past the request leads the relayed upload.
  int pipelined = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(pipelined, 0);
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request += char(origin.port() >> 8);
  request += char(origin.port() & 0xff);
  SendAll(pipelined, request + "GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(RecvExactly(pipelined, 2), std::string("\x05\x00", 2));
  EXPECT_EQ(RecvExactly(pipelined, 10).size(), 10u);
  EXPECT_NE(RecvAll(pipelined).find("GET /close HTTP/1.1"), std::string::npos);
  close(pipelined);

  // A UDP association through the tunnel's DIRECT.
  int fd = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  SendAll(fd, std::string("\x05\x01\x00", 3));
  ASSERT_EQ(RecvExactly(fd, 2), std::string("\x05\x00", 2));
  SendAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  ASSERT_EQ(RecvExactly(fd, 10).size(), 10u);
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  d += char(echo.port() >> 8);
  d += char(echo.port() & 0xff);
  d += "udp-real";
  sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[256];
  ssize_t n = recv(u, buf, sizeof buf, 0);
  close(u);
  close(fd);
  ASSERT_GT(n, 10);
  EXPECT_EQ(std::string(buf + 10, static_cast<std::size_t>(n - 10)), "udp-real");
  ReCreateMixed(0, shared);
}

// Forwarded requests talk to the tunnel's own outbound connection: it is
// tracked and counted like a relayed one, kept between keep-alive requests,
// and gone when the client is.
TEST(RealTunnelTest, ForwardedRequestsUseTrackedConnections) {
  TunnelPtr shared = DirectModeTunnel();
  Origin origin;
  std::uint16_t port = FreePort();
  ReCreateMixed(port, shared);
  ASSERT_TRUE(HttpConnections().empty());

  int fd = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::string target = "127.0.0.1:" + std::to_string(origin.port());
  std::string body(600000, 'b');  // long enough to move by splice both ways
  std::string post = "POST http://" + target + "/up HTTP/1.1\r\nHost: " + target +
                     "\r\nProxy-Connection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body;
  std::int64_t downloaded = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(fd, post));
    std::string res = ReadResponse(fd);
    ASSERT_NE(res.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << res;
    EXPECT_NE(res.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << res;
    EXPECT_NE(res.find("POST /up HTTP/1.1"), std::string::npos) << res;
    EXPECT_NE(res.find(body), std::string::npos);
    auto live = HttpConnections();
    ASSERT_EQ(live.size(), 1u);  // one upstream for all three
    EXPECT_EQ(live[0].Chain, Chain{"DIRECT"});
    EXPECT_EQ(live[0].Metadata.DstPort, origin.port());
    EXPECT_GE(live[0].UploadTotal, static_cast<std::int64_t>((i + 1) * body.size()));
    EXPECT_GT(live[0].DownloadTotal, downloaded);
    downloaded = live[0].DownloadTotal;
  }
  EXPECT_EQ(origin.connections(), 1);

  // A connection the tunnel turns away (here: suspended) is an upstream
  // failure: 502, and the client keeps its connection.
  tunnel::Default().SetStatus(tunnel::TunnelStatus::Suspend);
  std::string other = "GET http://127.0.0.1:" + std::to_string(FreePort()) +
                      "/ HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, other));
  EXPECT_EQ(ReadResponse(fd).substr(0, 24), "HTTP/1.1 502 Bad Gateway");
  tunnel::Default().SetStatus(tunnel::TunnelStatus::Running);
  ASSERT_TRUE(SendAll(fd, post));
  EXPECT_NE(ReadResponse(fd).find("POST /up HTTP/1.1"), std::string::npos);

  close(fd);
  for (int i = 0; i < 100 && !HttpConnections().empty(); ++i) usleep(50 * 1000);
  EXPECT_TRUE(HttpConnections().empty());
  ReCreateMixed(0, shared);
}

}  // namespace
}  // namespace vornik::listener_test
