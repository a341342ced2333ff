// The mixed, HTTP and SOCKS ports end to end: curl and hand-written clients
// through the listeners to local origins, over a tunnel that dials directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/runtime.h"
#include "component/ca/ca.h"
#include "listener/listener.h"
#include "peers.h"
#include "tests/support/process.h"

namespace vornik::listener_test {
namespace {

// Base64 for a Basic credential: three input bytes become four characters, and a short tail is
// padded with "=". "alice:s3cret" is 12 bytes and gives 16 characters without padding; "alice" is
// 5 bytes and gives 8, ending in one "=".
std::string Basic(const std::string& user_pass) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because size() is unsigned and a string
  // under two bytes would wrap to a huge bound.
  for (; i + 2 < user_pass.size(); i += 3) {
    // The unsigned char casts matter where char is signed: a byte of 0x80 or more would
    // sign-extend, and v >> 18 would then index past the 64-entry table. With them v stays within
    // 24 bits, so the first index needs no mask.
    unsigned v = (unsigned char)user_pass[i] << 16 | (unsigned char)user_pass[i + 1] << 8 | (unsigned char)user_pass[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One byte left over: its 8 bits spread over two characters, and two "=" complete the group of
  // four.
  if (user_pass.size() - i == 1) {
    unsigned v = (unsigned char)user_pass[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (user_pass.size() - i == 2) {
    unsigned v = (unsigned char)user_pass[i] << 16 | (unsigned char)user_pass[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// The three listeners, the tunnel and the origin live for the whole suite and are shared by the
// tests through static members. Each test starts with an empty tunnel record, while origin_ keeps
// counting connections across tests, so a test compares counts before and after.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTEST_SKIP returns from this function, so tunnel_ stays null. SetUp uses that null as the
    // sign that nothing was set up and skips each test in turn.
    if (test::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    tunnel_ = std::make_shared<DirectTunnel>();
    origin_ = new Origin();
    mixed_ = FreePort();
    ReCreateMixed(mixed_, tunnel_);
    http_ = FreePort();
    ReCreateHTTP(http_, tunnel_);
    socks_ = FreePort();
    ReCreateSocks(socks_, tunnel_);
  }
  static void TearDownTestSuite() {
    ReCreateMixed(0, nullptr);
    ReCreateHTTP(0, nullptr);
    ReCreateSocks(0, nullptr);
    delete origin_;
    origin_ = nullptr;
    tunnel_.reset();
  }
  void SetUp() override {
    if (!tunnel_) GTEST_SKIP() << "curl is not installed";
    tunnel_->Clear();
  }
  // The authenticator and the skip prefixes are set outside the fixture's own state, so they are
  // put back here. Without this, users set by one test would still be demanded from clients in the
  // next.
  void TearDown() override {
    DefaultAuthStore()->SetAuthenticator(nullptr);
    SetSkipAuthPrefixes({});
  }
  static std::string OriginUrl(const std::string& host = "127.0.0.1", const std::string& path = "/path?x=1") {
    return "http://" + host + ":" + std::to_string(origin_->port()) + path;
  }
  static std::string At(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  static inline std::shared_ptr<DirectTunnel> tunnel_;
  static inline Origin* origin_ = nullptr;
  static inline std::uint16_t mixed_ = 0, http_ = 0, socks_ = 0;
};

// Sends the same request through each way curl can reach a port, then checks what the tunnel was
// told. The type follows the protocol the client spoke, while the inbound name follows the port it
// arrived on, so SOCKS5 on the mixed port still reports DEFAULT-MIXED.
TEST_F(ProxyTest, CurlThroughEveryPortKind) {
  struct Case {
    const char* name;
    std::uint16_t* port;
    std::vector<std::string> proxy_args;
    const char* host;
    InboundType type;
    const char* in_name;
  };
  // With -p curl opens a CONNECT tunnel even for a plain http URL, hence type HTTPS in those rows.
  // With --socks4 and --socks5 curl sends an address; the socks4a and hostname variants send the
  // name, so "localhost" must arrive unresolved in Host.
  const Case cases[] = {
      {"mixed http", &mixed_, {"-x", "http://%s"}, "127.0.0.1", InboundType::HTTP, "DEFAULT-MIXED"},
      {"mixed connect", &mixed_, {"-p", "-x", "http://%s"}, "127.0.0.1", InboundType::HTTPS, "DEFAULT-MIXED"},
      {"mixed socks4", &mixed_, {"--socks4", "%s"}, "127.0.0.1", InboundType::SOCKS4, "DEFAULT-MIXED"},
      {"mixed socks4a", &mixed_, {"--socks4a", "%s"}, "localhost", InboundType::SOCKS4, "DEFAULT-MIXED"},
      {"mixed socks5", &mixed_, {"--socks5", "%s"}, "127.0.0.1", InboundType::SOCKS5, "DEFAULT-MIXED"},
      {"mixed socks5h", &mixed_, {"--socks5-hostname", "%s"}, "localhost", InboundType::SOCKS5, "DEFAULT-MIXED"},
      {"http port", &http_, {"-x", "http://%s"}, "127.0.0.1", InboundType::HTTP, "DEFAULT-HTTP"},
      {"http port connect", &http_, {"-p", "-x", "http://%s"}, "localhost", InboundType::HTTPS, "DEFAULT-HTTP"},
      {"socks port 5", &socks_, {"--socks5-hostname", "%s"}, "localhost", InboundType::SOCKS5, "DEFAULT-SOCKS"},
      {"socks port 4", &socks_, {"--socks4", "%s"}, "127.0.0.1", InboundType::SOCKS4, "DEFAULT-SOCKS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->Clear();
    std::vector<std::string> args;
    for (auto a : c.proxy_args) {
      if (auto at = a.find("%s"); at != std::string::npos) a.replace(at, 2, At(*c.port));
      args.push_back(a);
    }
    args.push_back(OriginUrl(c.host));
    auto r = Curl(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    // The origin echoes the request line it received. A path here, not an absolute URL, shows that
    // the listener rewrote the proxy form before sending it on.
    EXPECT_NE(r.out.find("GET /path?x=1 HTTP/1.1\r\n"), std::string::npos) << r.out;
    auto m = tunnel_->WaitFor(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->NetWork, NetWork::TCP);
    EXPECT_EQ(m->InName, c.in_name);
    EXPECT_EQ(m->DstPort, origin_->port());
    if (std::string(c.host) == "localhost") {
      EXPECT_EQ(m->Host, "localhost");
    } else {
      EXPECT_EQ(m->DstIP.String(), "127.0.0.1");
    }
    EXPECT_EQ(m->SrcIP.String(), "127.0.0.1");
    EXPECT_NE(m->SrcPort, 0);
    EXPECT_EQ(m->InPort, *c.port);
  }
}

// The Connection header names X-Secret, which makes that header hop-by-hop as well, so both the
// name and the header must be gone at the origin. X-Kept is not named and has to survive. The
// origin's body lists the headers it got, so curl's output is the evidence.
TEST_F(ProxyTest, ForwardedRequestsLoseHopByHopHeaders) {
  auto r = Curl({"-x", "http://" + At(http_), "-H", "Connection: X-Secret", "-H", "X-Secret: 1", "-H",
                 "Proxy-Connection: keep-alive", "-H", "X-Kept: 2", OriginUrl()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find("X-Secret"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Proxy-Connection"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Kept: 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Host: 127.0.0.1:" + std::to_string(origin_->port())), std::string::npos) << r.out;
}

TEST_F(ProxyTest, RequestBodiesAndHeadThroughTheHttpPort) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* expect;
  };
  // Most rows look in the origin's body, which repeats the request. A HEAD answer has no body, so
  // that row looks for a response header, which -I prints. "chunky" is spelled unlike "chunked" so
  // that the Transfer-Encoding header cannot satisfy the check by itself.
  const Case cases[] = {
      {"post", {"-d", "hello-body"}, "POST /path?x=1 HTTP/1.1"},
      {"chunked upload", {"-H", "Transfer-Encoding: chunked", "-d", "chunky"}, "chunky"},
      {"head", {"-I"}, "X-Origin: yes"},
      // curl would wait far past its time limit for a "100 Continue".
      {"expect continue", {"--expect100-timeout", "60", "-H", "Expect: 100-continue", "-d", "after-100"}, "after-100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-x", "http://" + At(http_)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(OriginUrl());
    auto r = Curl(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
  }
}

TEST_F(ProxyTest, NamedListenerOverTls) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair) << pair.error().Message();
  std::uint16_t port = FreePort();
  YAML::Node options;
  options["name"] = "tls-in";
  options["type"] = "http";
  options["listen"] = "127.0.0.1";
  options["port"] = port;
  options["certificate"] = pair->certificate;
  options["private-key"] = pair->private_key;
  auto l = ParseListener(options);
  ASSERT_TRUE(l) << l.error().Message();
  // Listen returns something that tests true on an error, so ASSERT_FALSE here means the port is
  // open.
  ASSERT_FALSE((*l)->Listen(tunnel_));
  // The certificate was made a moment ago and curl has no reason to trust it, so --proxy-insecure
  // turns off the check of the proxy's certificate.
  auto r = Curl({"--proxy-insecure", "-x", "https://" + At(port), OriginUrl()});
  (*l)->Close();
  // Checked before the exit code, because a curl built without HTTPS proxy support also exits with
  // an error and would otherwise count as a failure.
  if (r.err.find("not support") != std::string::npos) GTEST_SKIP() << "curl without HTTPS proxies";
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("GET /path?x=1 HTTP/1.1"), std::string::npos);
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InName, "tls-in");
}

TEST_F(ProxyTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = ConnectTcp("127.0.0.1", mixed_);
  ASSERT_GE(fd, 0);
  // The origin is shared by the suite, so its count may already be above zero; the difference is
  // what this test measures.
  int before = origin_->connections();
  // Proxy-Connection: keep-alive is what asks for a persistent connection here. The last request
  // below is also HTTP/1.1 but leaves the header out, and its answer is marked close.
  std::string req = "GET " + OriginUrl("127.0.0.1", "/a") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(origin_->port()) + "\r\nProxy-Connection: keep-alive\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(fd, req));
    // ReadResponse stops after the Content-Length body, which leaves the socket open and
    // positioned at the start of the next answer.
    std::string res = ReadResponse(fd);
    EXPECT_NE(res.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << res;
    EXPECT_NE(res.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << res;
    EXPECT_NE(res.find("GET /a HTTP/1.1"), std::string::npos) << res;
  }
  // The upstream connection was kept for the next request too.
  EXPECT_EQ(origin_->connections() - before, 1);
  // Without keep-alive the answer is marked close and the connection ends.
  std::string last = "GET " + OriginUrl("127.0.0.1", "/b") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, last));
  std::string res = ReadResponse(fd);
  EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
  EXPECT_EQ(RecvAll(fd), "");
  close(fd);
}

TEST_F(ProxyTest, CloseDelimitedAnswersAreRechunkedForKeepAlive) {
  int fd = ConnectTcp("127.0.0.1", http_);
  ASSERT_GE(fd, 0);
  std::string req = "GET " + OriginUrl("127.0.0.1", "/close") + " HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, req));
  // RecvAll rather than ReadResponse: the "/close" answer carries no length, so its body ends
  // where the connection ends. The client asked for keep-alive, yet the reply must say close for
  // the same reason.
  std::string res = RecvAll(fd);
  // The origin closes after an unframed body: the proxy must not promise more.
  EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
  EXPECT_NE(res.find("GET /close HTTP/1.1"), std::string::npos) << res;
  close(fd);
}

// A request with a bare path names no upstream in its target, and the HTTP port answers it itself
// with 400. A WebSocket upgrade in the same form is carried, as WebSocketUpgradeThroughTheHttpPort
// shows.
TEST_F(ProxyTest, RequestsWithoutProxyFormGet400) {
  int fd = ConnectTcp("127.0.0.1", http_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd).substr(0, 24), "HTTP/1.1 400 Bad Request");
  close(fd);
}

// Absolute https:// targets go to the origin over TLS, checked against the
// trust store; a scheme without a client is an upstream failure.
TEST_F(ProxyTest, AbsoluteTargetsBySchemeAndTrust) {
  Origin secure(true);
  std::string at = "127.0.0.1:" + std::to_string(secure.port());
  struct Case {
    const char* name;
    std::string target;
    bool trusted;
    const char* status;
    std::uint16_t dst_port;  // what the tunnel is asked for
  };
  // A port in the target is used as it stands, and a target without one shows up as 443. A
  // dst_port of 0 marks the row where the tunnel must not be asked at all, since the request fails
  // on its scheme before any dial.
  const Case cases[] = {
      {"https, trusted", "https://" + at + "/secure", true, "HTTP/1.1 200", secure.port()},
      {"https, untrusted", "https://" + at + "/secure", false, "HTTP/1.1 502", secure.port()},
      {"https, default port", "https://127.0.0.1/secure", true, "HTTP/1.1 502", 443},
      {"no client for the scheme", "ftp://" + at + "/secure", true, "HTTP/1.1 502", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->Clear();
    if (c.trusted) ASSERT_FALSE(ca::AddCertificate(LoopbackCertificate().certificate));
    int fd = ConnectTcp("127.0.0.1", http_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET " + c.target + " HTTP/1.1\r\nHost: " + at + "\r\n\r\n"));
    std::string res = ReadResponse(fd);
    close(fd);
    // Trust is taken back within the loop, so the untrusted row does not inherit the certificate
    // added for the row before it.
    ca::ResetCertificate();
    // Twelve characters cover the version and the three-digit code, as in "HTTP/1.1 502", and
    // leave the reason phrase out of the comparison.
    EXPECT_EQ(res.substr(0, 12), c.status) << res;
    if (std::string(c.status) == "HTTP/1.1 200") EXPECT_NE(res.find("GET /secure HTTP/1.1"), std::string::npos) << res;
    if (c.dst_port != 0) {
      auto m = tunnel_->WaitFor(1);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Type, InboundType::HTTP);
      EXPECT_EQ(m->DstPort, c.dst_port);
    } else {
      EXPECT_TRUE(tunnel_->Seen().empty());
    }
  }
}

// A client that reached the listener over TLS gets its upgrade carried to
// the origin over TLS as well.
TEST_F(ProxyTest, UpgradeOverATlsListenerIsTlsToTheOrigin) {
  Origin secure(true);
  ASSERT_FALSE(ca::AddCertificate(LoopbackCertificate().certificate));
  std::uint16_t port = FreePort();
  YAML::Node options;
  options["name"] = "tls-upgrade";
  options["type"] = "http";
  options["listen"] = "127.0.0.1";
  options["port"] = port;
  options["certificate"] = LoopbackCertificate().certificate;
  options["private-key"] = LoopbackCertificate().private_key;
  auto l = ParseListener(options);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_FALSE((*l)->Listen(tunnel_));
  int fd = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  {
    // The inner scope destroys the client before close(fd), so its destructor still finds the
    // descriptor open.
    TlsClient client(fd);
    ASSERT_TRUE(client.ok());
    std::string at = "127.0.0.1:" + std::to_string(secure.port());
    ASSERT_TRUE(client.Send("GET http://" + at + "/chat HTTP/1.1\r\nHost: " + at +
                            "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    std::string res = client.ReadResponse();
    EXPECT_EQ(res.substr(0, 12), "HTTP/1.1 101") << res;
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.RecvExactly(4), "ping");
  }
  close(fd);
  (*l)->Close();
  ca::ResetCertificate();
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DstPort, secure.port());
}

TEST_F(ProxyTest, ConnectRepliesEstablishedAndKeepsPipelinedBytes) {
  int fd = ConnectTcp("127.0.0.1", mixed_);
  ASSERT_GE(fd, 0);
  std::string target = At(origin_->port());
  // The request through the tunnel is sent right behind the CONNECT.
  ASSERT_TRUE(SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                              "\r\n\r\nGET /inner HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Reads exactly the 39 bytes of the CONNECT reply, no more, so that the answer to the inner
  // request is left whole for ReadResponse.
  EXPECT_EQ(RecvExactly(fd, established.size()), established);
  std::string res = ReadResponse(fd);
  EXPECT_NE(res.find("GET /inner HTTP/1.1"), std::string::npos) << res;
  close(fd);
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, InboundType::HTTPS);
}

// Missing credentials get 407, which invites the client to log in, while credentials that were
// given but are wrong get 403. With the body sent to /dev/null and -w printing the code, curl's
// whole output is the status.
TEST_F(ProxyTest, BasicAuthentication) {
  DefaultAuthStore()->SetAuthenticator(NewAuthenticator({{"alice", "s3cret"}}));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* code;
  };
  const Case cases[] = {
      {"no credentials", {}, "407"},
      {"wrong password", {"--proxy-user", "alice:wrong"}, "403"},
      {"unknown user", {"--proxy-user", "bob:s3cret"}, "403"},
      {"right", {"--proxy-user", "alice:s3cret"}, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + At(mixed_)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(OriginUrl());
    auto r = Curl(args);
    EXPECT_EQ(r.out, c.code) << r.err;
  }
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InUser, "alice");

  // The challenge names Basic.
  auto head = Curl({"-s", "-D", "-", "-o", "/dev/null", "-x", "http://" + At(http_), OriginUrl()});
  EXPECT_NE(head.out.find("Proxy-Authenticate: Basic"), std::string::npos) << head.out;

  // SOCKS5 checks the same users.
  auto ok = Curl({"--socks5", At(socks_), "--proxy-user", "alice:s3cret", OriginUrl()});
  EXPECT_EQ(ok.exit, 0) << ok.err;
  auto bad = Curl({"--socks5", At(socks_), "--proxy-user", "alice:nope", OriginUrl()});
  EXPECT_NE(bad.exit, 0);

  // Clients in skip-auth prefixes are not asked.
  SetSkipAuthPrefixes({*IpPrefix::Parse("127.0.0.0/8")});
  auto skip = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + At(mixed_), OriginUrl()});
  EXPECT_EQ(skip.out, "200");
}

TEST_F(ProxyTest, TrustedConnectionKeepsTheVerifiedUser) {
  DefaultAuthStore()->SetAuthenticator(NewAuthenticator({{"alice", "s3cret"}, {"bob", "pw"}}));
  // A second origin forces a second dial. Upstream connections are kept between requests, so
  // asking origin_ again could reuse the first one and the tunnel would record nothing new.
  Origin other;
  int fd = ConnectTcp("127.0.0.1", http_);
  ASSERT_GE(fd, 0);
  // Sends one keep-alive request on the shared connection and returns its status, such as
  // "HTTP/1.1 200". An empty auth leaves the header out altogether. The whole body is read, so the
  // next call starts at a fresh answer.
  auto request = [&](std::uint16_t port, const std::string& auth) {
    std::string req = "GET http://127.0.0.1:" + std::to_string(port) +
                      "/t HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n";
    if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
    SendAll(fd, req + "\r\n");
    return ReadResponse(fd).substr(0, 12);
  };
  // A lower-case scheme name is accepted.
  EXPECT_EQ(request(origin_->port(), "basic " + Basic("alice:s3cret")), "HTTP/1.1 200");
  // Later requests need no credentials, and still count as alice's.
  EXPECT_EQ(request(other.port(), ""), "HTTP/1.1 200");
  // Wrong ones are refused even on a trusted connection.
  EXPECT_EQ(request(other.port(), "Basic " + Basic("bob:wrong")), "HTTP/1.1 403");
  close(fd);
  auto seen = tunnel_->Seen();
  // Two of the three requests reached the tunnel, one per origin; the refused one must not add a
  // third.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) EXPECT_EQ(m.InUser, "alice");

  // Credentials without ":" are an invalid login.
  fd = ConnectTcp("127.0.0.1", http_);
  SendAll(fd, "GET " + OriginUrl() + " HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic " + Basic("alice") +
                  "\r\n\r\n");
  EXPECT_EQ(ReadResponse(fd).substr(0, 12), "HTTP/1.1 403");
  close(fd);
}

TEST_F(ProxyTest, WebSocketUpgradeThroughTheHttpPort) {
  namespace websocket = boost::beast::websocket;
  WsEcho ws_server;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), http_}, ec);
  ASSERT_FALSE(ec) << ec.message();
  websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(s));
  // The client talks to the proxy port as if it were the server: the request target is just
  // "/chat", and the destination comes from the Host header given here.
  ws.handshake("127.0.0.1:" + std::to_string(ws_server.port()), "/chat", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The write is synchronous, so the temporary string lives until its bytes have been handed over.
  ws.write(boost::asio::buffer(std::string("hello")), ec);
  ASSERT_FALSE(ec);
  boost::beast::flat_buffer b;
  ws.read(b, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "hello");
  ws.close(websocket::close_code::normal, ec);
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, InboundType::HTTP);
  EXPECT_EQ(m->DstPort, ws_server.port());
}

