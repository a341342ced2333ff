// The dashboard end to end: core loaded over the control channel with a
// profile that names the controller, the dashboard it serves at /ui driven
// in headless Chromium, and the effects checked from outside: the controller's
// own answers, and real clients whose connections the page closes.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;
// The same value goes into the profile, to the browser driver and into the header that Get sends,
// so the three cannot drift apart.
constexpr const char* kSecret = "dash-secret";

// What the driver saw, or why there is nothing to test with.
struct Drive {
  // Stays -1 when the driver does not finish in time, so a check for 0 covers both a timeout and a
  // failed run.
  int status = -1;
  // Empty unless the driver's last output line was a JSON object. Tests assert the status before
  // they look up keys here.
  json::object seen;
  std::string raw;
};

// Gives the reason for the first missing tool, or an empty string when the tests can run. SetUp
// turns a reason into a skip.
std::string Missing() {
  if (FindProgram("node").empty()) return "node is not installed";
  if (!fs::exists("/usr/bin/chromium")) return "chromium is not installed";
  if (!fs::exists(fs::path(DASHBOARD_TESTS) / "node_modules" / "puppeteer-core"))
    return "puppeteer-core is not installed (scripts/setup.sh)";
  if (FindProgram("microsocks").empty()) return "microsocks is not installed";
  return {};
}

// Each test gets a fresh fixture: helper servers first, then core with a profile that points at
// them. Tests act on the page through Run, which blocks until the browser driver ends, and then
// confirm the effect through Get or a real client, so the page's own word is not the only
// evidence.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Missing(); !why.empty()) GTEST_SKIP() << why;
    home = fs::temp_directory_path() / ("dashboard-home-" + std::to_string(::getpid()));
    // The name depends only on the process id, so tests in one process share it, and each must
    // begin with an empty directory.
    fs::remove_all(home);
    fs::create_directories(home);
    web = FreePort();
    hold = FreePort();
    socks = FreePort();
    mixed = FreePort();
    controller = FreePort();
    // Serves the delay-test URL and the log traffic. Its root is the home directory, which
    // therefore has to exist by now.
    peers.push_back(Process::Spawn({"python3", "-m", "http.server", std::to_string(web), "--bind", "127.0.0.1",
                                    "--directory", home.string()}));
    peers.push_back(Process::Spawn({"python3", Peer(), "server", std::to_string(hold)}));
    // The upstream behind the "relay" proxy, which makes relay a working second choice beside
    // DIRECT.
    peers.push_back(Process::Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)}));
    ASSERT_TRUE(WaitListening(web) && WaitListening(hold) && WaitListening(socks));

    ui.Start();
    ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})"))
                  .at("data"),
              true);
    std::string test_url = "http://127.0.0.1:" + std::to_string(web) + "/";
    // Connections to the hold port go through Pick and all others go DIRECT. With hold at 40001
    // the first rule reads "DST-PORT,40001,Pick". Tests rely on these starting values: mode rule,
    // log level debug, two rules, and two members in each group.
    std::string profile =
        R"({"config":{"mixed-port":)" + std::to_string(mixed) +
        R"(,"bind-address":"127.0.0.1","mode":"rule","log-level":"debug","external-controller":"127.0.0.1:)" +
        std::to_string(controller) + R"(","secret":")" + kSecret +
        R"(","proxies":[{"name":"relay","type":"socks5","server":"127.0.0.1","port":)" + std::to_string(socks) +
        R"(}],"proxy-groups":[{"name":"Pick","type":"select","proxies":["DIRECT","relay"],"url":")" + test_url +
        R"("},{"name":"Auto","type":"url-test","proxies":["DIRECT","relay"],"url":")" + test_url +
        R"(","interval":600}],"rules":["DST-PORT,)" + std::to_string(hold) + R"(,Pick","MATCH,DIRECT"]}})";
    ASSERT_EQ(ui.Call("setupConfig", json::string(profile)).at("data"), "");
    ASSERT_EQ(ui.Call("startListener").at("data"), true);
    ASSERT_TRUE(WaitListening(controller) && WaitListening(mixed));
  }

  void TearDown() override {
    // The helpers go first, since one of them serves files from the directory removed next. This
    // also runs after a skipped SetUp, when both are still empty.
    peers.clear();
    fs::remove_all(home);
  }

  static std::string Peer() { return std::string(DASHBOARD_TESTS) + "/hold.py"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(controller); }
  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(mixed); }

  Drive Run(const std::string& scenario, std::vector<std::string> args = {}, int seconds = 120) {
    // The driver takes its arguments by position: scenario, controller address, secret, screenshot
    // directory, then whatever the scenario adds.
    std::vector<std::string> argv{"node", std::string(DASHBOARD_TESTS) + "/drive.mjs", scenario, Base(), kSecret,
                                  DASHBOARD_SHOTS};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::Spawn(argv);
    Drive d;
    d.status = p.Wait(std::chrono::seconds(seconds)).value_or(-1);
    d.raw = p.Stdout() + p.Stderr();
    // The last line is the driver's report.
    std::string out = p.Stdout();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Finds where the last line starts. For "log\n{}" the newline is at 3, so parsing begins at 4.
    // With a single line there is no newline and it begins at 0. Empty output skips the parse.
    auto line = out.rfind('\n');
    line = line == std::string::npos ? 0 : line + 1;
    if (line < out.size()) {
      auto v = json::Parse(out.substr(line));
      if (v && v->is_object()) d.seen = v->as_object();
    }
    return d;
  }

  // The controller's answer to GET path.
  std::string Get(const std::string& path) {
    // curl gives up after 10 s, before the 20 s wait runs out. A request that gets no answer
    // yields an empty string.
    auto p = Process::Spawn({"curl", "-s", "--max-time", "10", "-H", std::string("Authorization: Bearer ") + kSecret,
                             Base() + path});
    p.Wait(std::chrono::seconds(20));
    return p.Stdout();
  }

  UiPeer ui;
  fs::path home;
  std::vector<Process> peers;
  std::uint16_t web = 0, hold = 0, socks = 0, mixed = 0, controller = 0;
};

