// Proxy groups through core, driven over the control channel as the UI does:
// curl through the mixed port, socks5 members served by microsocks behind
// relays that tell which upstream carried a request and can slow it down.
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/format.h"
#include "tests/core/groups/peers.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

using namespace std::chrono_literals;

std::string Member(const std::string& name, std::uint16_t port) {
  return Sprintf(R"({"name":"%s","type":"socks5","server":"127.0.0.1","port":%d})", name, port);
}

std::string Curl(const std::string& url, const std::string& proxy) {
  auto p = Process::Spawn({"curl", "-s", "--max-time", "5", "-x", proxy, url});
  p.Wait(10s);
  return p.Stdout();
}

// The data of an event line.
const json::object& Data(const json::object& event) { return event.at("data").as_object().at("data").as_object(); }

class GroupsThroughCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (FindProgram("microsocks").empty() || FindProgram("curl").empty()) return;
    for (auto& u : upstreams_) u = std::make_unique<Upstream>();
  }
  static void TearDownTestSuite() {
    for (auto& u : upstreams_) u.reset();
  }

  void SetUp() override {
    for (auto& u : upstreams_)
      if (!u || !u->Running()) GTEST_SKIP() << "microsocks and curl are needed";
    ui.Start();
    auto home = std::filesystem::temp_directory_path() / ("groups-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})"))
                  .at("data"),
              true);
  }

  // Loads a profile (the "config" object as JSON) and turns the listeners on.
  void Load(const std::string& config, bool listen = true) {
    auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + config + "}"));
    ASSERT_EQ(reply.at("data"), "") << config;
    ASSERT_TRUE(ui.Event("loaded"));
    if (listen) ASSERT_EQ(ui.Call("startListener").at("data"), true);
  }

  std::string Now(const std::string& group) {
    auto proxies = ui.Call("getProxies").at("data").as_object();
    return std::string(proxies.at(group).as_object().at("now").as_string());
  }

  bool NowBecomes(const std::string& group, const std::string& member, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Now(group) != member) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  void ChangeProxy(const std::string& group, const std::string& member) {
    auto params = Sprintf(R"({"group-name":"%s","proxy-name":"%s"})", group, member);
    ASSERT_EQ(ui.Call("changeProxy", json::string(params)).at("data"), "");
  }

  // Fetches from the origin through the mixed port; which of relays carried
  // it, or -1.
  int Fetch(const Origin& to, const std::vector<const Relay*>& relays, const std::string& user = {}) {
    std::vector<int> before;
    for (const auto* r : relays) before.push_back(r->CarriedTo(to.port));
    std::string cred = user.empty() ? "" : user + ":p@";
    if (Curl(to.Url(), "socks5h://" + cred + "127.0.0.1:" + std::to_string(mixed)) != "origin") return -1;
    for (std::size_t i = 0; i < relays.size(); ++i)
      if (relays[i]->CarriedTo(to.port) != before[i]) return static_cast<int>(i);
    return -1;
  }

  // "delay" events of the coming window: (name, url) → values.
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> Delays(std::chrono::milliseconds window) {
    std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> out;
    auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto e = ui.Event("delay", left);
      if (!e) break;
      const auto& d = Data(*e);
      out[{std::string(d.at("name").as_string()), std::string(d.at("url").as_string())}].push_back(
          d.at("value").as_int64());
    }
    return out;
  }

  static inline std::unique_ptr<Upstream> upstreams_[2];
  PeerLoop loop;
  Origin origin{loop};
  Origin test_origin{loop};
  std::string test_url = test_origin.Url("/generate_204");
  std::uint16_t mixed = FreePort();
  UiPeer ui;
};