// ---- SOCKS --------------------------------------------------------------------------------

// Greets a SOCKS5 server and asks for UDP ASSOCIATE; returns the relay port.
std::uint16_t Associate(int fd, const std::string& user = "", const std::string& pass = "") {
  // Offers a single method: 0, no authentication, without a user, or 2, username and password,
  // with one. Any unexpected answer returns 0, which stands for failure because it is never a
  // usable relay port.
  if (user.empty()) {
    // The explicit length is needed because the message contains a zero byte, at which a plain
    // literal would end.
    SendAll(fd, std::string("\x05\x01\x00", 3));
    if (RecvExactly(fd, 2) != std::string("\x05\x00", 2)) return 0;
  } else {
    SendAll(fd, std::string("\x05\x01\x02", 3));
    if (RecvExactly(fd, 2) != std::string("\x05\x02", 2)) return 0;
    // The login message is version 1, then each field behind a one-byte length. For alice and
    // s3cret that is 01 05 alice 06 s3cret, 14 bytes. A field over 255 bytes would not fit its
    // length byte.
    std::string sub = std::string("\x01") + char(user.size()) + user + char(pass.size()) + pass;
    SendAll(fd, sub);
    if (RecvExactly(fd, 2) != std::string("\x01\x00", 2)) return 0;
  }
  SendAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  std::string reply = RecvExactly(fd, 10);
  if (reply.size() != 10 || reply[1] != 0) return 0;
  // The last two of the ten reply bytes are the port, high byte first: 1f 90 is 8080. The casts
  // keep a byte of 0x80 or more from turning negative.
  return static_cast<std::uint16_t>((std::uint8_t(reply[8]) << 8) | std::uint8_t(reply[9]));
}