// The dashboard compiled into core: no files, no secret needed for them,
// nothing else reachable through its paths.
TEST_F(Dashboard, BuiltInFilesAreServedAtUi) {
  struct Case {
    std::string target;
    std::string want;  // status and content type
  } cases[] = {
      {"/ui", "307"},
      {"/ui/", "200 text/html; charset=utf-8"},
      {"/ui/index.html", "200 text/html; charset=utf-8"},
      {"/ui/js/app.js", "200 text/javascript; charset=utf-8"},
      {"/ui/style.css", "200 text/css; charset=utf-8"},
      {"/ui/js/../index.html", "404 text/plain; charset=utf-8"},
      {"/ui/%2e%2e/index.html", "404 text/plain; charset=utf-8"},
      {"/ui/missing.js", "404 text/plain; charset=utf-8"},
      {"/proxies", "401 application/json"},  // the API still wants the secret
  };
  for (const auto& c : cases) {
    // Without --path-as-is curl would itself shorten "/ui/js/../index.html" to "/ui/index.html",
    // and the server would never see the dots. No secret is sent, so /proxies has to answer 401.
    auto p = Process::Spawn({"curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                             Base() + c.target});
    p.Wait(std::chrono::seconds(20));
    // A reply without a content type leaves "307 " with a trailing space, which is trimmed before
    // the compare.
    std::string got = p.Stdout();
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, c.want) << c.target;
  }
}

TEST_F(Dashboard, EveryPageRendersFromTheRunningKernel) {
  auto d = Run("pages");
  ASSERT_EQ(d.status, 0) << d.raw;
  const auto& pages = d.seen.at("pages").as_object();
  for (const char* name : {"overview", "proxies", "connections", "rules", "providers", "logs", "settings"}) {
    ASSERT_TRUE(pages.contains(name)) << name;
    EXPECT_TRUE(pages.at(name).at("errors").as_array().empty()) << name << ": " << d.raw;
    // The driver was given this directory and names each screenshot after its page.
    EXPECT_TRUE(fs::exists(fs::path(DASHBOARD_SHOTS) / (std::string(name) + ".png"))) << name;
  }
  EXPECT_TRUE(d.seen.at("pageErrors").as_array().empty()) << d.raw;
  // From loopback the first paint is quick; the bound is loose for a busy machine.
  double paint = d.seen.at("firstPaintMs").to_number<double>();
  std::printf("dashboard first contentful paint from loopback: %.0f ms\n", paint);
  EXPECT_GT(paint, 0);
  EXPECT_LT(paint, 1500) << "first paint took " << paint << " ms";
  EXPECT_EQ(d.seen.at("focused"), "Overview") << "the page links are reached from the keyboard";
  EXPECT_NE(d.seen.at("darkBackground"), d.seen.at("lightBackground")) << "the theme follows the system";
}

TEST_F(Dashboard, ConnectPageTakesTheSecret) {
  auto d = Run("connect");
  ASSERT_EQ(d.status, 0) << d.raw;
  EXPECT_NE(d.seen.at("refused").as_string().find("the secret is wrong"), std::string::npos) << d.raw;
}

TEST_F(Dashboard, SelectingAMemberChangesTheGroup) {
  // Confirms the starting choice, so that "relay" afterwards can only come from the page's action.
  ASSERT_NE(Get("/proxies/Pick").find(R"("now":"DIRECT")"), std::string::npos);
  auto d = Run("select", {"Pick", "relay"});
  ASSERT_EQ(d.status, 0) << d.raw;
  EXPECT_NE(Get("/proxies/Pick").find(R"("now":"relay")"), std::string::npos);
  EXPECT_NE(Get("/proxies").find(R"("now":"relay")"), std::string::npos);
}

TEST_F(Dashboard, ModeRuleAndLogLevelChangeTheKernel) {
  auto d = Run("edit");
  ASSERT_EQ(d.status, 0) << d.raw;
  std::string configs = Get("/configs");
  EXPECT_NE(configs.find(R"("mode":"global")"), std::string::npos) << configs;
  EXPECT_NE(configs.find(R"("log-level":"warning")"), std::string::npos) << configs;
  std::string rules = Get("/rules");
  EXPECT_NE(rules.find(R"("index":0,)"), std::string::npos);
  EXPECT_NE(rules.find(R"("disabled":true)"), std::string::npos) << rules;
  // The first and last matches coincide only if there is a single one. With no match both would be
  // npos and also equal, so the check above has to accompany this one.
  EXPECT_EQ(rules.find(R"("disabled":true)"), rules.rfind(R"("disabled":true)")) << "only rule 0 is off: " << rules;
}

TEST_F(Dashboard, GroupDelayTestShowsEachMembersDelay) {
  auto d = Run("delay", {"Auto"});
  ASSERT_EQ(d.status, 0) << d.raw;
  auto delays = d.seen.at("delays").as_array();
  ASSERT_EQ(delays.size(), 2u);
  // Only the unit is checked, since the number varies between runs.
  for (const auto& t : delays) EXPECT_TRUE(t.as_string().ends_with(" ms")) << t;
  // The kernel kept the measurement the page shows.
  EXPECT_NE(Get("/proxies/relay").find(R"("delay":)"), std::string::npos);
}

TEST_F(Dashboard, ClosingAConnectionEndsIt) {
  // A client that would wait a minute for an answer that never comes.
  auto client = Process::Spawn({"curl", "-s", "--max-time", "60", "-x", Proxy(),
                                "http://127.0.0.1:" + std::to_string(hold) + "/"});
  // The destination address tells the driver which connection to close.
  auto d = Run("close", {"127.0.0.1:" + std::to_string(hold)});
  ASSERT_EQ(d.status, 0) << d.raw;
  // Any exit counts, whatever curl's code. What matters is that it ended.
  EXPECT_TRUE(client.Wait(std::chrono::seconds(10)).has_value()) << "the client still waits";
  EXPECT_EQ(Get("/connections").find(d.seen.at("closed").as_string().c_str()), std::string::npos);
}

TEST_F(Dashboard, LogsStreamPauseAndSearch) {
  // Traffic that the kernel logs while the page watches.
  auto traffic = Process::Spawn(
      {"bash", "-c",
       "for i in $(seq 1 60); do curl -s -o /dev/null --max-time 5 -x " + Proxy() + " http://127.0.0.1:" +
           std::to_string(web) + "/logmark$i; sleep 0.5; done"});
  auto d = Run("logs", {"127.0.0.1:" + std::to_string(web)});
  ASSERT_EQ(d.status, 0) << d.raw;
  EXPECT_NE(d.seen.at("line").as_string().find("[TCP]"), std::string::npos) << d.raw;
  EXPECT_EQ(d.seen.at("grewWhilePaused"), false);
}

// Five thousand live connections: the page keeps only the rows in view and
// scrolling stays smooth. Frame times are reported; the bound is loose.
TEST_F(Dashboard, ThousandsOfConnectionsScroll) {
  constexpr int kConnections = 5000;
  // The clients connect through the mixed port to the hold server. The driver gets the same count.
  auto clients = Process::Spawn({"python3", Peer(), "clients", std::to_string(mixed), std::to_string(hold),
                                 std::to_string(kConnections)});
  auto d = Run("many", {std::to_string(kConnections)}, 180);
  ASSERT_EQ(d.status, 0) << d.raw;
  // Fewer than 100 rows for 5000 connections means that at most 2% of them are in the document at
  // once.
  EXPECT_LT(d.seen.at("rowsInDocument").to_number<int>(), 100);
  const auto& frames = d.seen.at("frames").as_object();
  double p50 = frames.at("p50").to_number<double>(), p95 = frames.at("p95").to_number<double>();
  std::printf("connections page, %d live connections: frame p50 %.1f ms, p95 %.1f ms over %d frames\n",
              kConnections, p50, p95, frames.at("count").to_number<int>());
  // Only the median frame is bounded. The p95 is printed but cannot fail the test.
  EXPECT_LT(p50, 100);
}

}  // namespace
}  // namespace vornik::test
