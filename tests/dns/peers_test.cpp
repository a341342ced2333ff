// The nameserver clients against real and scripted peers on loopback:
// Debian's unbound over DNS-over-TLS, and a scripted server that delays,
// drops, fails, truncates and sends strays, one fault per case.
#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "tests/dns/fake_server.h"
#include "tests/dns/unbound.h"
#include "tests/support/kernel_runtime.h"

namespace vornik::dns {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool kRuntime = test::RunKernelRuntime();

ResolverPtr NewResolver(const std::vector<std::string>& servers) {
  auto parsed = ParseNameServers(servers, false, false);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Message());
  ResolverOptions o;
  o.main = Transform(*parsed, nullptr);
  return std::make_shared<Resolver>(std::move(o));
}

TEST(Peers, DnsOverTlsAgainstUnbound) {
  test::Unbound unbound({"dot.test. 300 IN A 10.53.0.1", "other.test. 300 IN A 10.53.0.2"});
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