// Sends one datagram to target through the relay; the reply's payload, or
// "" when none came within a second.
std::string UdpThrough(std::uint16_t relay, std::uint16_t target, const std::string& payload, char frag = 0,
                       char rsv = 0) {
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // recv gives up after one second, so each case that expects a datagram to be dropped costs that
  // long.
  timeval tv{1, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The SOCKS5 UDP header: two reserved bytes, the fragment number, address type 1 for IPv4, and
  // 127.0.0.1. With the two port bytes added below it is 10 bytes long. rsv and frag overwrite
  // single bytes so that callers can build headers the relay must ignore.
  std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  d[1] = rsv;
  d[2] = frag;
  d += char(target >> 8);
  d += char(target & 0xff);
  d += payload;
  sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[2048];
  ssize_t n = recv(u, buf, sizeof buf, 0);
  close(u);
  // Covers a timeout, where n is -1, as well as a reply too short to hold the header. A reply with
  // an empty payload also comes back as "".
  if (n < 10) return "";
  // The reply names the echo as its source.
  std::string head(buf, 10);
  // Compares the first 8 bytes, up to the address, and not the port. "bad header" differs from
  // each payload the tests expect, so a wrong header fails the caller's comparison.
  if (head.substr(0, 8) != std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8)) return "bad header";
  return std::string(buf + 10, static_cast<std::size_t>(n - 10));
}

