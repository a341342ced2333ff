// The nameserver clients against real and scripted peers on loopback:
// Debian's unbound over DNS-over-TLS and DNS-over-HTTPS (HTTP/2), python's
// HTTP/1.1 server for DNS-over-HTTPS without HTTP/2, and a scripted server
// that delays, drops, fails, truncates and sends strays, one fault per case.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "component/ca/ca.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "tests/dns/fake_server.h"
#include "tests/dns/unbound.h"
#include "tests/support/kernel_runtime.h"
#include "tests/support/process.h"

namespace vornik::dns {
namespace {

using namespace std::chrono_literals;

// Sends lookups through a Resolver to servers on loopback and checks the address or error text,
// the time taken and, where it matters, the number of connections. NewResolver turns server texts
// into clients; each case builds its own, so no cached answer or open connection passes from one
// case to the next. The peers are unbound, a Python HTTPS server and FakeServer, with
// CountingRelay in front of unbound where connections are counted. Test bodies block on
// AwaitOnKernel or on futures for the result, and this initializer runs before any of them.
[[maybe_unused]] const bool kRuntime = test::RunKernelRuntime();

ResolverPtr NewResolver(const std::vector<std::string>& servers) {
  auto parsed = ParseNameServers(servers, false, false);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Message());
  ResolverOptions o;
  o.main = Transform(*parsed, nullptr);
  return std::make_shared<Resolver>(std::move(o));
}

// A TCP relay on loopback in front of a server, counting the connections
// made through it; a side that ends ends the other.
class CountingRelay {
 public:
  // Port 0 lets the system choose, and getsockname then tells which port it was. The socket
  // listens before the constructor returns, so a client can connect at once, even before the
  // thread reaches accept.
  explicit CountingRelay(std::uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listen_, 64);
    port = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters: stop accepting, end the pumps, and close the descriptors last. The shutdown
  // makes the blocked accept fail, which ends the acceptor thread.
  ~CountingRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    // After this join no new pump or descriptor can be added, so the loops below see them all.
    acceptor_.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    // Wakes pumps that wait in poll without a timeout; otherwise the joins would never return.
    // Holding the lock meanwhile is harmless because a pump does not take it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    // Closed only once the pumps are gone: a number closed earlier could be reused for another
    // socket while a pump still reads or writes it.
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t port = 0;
  // Written by the acceptor thread while the test reads it.
  std::atomic<int> accepted{0};

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  void Accept() {
    for (;;) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      // Counted before the server side is connected, so a client's attempt counts even if the
      // target is down.
      ++accepted;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = Loopback(target_);
      ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      // The pump gets copies of the two descriptors and uses no member of the relay.
      pumps_.emplace_back([client, server] { Pump(client, server); });
    }
  }
  // One thread carries both directions of a connection until either side ends or fails.
  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(p, 2, -1) < 0) break;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        // Hangups and errors are reported here without being asked for; the read that follows then
        // returns zero or less and ends the pair.
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) ended = true;
        // A write may take only part of the data: of 16384 bytes read, if 10000 go out, the next
        // round sends the other 6384. With n at zero or below the loop does not run.
        for (ssize_t off = 0; n > 0 && off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, n - off);
          if (w <= 0) {
            ended = true;
            break;
          }
          off += w;
        }
      }
      // Both sockets are shut down on leaving, so each peer sees the end, but closing them is left
      // to the destructor.
      if (ended) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }
  std::uint16_t target_;
  int listen_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