TEST_F(GroupsThroughCore, UrlTestPicksTheFastestWithinToleranceAndEachMeasurementGoesOutOnce) {
  Relay fast(loop, upstreams_[0]->port()), slow(loop, upstreams_[1]->port());
  slow.SetDelay(150);  // a test waits for three chunks: about 450 ms
  // Not listening yet: "startListener" restarts the delay forwarder, which
  // sends everything again.
  Load(Sprintf(R"({"mixed-port":%d,"proxies":[%s,%s,%s],)"
               R"("proxy-groups":[{"name":"auto","type":"url-test","proxies":["slow","down","fast"],)"
               R"("url":"%s","tolerance":300}],"rules":["MATCH,auto"]})",
               mixed, Member("fast", fast.port()), Member("slow", slow.port()), Member("down", FreePort()),
               test_url),
       false);

  // The group's first check runs at load; the forwarder's start-up passes
  // (about 0, 0.7, 1.5 and 3 s) send each measurement once.
  auto delays = Delays(3500ms);
  for (const auto& [key, values] : delays) EXPECT_EQ(values.size(), 1u) << key.first << " " << key.second;
  auto value = [&](const std::string& name) {
    auto it = delays.find({name, test_url});
    return it == delays.end() ? 0 : it->second.front();
  };
  EXPECT_GT(value("fast"), 0);
  EXPECT_GT(value("slow"), value("fast"));
  EXPECT_EQ(value("down"), -1);
  // The UI coming back to the foreground gets every current one again.
  EXPECT_EQ(ui.Call("setUiActive", true).at("data"), true);
  EXPECT_EQ(Delays(1s), delays);
  EXPECT_EQ(Now("auto"), "fast");

  // A group check sends a 0 for each member first, then the delays of those
  // that answered.
  fast.SetDelay(60);
  slow.SetDelay(0);
  EXPECT_EQ(ui.Call("healthCheck", json::string("auto")).at("data"), "");
  auto events = Delays(300ms);
  for (const char* name : {"fast", "slow", "down"}) {
    const auto& values = events[{name, test_url}];
    ASSERT_EQ(values.size(), name == std::string("down") ? 1u : 2u) << name;
    EXPECT_EQ(values.front(), 0) << name;
  }
  // slow is faster now, but by less than the tolerance: fast stays.
  auto slow_now = events[{"slow", test_url}].back(), fast_now = events[{"fast", test_url}].back();
  EXPECT_LT(slow_now, fast_now);
  ChangeProxy("auto", "");  // drops the selection kept for 10 s
  EXPECT_EQ(Now("auto"), "fast");
  ASSERT_EQ(ui.Call("startListener").at("data"), true);
  EXPECT_EQ(Fetch(origin, {&fast, &slow}), 0);

  // By more than the tolerance: slow takes over.
  fast.SetDelay(250);
  EXPECT_EQ(ui.Call("healthCheck", json::string("auto")).at("data"), "");
  ChangeProxy("auto", "");
  EXPECT_EQ(Now("auto"), "slow");
  EXPECT_EQ(Fetch(origin, {&fast, &slow}), 1);
}

TEST_F(GroupsThroughCore, FallbackLeavesAStoppedUpstreamAndComesBackWhenItRestarts) {
  Upstream own;
  ASSERT_TRUE(own.Running());
  Relay first(loop, own.port()), second(loop, upstreams_[0]->port());
  Load(Sprintf(R"({"mixed-port":%d,"proxies":[%s,%s],)"
               R"("proxy-groups":[{"name":"fb","type":"fallback","proxies":["first","second"],)"
               R"("url":"%s","interval":1,"lazy":false}],"rules":["MATCH,fb"]})",
               mixed, Member("first", first.port()), Member("second", second.port()), test_url));
  EXPECT_EQ(Now("fb"), "first");
  EXPECT_EQ(Fetch(origin, {&first, &second}), 0);

  own.Stop();
  EXPECT_TRUE(NowBecomes("fb", "second", 5s));
  EXPECT_EQ(Fetch(origin, {&first, &second}), 1);

  own.Restart();
  ASSERT_TRUE(own.Running());
  first.SetUpstream(own.port());
  EXPECT_TRUE(NowBecomes("fb", "first", 5s));
  EXPECT_EQ(Fetch(origin, {&first, &second}), 0);
}

TEST_F(GroupsThroughCore, LoadBalanceRoundRobinSpreadsAndConsistentHashingSticks) {
  std::vector<std::unique_ptr<Relay>> relays;
  for (int i = 0; i < 3; ++i) relays.push_back(std::make_unique<Relay>(loop, upstreams_[i % 2]->port()));
  std::vector<const Relay*> carriers{relays[0].get(), relays[1].get(), relays[2].get()};
  Origin hashed{loop};
  std::string users;
  for (int i = 0; i < 12; ++i) users += Sprintf(R"(%s"u%d:p")", i ? "," : "", i);
  Load(Sprintf(R"({"mixed-port":%d,"authentication":[%s],"proxies":[%s,%s,%s],"proxy-groups":[)"
               R"({"name":"rr","type":"load-balance","strategy":"round-robin","proxies":["a","b","c"],"url":"%s"},)"
               R"({"name":"ch","type":"load-balance","hash-key":"in-user","proxies":["a","b","c"],"url":"%s"}],)"
               R"("rules":["DST-PORT,%d,rr","DST-PORT,%d,ch","MATCH,REJECT"]})",
               mixed, users, Member("a", relays[0]->port()), Member("b", relays[1]->port()),
               Member("c", relays[2]->port()), test_url, test_url, origin.port, hashed.port));

  std::vector<int> turns;
  for (int i = 0; i < 6; ++i) turns.push_back(Fetch(origin, carriers, "u0"));
  EXPECT_EQ(turns, (std::vector<int>{0, 1, 2, 0, 1, 2}));

  // Keyed by user: one user stays on one upstream, the users spread.
  std::set<int> used;
  for (int i = 0; i < 12; ++i) {
    std::string user = "u" + std::to_string(i);
    int first = Fetch(hashed, carriers, user);
    ASSERT_NE(first, -1) << user;
    EXPECT_EQ(Fetch(hashed, carriers, user), first) << user;
    used.insert(first);
  }
  EXPECT_GE(used.size(), 2u);
}