TEST_F(ProxyTest, Socks5UdpAssociateRelaysDatagrams) {
  UdpEcho echo;
  int fd = ConnectTcp("127.0.0.1", mixed_);
  ASSERT_GE(fd, 0);
  std::uint16_t relay = Associate(fd);
  // The relay answers on the same port number as the TCP listener.
  ASSERT_EQ(relay, mixed_);
  EXPECT_EQ(UdpThrough(relay, echo.port(), "ping"), "ping");
  // A nonzero fragment number is dropped, and so is a nonzero reserved byte in the next check;
  // neither gets an answer.
  EXPECT_EQ(UdpThrough(relay, echo.port(), "frag", 1), "");
  EXPECT_EQ(UdpThrough(relay, echo.port(), "rsv", 0, 1), "");
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NetWork, NetWork::UDP);
  EXPECT_EQ(m->Type, InboundType::SOCKS5);
  EXPECT_EQ(m->DstPort, echo.port());
  EXPECT_EQ(m->InName, "DEFAULT-MIXED");
  close(fd);
}

TEST_F(ProxyTest, Socks5UdpWithUsersNeedsALiveAssociation) {
  DefaultAuthStore()->SetAuthenticator(NewAuthenticator({{"alice", "s3cret"}}));
  UdpEcho echo;
  // Users are set and nobody has logged in over TCP yet, so the datagram must go unanswered.
  EXPECT_EQ(UdpThrough(socks_, echo.port(), "early"), "");
  int fd = ConnectTcp("127.0.0.1", socks_);
  ASSERT_GE(fd, 0);
  std::uint16_t relay = Associate(fd, "alice", "s3cret");
  ASSERT_EQ(relay, socks_);
  EXPECT_EQ(UdpThrough(relay, echo.port(), "in"), "in");
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InUser, "alice");
  close(fd);
  // The association ends with its TCP connection.
  for (int i = 0; i < 50 && UdpThrough(relay, echo.port(), "late") != ""; ++i) {
  }
  // The server may notice the closed connection a little late, so the loop above retries up to 50
  // times until one datagram goes unanswered. This check then requires that the next one does too.
  EXPECT_EQ(UdpThrough(relay, echo.port(), "late"), "");
}

