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
#include "tunnel/tunnel.h"

namespace vornik::listener_test {
namespace {

TEST(RealTunnelTest, MixedPortInDirectMode) {
  if (test::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  tunnel::Tunnel& t = tunnel::Default();
  tunnel::Proxies proxies;
  proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
  proxies["GLOBAL"] = proxies["DIRECT"];
  t.UpdateProxies(proxies, {});
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);
  // The process's one tunnel outlives every listener.
  TunnelPtr shared(std::shared_ptr<Tunnel>(), &t);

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

}  // namespace
}  // namespace vornik::listener_test