TEST_F(GroupsThroughCore, OpenConnectionsAndLogLinesReachTheUi) {
  Relay relay(loop, upstreams_[0]->port());
  Origin held{loop};
  Load(Sprintf(R"({"mixed-port":%d,"proxies":[%s],)"
               R"("proxy-groups":[{"name":"pick","type":"select","proxies":["a"]}],"rules":["MATCH,pick"]})",
               mixed, Member("a", relay.port())));
  ASSERT_EQ(ui.Call("startLog").at("data"), true);
  auto next_log = [&](std::chrono::milliseconds limit) -> std::optional<json::object> {
    auto e = ui.Event("log", limit);
    if (!e) return std::nullopt;
    return Data(*e);
  };
  auto payload = [](const json::object& line) { return std::string(line.at("Payload").as_string()); };

  // A connection that ends between two passes is never reported; one held
  // open is, once, with the member and the group that carried it.
  ASSERT_EQ(Fetch(origin, {&relay}), 0);
  std::optional<json::object> line;
  while ((line = next_log(2s)) && payload(*line).find("using pick[a]") == std::string::npos) {
  }
  ASSERT_TRUE(line) << "the connection's line is forwarded";
  EXPECT_EQ(line->at("LogLevel"), "info");
  auto holder = Process::Spawn(
      {"curl", "-s", "--max-time", "12", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed), held.Url("/hold")});
  auto request = ui.Event("request", 9s);
  ASSERT_TRUE(request) << "a pass every 4 s reports the open connection";
  const auto& record = Data(*request);
  EXPECT_EQ(record.at("metadata").as_object().at("destinationPort"), json::string(std::to_string(held.port)));
  EXPECT_EQ(json::Write(record.at("chains")), R"(["a","pick"])");
  auto drain = [&] {
    while (next_log(300ms)) {
    }
  };
  drain();

  // Above the threshold only: an info line stays home, a warning goes out.
  ASSERT_EQ(ui.Call("updateConfig", json::string(R"({"log-level":"warning"})")).at("data"), "");
  ASSERT_EQ(Fetch(origin, {&relay}), 0);
  EXPECT_EQ(ui.Call("setState", json::string("{not json")).at("data"), true);
  line = next_log(2s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("LogLevel"), "warning");
  EXPECT_EQ(payload(*line).rfind("[State] unmarshal failed: ", 0), 0u) << payload(*line);

  // Nothing while the UI is in the background, not even later.
  ASSERT_EQ(ui.Call("setUiActive", false).at("data"), true);
  ui.Call("setState", json::string("[]"));
  EXPECT_FALSE(next_log(500ms));
  ASSERT_EQ(ui.Call("setUiActive", true).at("data"), true);
  EXPECT_FALSE(next_log(300ms));
  ui.Call("setState", json::string(R"({"current-profile-name":5})"));
  line = next_log(2s);
  ASSERT_TRUE(line);
  EXPECT_NE(payload(*line).find("current-profile-name"), std::string::npos) << payload(*line);
}

TEST_F(GroupsThroughCore, ExternalProvidersAndTheStateRecordAnswerAsTheUiExpects) {
  Load(Sprintf(R"({"mixed-port":%d,"proxies":[%s],)"
               R"("proxy-groups":[{"name":"pick","type":"select","proxies":["a"]}],"rules":["MATCH,pick"]})",
               mixed, Member("a", upstreams_[0]->port())));
  auto text = [&](const char* method, const std::string& data) {
    return std::string(ui.Call(method, json::string(data)).at("data").as_string());
  };
  // Only names listed before are known; the groups' own lists are not
  // external providers.
  EXPECT_EQ(text("getExternalProvider", "pick"), "");
  EXPECT_EQ(ui.Call("getExternalProviders").at("data"), "[]");
  EXPECT_EQ(text("getExternalProvider", "pick"), "");
  EXPECT_EQ(text("updateExternalProvider", "pick"), "external provider is not exist");
  EXPECT_EQ(text("sideLoadExternalProvider", R"({"providerName":"pick","data":"proxies: []"})"),
            "external provider is not exist");
  for (const char* bad : {"{nope", R"({"providerName":5,"data":""})", "[1]"})
    EXPECT_NE(text("sideLoadExternalProvider", bad), "") << bad;

  for (const char* doc : {R"({"current-profile-name":"home","bypass-domain":["lan"]})", "{bad", "null"})
    EXPECT_EQ(ui.Call("setState", json::string(doc)).at("data"), true) << doc;
  auto wrong = ui.Call("setState", 5);
  EXPECT_EQ(wrong.at("code"), -1);
  EXPECT_EQ(wrong.at("data"), "invalid data type");
}

}  // namespace
}  // namespace vornik::test