TEST(Peers, EncryptedAgainstUnbound) {
  test::Unbound unbound({"dot.test. 300 IN A 10.53.0.1", "other.test. 300 IN A 10.53.0.2"});
  // Depends on programs of the machine, so their absence skips the test and does not fail it.
  if (!unbound.Running()) GTEST_SKIP() << "unbound or openssl is not installed, or unbound did not start";
  const std::string dot = "tls://127.0.0.1:" + std::to_string(unbound.tls_port);
  const std::string doh = "https://127.0.0.1:" + std::to_string(unbound.https_port);
  struct Case {
    const char* name;
    std::string server;
    bool trusted;
    const char* want;  // an address, or part of the error
  };
  const Case cases[] = {
      {"self-signed and not trusted", dot, false, "certificate"},
      {"not trusted, verification skipped", dot + "#skip-cert-verify=true", false, "10.53.0.1"},
      {"trusted", dot, true, "10.53.0.1"},
      {"trusted, a connection per query", dot + "#disable-reuse=true", true, "10.53.0.1"},
      // unbound serves DoH over HTTP/2 only.
      {"DoH, self-signed and not trusted", doh + "/dns-query", false, "certificate"},
      {"DoH, verification skipped", doh + "/dns-query#skip-cert-verify=true", false, "10.53.0.1"},
      {"DoH, trusted", doh + "/dns-query", true, "10.53.0.1"},
      {"DoH, a path the server does not serve", doh + "/elsewhere", true, "expected status 200, got 404"},
      {"DoH over HTTP/3 only", doh + "/dns-query#h3=true", true, "DNS over HTTP/3 is not supported"},
  };
  for (const auto& c : cases) {
    // Added certificates outlive a case. Without the reset, the trusted rows would let the later
    // "DoH, self-signed and not trusted" row succeed.
    ca::ResetCertificate();
    if (c.trusted) ASSERT_FALSE(ca::AddCertificate(unbound.Certificate())) << c.name;
    auto r = NewResolver({c.server});
    auto start = net::Clock::now();
    auto ips = test::AwaitOnKernel(r->LookupIPv4("dot.test"));
    auto took = net::Clock::now() - start;
    // Address and error text go into one string, so a single search serves rows that succeed and
    // rows that fail.
    std::string got = ips ? (*ips)[0].String() : ips.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    // Four seconds is below the exchange's own 5-second limit, so a row that expects an error must
    // get it from the peer or the check, not from running out of time.
    EXPECT_LT(took, 4s) << c.name;
    if (!ips) continue;
    // A second name over the same client: a kept connection, or a new one
    // with disable-reuse; either way answered.
    auto other = test::AwaitOnKernel(r->LookupIPv4("other.test"));
    ASSERT_TRUE(other) << c.name << ": " << other.error().Message();
    EXPECT_EQ((*other)[0].String(), "10.53.0.2") << c.name;
    // No record exists for this name, and that has to come back as an error, not as an empty list.
    auto missing = test::AwaitOnKernel(r->LookupIPv4("missing.test"));
    EXPECT_FALSE(missing) << c.name;
  }
  // Leaves no added certificate behind for the tests that follow.
  ca::ResetCertificate();
}

