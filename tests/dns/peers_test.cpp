// The nameserver clients against real and scripted peers on loopback:
// Debian's unbound over DNS-over-TLS, and a scripted server that delays,
// drops, fails, truncates and sends strays, one fault per case.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "tests/dns/fake_server.h"
#include "tests/support/kernel_runtime.h"
#include "tests/support/process.h"

namespace vornik::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kRuntime = test::RunKernelRuntime();

ResolverPtr NewResolver(const std::vector<std::string>& servers) {
  auto parsed = ParseNameServers(servers, false, false);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Message());
  ResolverOptions o;
  o.main = Transform(*parsed, nullptr);
  return std::make_shared<Resolver>(std::move(o));
}

// unbound answering a static zone over TLS (and DoH, which it serves over
// HTTP/2 only), with a self-signed certificate for 127.0.0.1.
class Unbound {
 public:
  Unbound() {
    if (test::FindProgram("unbound").empty() || test::FindProgram("openssl").empty()) return;
    dir_ = fs::temp_directory_path() / ("quorvex-unbound-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto cert = test::Process::Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=dot.test",
                                      "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (dir_ / "key.pem").string(),
                                      "-out", (dir_ / "cert.pem").string()});
    if (cert.Wait(20s) != 0) return;
    tls_port = test::FreePort();
    https_port = test::FreePort();
    std::ofstream(dir_ / "unbound.conf") << "server:\n"
                                         << "  interface: 127.0.0.1@" << tls_port << "\n"
                                         << "  interface: 127.0.0.1@" << https_port << "\n"
                                         << "  tls-port: " << tls_port << "\n"
                                         << "  https-port: " << https_port << "\n"
                                         << "  port: " << tls_port << "\n"
                                         << "  tls-service-key: " << (dir_ / "key.pem").string() << "\n"
                                         << "  tls-service-pem: " << (dir_ / "cert.pem").string() << "\n"
                                         << "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n"
                                         << "  directory: \"" << dir_.string() << "\"\n  pidfile: \"\"\n"
                                         << "  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n"
                                         << "  module-config: \"iterator\"\n"
                                         << "  local-zone: \"test.\" static\n"
                                         << "  local-data: \"dot.test. 300 IN A 10.53.0.1\"\n"
                                         << "  local-data: \"other.test. 300 IN A 10.53.0.2\"\n";
    server_.emplace(test::Process::Spawn({"unbound", "-d", "-c", (dir_ / "unbound.conf").string()}));
    if (!test::WaitListening(tls_port, 10s) || !test::WaitListening(https_port, 10s)) server_.reset();
  }
  ~Unbound() {
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Running() const { return server_.has_value(); }
  std::string Certificate() const {
    std::stringstream ss;
    ss << std::ifstream(dir_ / "cert.pem").rdbuf();
    return ss.str();
  }
  std::string Log() const { return server_ ? server_->Stderr() : ""; }
  std::uint16_t tls_port = 0, https_port = 0;

 private:
  fs::path dir_;
  std::optional<test::Process> server_;
};

TEST(Peers, DnsOverTlsAgainstUnbound) {
  Unbound unbound;
  if (!unbound.Running()) GTEST_SKIP() << "unbound or openssl is not installed, or unbound did not start";
  const std::string dot = "tls://127.0.0.1:" + std::to_string(unbound.tls_port);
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
      // unbound serves DoH over HTTP/2 only and this client offers
      // HTTP/1.1 until the HTTP/2 client lands: a clear, prompt failure.
      {"DoH over HTTP/1.1 to an HTTP/2-only server",
       "https://127.0.0.1:" + std::to_string(unbound.https_port) + "/dns-query#skip-cert-verify=true", true,
       "all DNS requests failed"},
  };
  for (const auto& c : cases) {
    ca::ResetCertificate();
    if (c.trusted) ASSERT_FALSE(ca::AddCertificate(unbound.Certificate())) << c.name;
    auto r = NewResolver({c.server});
    auto start = net::Clock::now();
    auto ips = test::AwaitOnKernel(r->LookupIPv4("dot.test"));
    auto took = net::Clock::now() - start;
    std::string got = ips ? (*ips)[0].String() : ips.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    EXPECT_LT(took, 4s) << c.name;
    if (!ips) continue;
    // A second name over the same client: a pooled connection, or a new
    // one with disable-reuse; either way answered.
    auto other = test::AwaitOnKernel(r->LookupIPv4("other.test"));
    ASSERT_TRUE(other) << c.name << ": " << other.error().Message();
    EXPECT_EQ((*other)[0].String(), "10.53.0.2") << c.name;
    auto missing = test::AwaitOnKernel(r->LookupIPv4("missing.test"));
    EXPECT_FALSE(missing) << c.name;
  }
  ca::ResetCertificate();
}

// One fault per case from a scripted server; a second, healthy server is
// listed beside it where the case needs one.
TEST(Peers, UpstreamFaults) {
  struct Case {
    const char* name;
    void (*fault)(FakeServer&);
    bool healthy_peer;
    const char* want;  // an address, or part of the error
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
    faulty.a["fault.test."] = {"10.8.0.1"};
    healthy.a["fault.test."] = {"10.8.0.1"};
    c.fault(faulty);
    std::vector<std::string> servers{faulty.Addr()};
    if (c.healthy_peer) servers.push_back(healthy.Addr());
    auto r = NewResolver(servers);
    auto start = net::Clock::now();
    auto ips = test::AwaitOnKernel(r->LookupIPv4("fault.test"));
    auto took = net::Clock::now() - start;
    std::string got = ips ? (*ips)[0].String() : ips.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.under) << c.name;
    if (faulty.truncate_udp) EXPECT_EQ(faulty.tcp_queries.load(), 1) << c.name;
  }
}

}  // namespace
}  // namespace vornik::dns
