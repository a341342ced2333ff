// A profile whose "dns" section names local dnsmasq servers and unbound
// over DNS-over-TLS and DNS-over-HTTPS, driven through core as the UI does:
// names only those servers know are reached through the mixed port,
// nameserver policies (DoT and DoH among them) and a fallback filter pick
// the server, and a proxy's server name resolves through the proxy-server
// nameservers. Everything runs in a network namespace of the test's own.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/dns/unbound.h"
#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;

std::string Curl(const std::string& url, int mixed) {
  return CurlVia(url, "socks5h://127.0.0.1:" + std::to_string(mixed));
}

Process Dnsmasq(int port, const std::vector<std::string>& addresses, const std::vector<std::string>& records = {}) {
  std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                                "--port=" + std::to_string(port), "--pid-file=", "--user=root"};
  for (const auto& a : addresses) argv.push_back("--address=" + a);
  argv.insert(argv.end(), records.begin(), records.end());
  return Process::Spawn(argv);
}

TEST(DnsProfile, NamesResolveThroughTheProfilesNameservers) {
  if (FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
  if (FindProgram("microsocks").empty()) GTEST_SKIP() << "microsocks is not installed";
  if (FindProgram("unbound").empty()) GTEST_SKIP() << "unbound is not installed";
  // Nothing here may reach the machine's resolver: a namespace with only lo.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot create a network namespace";
  ASSERT_EQ(std::system("ip link set lo up"), 0);

  const int main_port = FreePort(), other_port = FreePort(), http_port = FreePort(), socks_port = FreePort();
  // The main server answers the policy and poisoned names with an address
  // where nothing listens; only the other server gives the working one.
  auto main_dns = Dnsmasq(main_port, {"/only-local.test/127.0.0.1", "/policy.test/127.0.0.9",
                                      "/poisoned.test/127.0.0.9"},
                         {"--mx-host=mx.test,mail.test,10", "--txt-record=txt.test,say \"hi\""});
  auto other_dns = Dnsmasq(other_port, {"/policy.test/127.0.0.1", "/poisoned.test/127.0.0.1",
                                        "/socks.test/127.0.0.1"});
  fs::path dir = fs::temp_directory_path() / ("dns-origin-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "hello.txt") << "hello";
  auto origin = Process::Spawn({"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                                "--directory", dir.string()});
  auto socks = Process::Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  WaitListening(http_port, std::chrono::seconds(10));
  WaitListening(socks_port, std::chrono::seconds(10));
  WaitListening(main_port, std::chrono::seconds(10));
  WaitListening(other_port, std::chrono::seconds(10));
  Unbound unbound({"www.dot.test. 300 IN A 127.0.0.1", "www.doh.test. 300 IN A 127.0.0.1"});
  ASSERT_TRUE(unbound.Running()) << "unbound did not start";

  UiPeer ui;
  ui.Start();
  fs::path home = fs::temp_directory_path() / ("dns-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})")).at("data"),
            true);
  const int mixed = FreePort(), controller = FreePort();
  const std::string main_ns = "127.0.0.1:" + std::to_string(main_port);
  const std::string other_ns = "127.0.0.1:" + std::to_string(other_port);
  std::string config = R"({"mixed-port":)" + std::to_string(mixed) + R"(,"mode":"rule","log-level":"debug",)" +
                       R"("external-controller":"127.0.0.1:)" + std::to_string(controller) + R"(",)" +
                       R"("proxies":[{"name":"S","type":"socks5","server":"socks.test","port":)" +
                       std::to_string(socks_port) + R"(}],)" +
                       R"("rules":["DOMAIN-SUFFIX,test,DIRECT","IP-CIDR,127.0.0.1/32,S,no-resolve","MATCH,DIRECT"],)" +
                       R"("dns":{"enable":true,"ipv6":false,"default-nameserver":[")" + main_ns +
                       R"("],"nameserver":[")" + main_ns + R"("],"fallback":["tcp://)" + other_ns +
                       R"("],"fallback-filter":{"geoip":false,"ipcidr":["127.0.0.9/32"]},)" +
                       R"("nameserver-policy":{"+.policy.test":"tcp://)" + other_ns +
                       R"(","+.dot.test":"tls://127.0.0.1:)" + std::to_string(unbound.tls_port) +
                       R"(#skip-cert-verify=true","+.doh.test":"https://127.0.0.1:)" +
                       std::to_string(unbound.https_port) + R"(/dns-query#skip-cert-verify=true"},)" +
                       R"("proxy-server-nameserver":[")" + other_ns + R"("]}})";
  auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + config + "}"));
  ASSERT_EQ(reply.at("data"), "") << json::Write(reply);
  EXPECT_EQ(ui.Call("startListener").at("data"), true);

  const std::string port = std::to_string(http_port);
  EXPECT_EQ(Curl("http://only-local.test:" + port + "/hello.txt", mixed), "hello");
  EXPECT_EQ(Curl("http://www.policy.test:" + port + "/hello.txt", mixed), "hello");
  EXPECT_EQ(Curl("http://poisoned.test:" + port + "/hello.txt", mixed), "hello");
  EXPECT_EQ(Curl("http://www.dot.test:" + port + "/hello.txt", mixed), "hello");
  EXPECT_EQ(Curl("http://www.doh.test:" + port + "/hello.txt", mixed), "hello");
  // Routed to S, whose server name only the proxy-server nameserver knows.
  EXPECT_EQ(Curl("http://127.0.0.1:" + port + "/hello.txt", mixed), "hello");
  EXPECT_EQ(ui.Call("resetConnections").at("data"), true);
  EXPECT_EQ(Curl("http://only-local.test:" + port + "/hello.txt", mixed), "hello");

  // The controller's DNS query asks the default resolver and shows each
  // record's data in presentation form.
  auto query = [&](const std::string& args) {
    auto p = Process::Spawn({"curl", "-s", "--max-time", "8", "-w", " %{http_code}",
                             "http://127.0.0.1:" + std::to_string(controller) + "/dns/query?" + args});
    p.Wait(std::chrono::seconds(20));
    return p.Stdout();
  };
  struct Case {
    std::string args, expect;
  } cases[] = {
      {"name=only-local.test",
       R"({"Status":0,"Question":[{"Name":"only-local.test.","Qtype":1,"Qclass":1}],"TC":false,"RD":true,)"
       R"("RA":true,"AD":false,"CD":false,"Answer":[{"name":"only-local.test.","type":1,"TTL":0,)"
       R"("data":"127.0.0.1"}]})" "\n 200"},
      {"name=mx.test.&type=MX", R"("data":"10 mail.test."}]})" "\n 200"},
      {"name=txt.test&type=TXT", R"("data":"\"say \\\"hi\\\"\""}]})" "\n 200"},
      {"name=txt.test&type=bogus", R"({"message":"invalid query type"})" "\n 400"},
  };
  for (const auto& c : cases) {
    std::string got = query(c.args);
    EXPECT_TRUE(got.size() >= c.expect.size() && got.compare(got.size() - c.expect.size(), c.expect.size(), c.expect) == 0)
        << c.args << ": " << got;
  }

  // A broken section is refused with its message.
  std::string bad = R"({"config":{"dns":{"enable":true,"default-nameserver":["dns.test"]}}})";
  EXPECT_EQ(ui.Call("setupConfig", json::string(bad)).at("data"), "default nameserver should be pure IP");
  fs::remove_all(dir);
  fs::remove_all(home);
}

}  // namespace
}  // namespace vornik::test