TEST_F(ProxyTest, SocksHandshakeFailures) {
  struct Case {
    const char* name;
    std::uint16_t* port;
    std::string send;
    std::string expect;  // everything the server sends before it closes
  };
  std::string big_user(300, 'u');
  // The rows send whole messages at once. In the first, the greeting is accepted with 05 00, then
  // command 2, BIND, ends the connection without a reply. In the last, a user name of length 0 is
  // answered with status 1. The HTTP row fails at its first byte, which is no SOCKS version.
  const Case cases[] = {
      {"bind is refused without a reply", &mixed_,
       std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13), std::string("\x05\x00", 2)},
      {"http on the socks port", &socks_, "GET / HTTP/1.1\r\n\r\n", ""},
      {"socks4 user id too long", &mixed_, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8) + big_user + '\0', ""},
      {"socks4 bind", &mixed_, std::string("\x04\x02\x00\x50\x7f\x00\x00\x01\x00", 9), ""},
      {"empty user name", &socks_, std::string("\x05\x01\x02\x01\x00\x01x", 7), std::string("\x05\x02\x01\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectTcp("127.0.0.1", *c.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.send);
    EXPECT_EQ(RecvAll(fd), c.expect);
    close(fd);
  }
  // The record is not cleared between rows, so this one check holds for the whole table.
  EXPECT_TRUE(tunnel_->Seen().empty());
}

