// A subscription profile end to end: groups drawing from two http proxy
// providers, rules using three rule providers (domain as MRS, ipcidr as text,
// classical as YAML), all downloaded from nginx, routed through microsocks
// upstreams, refreshed on their interval and on the UI's request.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "rules/provider/provider.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log line sits two objects deep: the event's data holds a message whose own data carries
// Payload.
std::string Payload(const json::object& event) {
  return std::string(event.at("data").as_object().at("data").as_object().at("Payload").as_string());
}

// Runs the entries through the real domain strategy and MRS writer, so the served bytes have the
// format the core reads. Neither result is checked before it is dereferenced: pass entries the
// domain behavior accepts.
std::string DomainMrs(std::vector<std::string> entries) {
  auto s = ruleprovider::BuildStrategy(RuleBehavior::Domain, entries, {});
  return *ruleprovider::WriteMrs(RuleBehavior::Domain, *s);
}

// SetUp leaves a core that is initialised but has no profile. A test then picks mixed, loads its
// own config and starts the listener before it calls Curl.
class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!web.Running()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
    if (FindProgram("microsocks").empty()) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh)";
    for (auto& port : socks_ports) {
      // Port 0 backs the proxies served in pa.yaml, port 1 those in pb.txt. Waiting for each to
      // listen keeps the first proxied request from racing the upstream's start.
      port = FreePort();
      socks.push_back(Process::Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}));
      ASSERT_TRUE(WaitListening(port));
    }
    home = fs::temp_directory_path() / ("providers-core-" + std::to_string(::getpid()));
    // Clears what another run with the same pid may have left, so cached provider files cannot
    // stand in for downloads.
    fs::remove_all(home);
    fs::create_directories(home);
    web.Put("hello.txt", "hello from origin");
    web.Put("pa.yaml", ProxyDoc("a1", socks_ports[0]));
    // Share links, base64 as subscriptions serve them.
    web.Put("pb.txt", Base64("socks://127.0.0.1:" + std::to_string(socks_ports[1]) + "#b1\n"));
    web.Put("dom.mrs", DomainMrs({"+.dom.test"}));
    web.Put("ips.txt", "# blocked\n127.0.0.2/32\n");
    // The bare MATCH entry must not make the whole set match: other.test is later expected to fall
    // through cls to the profile's own MATCH,DIRECT.
    web.Put("cls.yaml", "payload:\n  - DOMAIN,classic.test\n  - MATCH\n");
    ui.Start();
    ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})")).at("data"),
              true);
  }
  void TearDown() override { fs::remove_all(home); }

  static std::string ProxyDoc(const std::string& name, int port) {
    return "proxies:\n  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
  }
  // Turns three bytes into four characters and pads a short last group. "M" (0x4D) gives v =
  // 0x4D0000, whose top two sextets are 19 and 16, so the result is "TQ==".
  static std::string Base64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      // The cast to an unsigned byte matters: a negative char would be sign-extended into the high
      // bits, and v >> 18 below, which has no mask, would index past the table.
      std::uint32_t v = static_cast<std::uint8_t>(s[i]) << 16;
      if (i + 1 < s.size()) v |= static_cast<std::uint8_t>(s[i + 1]) << 8;
      if (i + 2 < s.size()) v |= static_cast<std::uint8_t>(s[i + 2]);
      out += t[v >> 18];
      out += t[(v >> 12) & 63];
      out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
      out += i + 2 < s.size() ? t[v & 63] : '=';
    }
    return out;
  }

  // The hosts map gives the test names loopback addresses, so no DNS is needed. The 2 s interval
  // on ips lets it refresh within the test, while the 3600 s ones change just when asked. RULE-SET
  // order decides the outcome: dom, then cls, then ips, then MATCH.
  std::string Profile(int mixed) const {
    auto url = [&](const std::string& n) { return "\"" + web.Url(n) + "\""; };
    return R"({"mixed-port":)" + std::to_string(mixed) + R"(,"mode":"rule",)" +
           R"("hosts":{"www.dom.test":"127.0.0.1","www.dom2.test":"127.0.0.1","classic.test":"127.0.0.1","other.test":"127.0.0.1","blocked.test":"127.0.0.3"},)" +
           R"("proxy-providers":{)" +
           R"("pa":{"type":"http","url":)" + url("pa.yaml") + R"(,"interval":3600},)" +
           R"("pb":{"type":"http","url":)" + url("pb.txt") + R"(,"interval":3600,"path":"./subs/pb.txt"}},)" +
           R"("proxy-groups":[{"name":"GA","type":"select","use":["pa"]},{"name":"GB","type":"select","use":["pb"]}],)" +
           R"("rule-providers":{)" +
           R"("dom":{"type":"http","behavior":"domain","format":"mrs","url":)" + url("dom.mrs") + R"(,"interval":3600},)" +
           R"("ips":{"type":"http","behavior":"ipcidr","format":"text","url":)" + url("ips.txt") + R"(,"interval":2},)" +
           R"("cls":{"type":"http","behavior":"classical","url":)" + url("cls.yaml") + R"(,"proxy":"GA"},)" +
           R"("ghost":{"type":"http","behavior":"domain","url":)" + url("ghost.txt") + R"(,"proxy":"REJECT"}},)" +
           R"("rules":["RULE-SET,dom,GA","RULE-SET,cls,GB","RULE-SET,ips,REJECT","MATCH,DIRECT"]})";
  }

  // The socks5h scheme leaves name resolution to the proxy, so domain rules and the hosts map see
  // the name itself. A rejected or failed request shows up as an empty body.
  std::string Curl(const std::string& host, const std::string& path = "/hello.txt") const {
    return CurlVia("http://" + host + ":" + std::to_string(web.Port()) + path,
                   "socks5h://127.0.0.1:" + std::to_string(mixed), 5);
  }

  // Log lines until one contains text.
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 10s) {
    // Lines that do not match are consumed and dropped, so waits must follow the order in which
    // the lines are logged. The deadline is checked between reads of up to 1 s, so a call may
    // overrun limit by about that much.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = ui.Event("log", 1s);
      if (e && Payload(*e).find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so ui goes first, before the upstreams and the web
  // server it talks to.
  Nginx web;
  std::vector<Process> socks;
  int socks_ports[2] = {0, 0};
  // Stays 0 until a test assigns it; Curl and the profile must use the same value.
  int mixed = 0;
  fs::path home;
  UiPeer ui;
};

TEST_F(Subscriptions, LoadRouteRefreshAndUpdateThroughTheControlChannel) {
  mixed = FreePort();
  ui.Call("setUiActive", true);
  // Logging is turned on before the profile loads, since the checks below tell routes apart by
  // their log lines.
  ui.Call("startLog");
  auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + Profile(mixed) + "}"));
  ASSERT_EQ(reply.at("data"), "") << json::Write(reply);
  ASSERT_EQ(ui.Call("startListener").at("data"), true);

  const std::string p = std::to_string(web.Port());
  // An empty body stands for a rejected connection. The log line names the rule and the chosen
  // proxy, which the body alone cannot show.
  struct Case {
    std::string host, body, log;
  } cases[] = {
      {"www.dom.test", "hello from origin", "--> www.dom.test:" + p + " match RuleSet(dom) using GA[a1]"},
      {"classic.test", "hello from origin", "--> classic.test:" + p + " match RuleSet(cls) using GB[b1]"},
      {"127.0.0.2", "", "--> 127.0.0.2:" + p + " match RuleSet(ips) using REJECT"},
      {"other.test", "hello from origin", "--> other.test:" + p + " match Match using DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Curl(c.host), c.body);
    EXPECT_TRUE(WaitLog(c.log));
  }

  // The classical set came through GA; the set that names REJECT never left.
  EXPECT_FALSE(web.HitsFor("/cls.yaml").empty());
  EXPECT_TRUE(web.HitsFor("/ghost.txt").empty());

  // The reply's data is itself a JSON text in a string, hence the second parse.
  auto listed = json::Parse(std::string(ui.Call("getExternalProviders").at("data").as_string()));
  ASSERT_TRUE(listed && listed->is_array());
  std::vector<std::string> names;
  for (const auto& e : listed->as_array()) names.emplace_back(e.at("name").as_string());
  // Proxy and rule providers share one list, sorted by name; ghost is in it although its file was
  // not fetched.
  EXPECT_EQ(names, (std::vector<std::string>{"cls", "dom", "ghost", "ips", "pa", "pb"}));
  auto pb = json::Parse(std::string(ui.Call("getExternalProvider", json::string("pb")).at("data").as_string()));
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->at("type"), "Proxy");
  EXPECT_EQ(pb->at("vehicle-type"), "HTTP");
  EXPECT_EQ(pb->at("count"), 1);
  // Normalising drops a "./" carried over from the configured "./subs/pb.txt".
  EXPECT_EQ(fs::path(std::string(pb->at("path").as_string())).lexically_normal(), home / "subs" / "pb.txt");
  auto dom = json::Parse(std::string(ui.Call("getExternalProvider", json::string("dom")).at("data").as_string()));
  ASSERT_TRUE(dom);
  EXPECT_EQ(dom->at("type"), "Rule");
  EXPECT_EQ(dom->at("count"), 1);
  EXPECT_TRUE(dom->at("subscription-info").is_null());
  // Downloads without a path land under the home directory, owner-only.
  const std::string dom_path(dom->at("path").as_string());
  EXPECT_EQ(fs::path(dom_path).parent_path(), home / "rules");
  EXPECT_EQ(fs::path(dom_path).filename().string().size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat(dom_path.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The ipcidr set refreshes every 2 s by itself. (Downloads are routed by
  // the rules too: a set that blocked 127.0.0.1 would cut off its own
  // updates.)
  EXPECT_EQ(Curl("blocked.test"), "");
  EXPECT_TRUE(WaitLog("dial DIRECT (match Match/)"));
  web.Put("ips.txt", "127.0.0.3/32\n");
  EXPECT_TRUE(WaitLog("[Provider] ips's content update"));
  EXPECT_EQ(Curl("blocked.test"), "");
  EXPECT_TRUE(WaitLog("--> blocked.test:" + p + " match RuleSet(ips) using REJECT"));

  // The others change when the UI asks.
  web.Put("dom.mrs", DomainMrs({"+.dom2.test"}));
  // Same upstream port, new name: GA[a2] in the log shows that the group moved to the new list
  // once a1 was gone.
  web.Put("pa.yaml", ProxyDoc("a2", socks_ports[0]));
  EXPECT_EQ(ui.Call("updateExternalProvider", json::string("dom")).at("data"), "");
  EXPECT_EQ(ui.Call("updateExternalProvider", json::string("pa")).at("data"), "");
  // Requested with no wait after the updates, so an empty reply has to mean that the new content
  // is already in use.
  EXPECT_EQ(Curl("www.dom2.test"), "hello from origin");
  EXPECT_TRUE(WaitLog("--> www.dom2.test:" + p + " match RuleSet(dom) using GA[a2]"));
  EXPECT_EQ(ui.Call("updateExternalProvider", json::string("nope")).at("data"), "external provider is not exist");

  // Bad content, downloaded or handed in: a clear failure, the set stays.
  web.Put("cls.yaml", "<html><body>502 Bad Gateway</body></html>");
  EXPECT_NE(ui.Call("updateExternalProvider", json::string("cls")).at("data"), "");
  auto side = ui.Call("sideLoadExternalProvider",
                      json::string(R"({"providerName":"pb","data":"<html>not a subscription</html>"})"));
  EXPECT_NE(std::string(side.at("data").as_string()).find("convert v2ray subscribe error"), std::string::npos)
      << json::Write(side);
  // Both failures are checked with one request: cls must still match classic.test, and pb must
  // still offer b1.
  EXPECT_EQ(Curl("classic.test"), "hello from origin");
  EXPECT_TRUE(WaitLog("--> classic.test:" + p + " match RuleSet(cls) using GB[b1]"));

  // A side load that parses replaces the list.
  const std::string links = Base64("socks://127.0.0.1:" + std::to_string(socks_ports[1]) + "#b2\n");
  // b2 uses b1's port, so the fetch succeeds either way and the name in the log proves the
  // replacement.
  EXPECT_EQ(ui.Call("sideLoadExternalProvider", json::string(R"({"providerName":"pb","data":")" + links + R"("})"))
                .at("data"),
            "");
  EXPECT_EQ(Curl("classic.test"), "hello from origin");
  EXPECT_TRUE(WaitLog("--> classic.test:" + p + " match RuleSet(cls) using GB[b2]"));
}

// The refresh of a 5,000-proxy subscription while connections go through the
// group that uses it: every connection succeeds. Prints the refresh time and
// the core's peak memory.
TEST_F(Subscriptions, RefreshingALargeProviderKeepsTrafficFlowing) {
  // The prefix renames all 5000 entries at once; odd and even ones alternate between the two
  // upstream ports.
  auto doc = [&](const std::string& prefix) {
    std::string d = "proxies:\n";
    for (int i = 0; i < 5000; ++i)
      d += "  - {name: " + prefix + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
           std::to_string(socks_ports[i % 2]) + "}\n";
    return d;
  };
  web.Put("big.yaml", doc("n"));
  mixed = FreePort();
  std::string config = R"({"mixed-port":)" + std::to_string(mixed) + R"(,"hosts":{"other.test":"127.0.0.1"},)" +
                       R"("proxy-providers":{"big":{"type":"http","url":")" + web.Url("big.yaml") + R"(","interval":3600}},)" +
                       R"("proxy-groups":[{"name":"GA","type":"select","use":["big"]}],"rules":["MATCH,GA"]})";
  auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + config + "}"));
  ASSERT_EQ(reply.at("data"), "") << json::Write(reply);
  ASSERT_EQ(ui.Call("startListener").at("data"), true);
  // Checked before the traffic thread exists, so that a broken route ends the test here and is not
  // counted as refresh failures.
  ASSERT_EQ(Curl("other.test"), "hello from origin");
  ui.Call("getExternalProviders");  // the UI names only providers it has listed

  std::atomic<bool> stop{false};
  std::atomic<int> fetched{0}, failed{0};
  // From here to the join, checks use EXPECT: an ASSERT would return with the thread still
  // joinable, and its destructor would end the process.
  std::thread traffic([&] {
    while (!stop) (Curl("other.test") == "hello from origin" ? fetched : failed)++;
  });
  std::chrono::milliseconds slowest{0};
  for (int round = 0; round < 4; ++round) {
    // The list starts with "n" names, and rounds 0 to 3 serve m, n, m, n. Each refresh thus
    // removes the proxy in use and makes GA pick another under load.
    web.Put("big.yaml", doc(round % 2 ? "n" : "m"));
    // Taken after the document is built and stored, so the time covers the update call alone.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ui.Call("updateExternalProvider", json::string("big")).at("data"), "");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  while (fetched < 5 && failed == 0) std::this_thread::sleep_for(20ms);
  stop = true;
  traffic.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(fetched, 5);

  // Linux reports peak resident memory as VmHWM in this file, which is there just while the core
  // runs. If it cannot be read, peak stays empty and the test still passes.
  std::ifstream status("/proc/" + std::to_string(ui.Core().Pid()) + "/status");
  std::string peak;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak = line.substr(6);
  std::printf("5000-proxy refresh: slowest %lld ms, core peak RSS%s, %d connections, %d failed\n",
              static_cast<long long>(slowest.count()), peak.c_str(), fetched.load(), failed.load());
}

}  // namespace
}  // namespace vornik::test