// Many queries at once share one HTTP/2 connection; when the server goes
// away and comes back, the next query opens a new one.
TEST(Peers, DohOverHttp2SharesOneConnectionAndRenewsIt) {
  constexpr int kNames = 24;
  std::vector<std::string> records;
  for (int i = 0; i < kNames; ++i)
    records.push_back("n" + std::to_string(i) + ".test. 300 IN A 10.54.0." + std::to_string(i));
  records.push_back("after.test. 300 IN A 10.54.1.1");
  test::Unbound unbound(records);
  if (!unbound.Running()) GTEST_SKIP() << "unbound or openssl is not installed, or unbound did not start";
  CountingRelay relay(unbound.https_port);
  // The URL names the relay's port, not unbound's, so that the connections are counted.
  auto r = NewResolver({"https://127.0.0.1:" + std::to_string(relay.port) + "/dns-query#skip-cert-verify=true"});

  std::vector<std::future<Result<dialer::Addrs>>> answers;
  // All lookups are started before any is waited for. Awaiting them one by one would show only
  // that a connection is reused, not that queries share it.
  for (int i = 0; i < kNames; ++i)
    answers.push_back(asio::co_spawn(Runtime::Get().Executor(), r->LookupIPv4("n" + std::to_string(i) + ".test"),
                                     asio::use_future));
  for (int i = 0; i < kNames; ++i) {
    auto ips = answers[i].get();
    ASSERT_TRUE(ips) << i << ": " << ips.error().Message();
    EXPECT_EQ((*ips)[0].String(), "10.54.0." + std::to_string(i));
  }
  // Holds although the queries start while no connection exists yet: they must wait for the same
  // one and not open their own.
  EXPECT_EQ(relay.accepted.load(), 1);

  // The relay keeps the target port it was built with, so unbound has to return on the same port.
  ASSERT_TRUE(unbound.Restart());
  auto start = net::Clock::now();
  // This name was not asked before, so the cache cannot answer and the query must reach the
  // server.
  auto after = test::AwaitOnKernel(r->LookupIPv4("after.test"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ((*after)[0].String(), "10.54.1.1");
  EXPECT_LT(net::Clock::now() - start, 4s);
  // One connection from before the restart and one after it.
  EXPECT_EQ(relay.accepted.load(), 2);
}

// python's HTTPS server picks HTTP/1.1 from what is offered: the client
// goes on over HTTP/1.1, and the reply checks hold there as over HTTP/2.
TEST(Peers, DohFallsBackToHttp11) {
  test::Unbound certs({});  // for its certificate and key
  if (!certs.Running() || test::FindProgram("python3").empty())
    GTEST_SKIP() << "unbound, openssl or python3 is not installed";
  const char* script = R"(
import base64, ssl, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        path, _, query = self.path.partition("?")
        q = query[4:]
        wire = base64.urlsafe_b64decode(q + "=" * (-len(q) % 4))
        end = wire.index(b"\0", 12) + 5
        body = (wire[:2] + b"\x81\x80\0\x01\0\x01\0\0\0\0" + wire[12:end] +
                b"\xc0\x0c\0\x01\0\x01\0\0\x01\x2c\0\x04" + bytes([10, 55, 0, 1]))
        status, ctype = 200, "application/dns-message"
        if path == "/no-content": status, body = 204, b""
        if path == "/text": ctype = "text/plain"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
ctx.set_alpn_protocols(["http/1.1"])
srv = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";
  const std::uint16_t port = test::FreePort();
  // With "-c", what follows the script becomes sys.argv[1] to [3]: port, certificate, key.
  auto server = test::Process::Spawn(
      {"python3", "-c", script, std::to_string(port), certs.CertificatePath(), certs.KeyPath()});
  // The interpreter needs time to start, and a lookup sent before it listens would be refused.
  ASSERT_TRUE(test::WaitListening(port, 10s)) << server.Stderr();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string server;
    std::string want;
  };
  const Case cases[] = {
      {"answered", base + "/dns-query#skip-cert-verify=true", "10.55.0.1"},
      {"status 204", base + "/no-content#skip-cert-verify=true",
       "expected status 200, got 204 from " + base + "/no-content"},
      {"not a DNS message", base + "/text#skip-cert-verify=true", "unexpected content type \"text/plain\""},
  };
  for (const auto& c : cases) {
    auto r = NewResolver({c.server});
    // The second name is not in the cache, so it asks the server again through the same client,
    // also after a first reply was rejected.
    for (const char* name : {"one.test", "two.test"}) {
      auto ips = test::AwaitOnKernel(r->LookupIPv4(name));
      std::string got = ips ? (*ips)[0].String() : ips.error().Message();
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ", " << name << ": " << got;
    }
  }
}

// One fault per case from a scripted server; a second, healthy server is
// listed beside it where the case needs one.
TEST(Peers, UpstreamFaults) {
  struct Case {
    const char* name;
    void (*fault)(FakeServer&);
    bool healthy_peer;
    const char* want;  // an address, or part of the error
    // The lower bound shows that a delay or timeout was really waited for; 4500ms leaves some
    // slack under the 5-second limit.
    std::chrono::milliseconds at_least, under;
  };
  const Case cases[] = {
      {"slow answer", [](FakeServer& s) { s.delay_ms = 400; }, false, "10.8.0.1", 400ms, 4s},
      {"stray ids and garbage before the answer", [](FakeServer& s) { s.stray_first = true; }, false, "10.8.0.1",
       0ms, 4s},
      {"truncated over UDP, answered over TCP", [](FakeServer& s) { s.truncate_udp = true; }, false, "10.8.0.1",
       0ms, 4s},
      {"SERVFAIL alone", [](FakeServer& s) { s.servfail_a = true; }, false, "server failure: SERVFAIL", 0ms, 4s},
      {"SERVFAIL beside a good server", [](FakeServer& s) { s.servfail_a = true; }, true, "10.8.0.1", 0ms, 4s},
      {"dropped beside a good server", [](FakeServer& s) { s.drop_udp = true; }, true, "10.8.0.1", 0ms, 4s},
      // Nothing answers: the exchange's own 5-second limit ends it.
      {"dropped alone", [](FakeServer& s) { s.drop_udp = true; }, false, "i/o timeout", 4500ms, 9s},
  };
  for (const auto& c : cases) {
    FakeServer faulty, healthy;
    // The table is looked up by the name as unpacked, which ends in a dot. It is a plain map read
    // by the server's threads, so it has to be filled before the first query.
    faulty.a["fault.test."] = {"10.8.0.1"};
    healthy.a["fault.test."] = {"10.8.0.1"};
    c.fault(faulty);
    std::vector<std::string> servers{faulty.Addr()};
    // The faulty server stays first in the list; the healthy one runs in every case but is used
    // only where the row says so.
    if (c.healthy_peer) servers.push_back(healthy.Addr());
    auto r = NewResolver(servers);
    auto start = net::Clock::now();
    auto ips = test::AwaitOnKernel(r->LookupIPv4("fault.test"));
    auto took = net::Clock::now() - start;
    std::string got = ips ? (*ips)[0].String() : ips.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.under) << c.name;
    // The truncated reply carries no answers, so the address can only have come over TCP, and a
    // count of one shows a single retry.
    if (faulty.truncate_udp) EXPECT_EQ(faulty.tcp_queries.load(), 1) << c.name;
  }
}

}  // namespace
}  // namespace vornik::dns