TEST_F(ProxyTest, Socks5UserNameIsRecordedWithoutUsers) {
  // A client that offers only username/password gets it anyway.
  int fd = ConnectTcp("127.0.0.1", socks_);
  ASSERT_GE(fd, 0);
  SendAll(fd, std::string("\x05\x01\x02", 3));
  ASSERT_EQ(RecvExactly(fd, 2), std::string("\x05\x02", 2));
  // The literal is split because a hex escape takes as many hex digits as follow: "\x05carol"
  // would swallow the "c" and "a". Adjacent literals are joined only after the escapes are read.
  // The 11 bytes are 1 + 1 + 5 + 1 + 3.
  SendAll(fd, std::string("\x01\x05" "carol" "\x03" "any", 11));
  ASSERT_EQ(RecvExactly(fd, 2), std::string("\x01\x00", 2));
  std::uint16_t port = origin_->port();
  SendAll(fd, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xff));
  // Reads the full 10 bytes although four are compared; the rest is the bound address and port,
  // which would otherwise end up in front of the HTTP answer.
  std::string reply = RecvExactly(fd, 10);
  ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
  SendAll(fd, "GET /u HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadResponse(fd).find("GET /u HTTP/1.1"), std::string::npos);
  close(fd);
  auto m = tunnel_->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InUser, "carol");
}

}  // namespace
}  // namespace vornik::listener_test

namespace vornik::listener_test {
namespace {

// Answers every connection with the same bytes once it has read a head.
class ScriptedOrigin {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname tells which. The thread
  // starts last, once the members it reads through this are set. It serves one connection at a
  // time.
  explicit ScriptedOrigin(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor shuts the listening socket down, which makes the waiting accept fail and
        // ends the thread.
        if (c < 0) return;
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
        SendAll(c, answer_);
        ::shutdown(c, SHUT_WR);
        // Reads what the peer still sends until it closes or the limit passes. Closing with unread
        // input can reset the connection and lose the tail of the answer.
        RecvAll(c);
        ::close(c);
      }
    });
  }
  ~ScriptedOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so the thread cannot call accept on a number that
    // has since been given to something else.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends raw bytes to a port, ends its side and reads what comes back.
std::string Exchange(std::uint16_t port, const std::string& bytes) {
  int fd = ConnectTcp("127.0.0.1", port);
  // A failed connect and a connection closed without an answer both give "", so the result cannot
  // tell them apart.
  if (fd < 0) return "";
  SendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string got = RecvAll(fd);
  ::close(fd);
  return got;
}

// Requests and responses with hostile sizes, and random damage to good ones:
// each may fail its own connection, none may make a library throw inside
// the kernel (which would lose the operation and, unhandled, the process).
TEST_F(ProxyTest, HostileHttpFramingFailsOnlyItsConnection) {
  const std::string target = OriginUrl();
  // 71,680 bytes, more than 64 KiB, to overrun a limit on a trailer, a chunk extension or a header
  // line.
  const std::string big(70 * 1024, 'a');
  // Among these are a chunk size of more than the 16 hex digits that fit in 64 bits, a
  // Content-Length beyond 64 bits, two lengths that disagree, 5000 headers, and host names longer
  // than DNS allows.
  const std::vector<std::string> requests = {
      "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + big + "\r\n\r\n",
      "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\na\r\n0\r\n\r\n",
      "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + big + "\r\na\r\n0\r\n\r\n",
      "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
      "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65530, 'b') + "\r\n\r\n",
      "GET " + target + " HTTP/1.1\r\n" + [] {
        std::string many;
        for (int i = 0; i < 5000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
        return many;
      }() + "\r\n",
      "GET http://" + std::string(300, 'h') + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("GET http://127.0.0.1\0.x/ HTTP/1.1\r\nHost: x\r\n\r\n", 45),
      "CONNECT " + std::string(1000, 'c') + ":443 HTTP/1.1\r\n\r\n",
  };
  // The answers are not looked at, since a request may be refused in several ways. What counts is
  // the failure counter and the plain request at the end of the test.
  for (const auto& r : requests) Exchange(mixed_, r);

  // The same kinds of damage from the origin's side. 18446744073709551616 is 2 to the 64th, one
  // more than an unsigned 64-bit length can hold.
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + big + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffffff\r\nabc",
      "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70 * 1024, 'c') + "\r\n\r\n",
      "HTTP/1.1 99999 Odd\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
  };
  for (const auto& a : answers) {
    ScriptedOrigin o(a);
    Exchange(mixed_, "GET http://127.0.0.1:" + std::to_string(o.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  // Damaged copies of good exchanges: bytes overwritten, cut out or repeated.
  const std::string good = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n";
  // A fixed seed gives the same run of numbers each time. It must not be zero, as the shifts and
  // xors in next would then return zero forever.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  // Characters that carry meaning in HTTP framing, such as hex digits, separators and line ends,
  // plus a zero byte and 0xff. The sizeof minus 1 used below leaves out the terminating zero but
  // keeps the one in the middle.
  const char alphabet[] = "0123456789abcdefABCDEF;:\r\n \t\x00\xff-=";
  for (int i = 0; i < 200; ++i) {
    std::string r = good;
    for (int edits = 1 + next() % 4; edits > 0; --edits) {
      std::size_t at = next() % r.size();
      switch (next() % 3) {
        case 0: r[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        // Near the end of the string erase stops at the last byte, and so does substr in the next
        // case, so at plus the length may run past the size.
        case 1: r.erase(at, 1 + next() % 8); break;
        case 2: r.insert(at, r.substr(at, 1 + next() % 16)); break;
      }
      // Keeps r.size() above zero, since the next edit takes a remainder by it.
      if (r.empty()) r = good;
    }
    Exchange(mixed_, r);
  }

  // An exception that escaped a handler counts here even if its connection simply ended, which the
  // exchanges above would not notice.
  EXPECT_EQ(Runtime::Get().HandlerFailures(), 0u);
  // Still serving.
  auto ok = Curl({"-x", "http://" + At(mixed_), OriginUrl()});
  EXPECT_EQ(ok.exit, 0) << ok.err;
}

}  // namespace
}  // namespace vornik::listener_test
