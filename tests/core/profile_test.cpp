// Loading profiles through the control channel, as the UI does, and real
// traffic from curl through the ports they open.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

// Waits up to 15 s and returns whatever the program printed. The exit status is not looked at, so
// a curl that was refused or timed out shows up only as an empty string, which is what the callers
// test for.
std::string Run(const std::vector<std::string>& argv) {
  auto p = Process::Spawn(argv);
  p.Wait(std::chrono::seconds(15));
  return p.Stdout();
}

// A local origin answering every GET with its path.
struct Origin {
  // The order matters: the directory and the file exist before the server starts, and the
  // constructor then polls until the file is really served. After 100 failed tries it returns all
  // the same, so a server that never came up shows as a failed expectation in the test. The port
  // is part of the directory name, which keeps origins on different ports apart.
  Origin() : port(FreePort()) {
    dir = std::filesystem::temp_directory_path() / ("origin-" + std::to_string(port));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the server runs. It has no trailing newline, because tests compare curl's whole output with
    // it.
    std::ofstream(dir / "hello.txt") << "hello from origin";
    server.emplace(Process::Spawn({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                             "--directory", dir.string()}));
    for (int i = 0; i < 100 && Curl("http://127.0.0.1:" + std::to_string(port) + "/hello.txt", "").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static std::string Curl(const std::string& url, const std::string& proxy) {
    std::vector<std::string> args{"curl", "-s", "--max-time", "5"};
    if (!proxy.empty()) args.insert(args.end(), {"-x", proxy});
    args.push_back(url);
    return Run(args);
  }
  int port;
  std::filesystem::path dir;
  // Empty until the constructor's body has written the file to serve.
  std::optional<Process> server;
};

// The parameters travel as JSON text inside a JSON string, so a test can also send text that is
// not valid JSON. The result is empty when the profile was accepted, otherwise the error text.
std::string SetupProfile(UiPeer& ui, const std::string& params) {
  auto reply = ui.Call("setupConfig", json::string(params));
  return std::string(reply.at("data").as_string());
}

// Googletest builds a new fixture for each test, so each has its own UiPeer. The home directory is
// named after the process id, so tests run in one process share it and find files left by earlier
// ones.
class Profile : public ::testing::Test {
 protected:
  // The peer has to be started before the first call, and the home directory exists before its
  // path is handed over. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ui.Start();
    home = std::filesystem::temp_directory_path() / ("home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})"))
                  .at("data"),
              true);
  }
  UiPeer ui;
  std::filesystem::path home;
};

TEST_F(Profile, RulesCarryCurlTrafficThroughTheMixedPortOnceListening) {
  Origin origin;
  int mixed = FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/hello.txt";
  // The ports are spliced in between raw string pieces. With a mixed port of 41000 and an origin
  // on 42000 the text holds "mixed-port":41000 and the rule "DST-PORT,42000,pick". Everything but
  // the origin's port falls to REJECT, so an answer from the origin shows that the rule, the group
  // and its DIRECT member were used.
  std::string params = R"({"config":{"mixed-port":)" + std::to_string(mixed) + R"(,"mode":"rule",)"
                       R"("proxies":[{"name":"blocked","type":"socks5","server":"127.0.0.1","port":9}],)"
                       R"("proxy-groups":[{"name":"pick","type":"select","proxies":["DIRECT","blocked"]}],)"
                       R"("rules":["DST-PORT,)" + std::to_string(origin.port) + R"(,pick","MATCH,REJECT"]},)"
                       R"("selected-map":{"pick":"DIRECT"}})";
  EXPECT_EQ(SetupProfile(ui, params), "");
  ASSERT_TRUE(ui.Event("loaded")) << "the loaded event comes before the reply";
  EXPECT_EQ(ui.Call("startListener").at("data"), true);
  std::string proxy = "http://127.0.0.1:" + std::to_string(mixed);
  EXPECT_EQ(Origin::Curl(url, proxy), "hello from origin");
  // The same port again with the other protocol: a mixed port has to tell SOCKS5 from HTTP by what
  // the client sends.
  EXPECT_EQ(Origin::Curl(url, "socks5h://127.0.0.1:" + std::to_string(mixed)), "hello from origin");

  // A bad enumeration changes nothing at all, not even the good keys.
  auto bad = ui.Call("updateConfig", json::string(R"({"mode":"none","log-level":"debug"})"));
  EXPECT_EQ(bad.at("data"), "invalid mode");
  // The capital letter is deliberate: a mode is accepted whatever its case here, while an unknown
  // word is refused as above.
  EXPECT_EQ(ui.Call("updateConfig", json::string(R"({"mode":"Direct"})")).at("data"), "");

  EXPECT_EQ(ui.Call("stopListener").at("data"), true);
  // The origin is still running, so the empty answer comes from the closed proxy port.
  EXPECT_EQ(Origin::Curl(url, proxy), "");
  EXPECT_EQ(ui.Call("shutdown").at("data"), true);
  EXPECT_EQ(ui.Call("getIsInit").at("data"), false);
  // Live settings are still accepted after shutdown, when getIsInit already answers false.
  EXPECT_EQ(ui.Call("updateConfig", json::string(R"({"mode":"global"})")).at("data"), "");
}

TEST_F(Profile, BrokenArgumentsAndProfilesFallBackToTheDefaultAndStillLoad) {
  struct Case {
    std::string params;
    // Part of the expected error. An empty text is found in any answer, so for the first case only
    // the check that the answer is not empty has force.
    std::string answer_has;
  } cases[] = {
      {"{not an object", ""},
      {R"({"config":{"proxies":[{"name":"x","type":"nope"}]}})", "unsupport proxy type: nope"},
      {R"({"config":{"mode":"sideways"}})", "invalid mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string answer = SetupProfile(ui, c.params);
    EXPECT_FALSE(answer.empty());
    EXPECT_NE(answer.find(c.answer_has), std::string::npos) << answer;
    // Both the event and getIsInit are checked after a refused profile: the error is reported, yet
    // the kernel ends up loaded.
    EXPECT_TRUE(ui.Event("loaded"));
    EXPECT_EQ(ui.Call("getIsInit").at("data"), true);
  }
  // Here the argument is YAML text. A list of bare numbers as proxies passes while a bad mode does
  // not, so an empty answer is no proof that each proxy entry is well formed.
  EXPECT_EQ(ui.Call("validateConfig", json::string("proxies: [1, 2]\nmode: rule\n")).at("data"), "");
  EXPECT_NE(ui.Call("validateConfig", json::string("mode: sideways\n")).at("data"), "");
}

// The UI's JSON is read by JSON's rules: texts stay texts whatever they look
// like, numbers keep their written form, escaped surrogate pairs are one
// character and a repeated key's last value wins.
TEST_F(Profile, JsonProfilesKeepTheirTextsNumbersAndCharacters) {
  // Each entry is a trap for a reader that guesses types: "true" could turn into a boolean, "08"
  // and "0123" could lose their zero, 1.50 could shrink to 1.5, and "0x10" or "1e3" could become
  // 16 or 1000. The group names its members by the written form, so a changed name would also
  // break those references. The last proxy gives its port as text, which is accepted for a proxy.
  std::string params = R"({"config":{"mode":"direct","MODE":"rule","proxies":[)"
                       R"({"name":"true","type":"socks5","server":"127.0.0.1","port":9,"username":"08","password":"0123"},)"
                       R"({"name":1.50,"type":"http","server":"127.0.0.1","port":9,"server-description":2.50},)"
                       R"({"name":"\uD83C\uDDED\uD83C\uDDF0 HK","type":"http","server":"127.0.0.1","port":9},)"
                       R"({"name":"first","name":"last","type":"http","server":"127.0.0.1","port":9},)"
                       R"({"name":"0x10","type":"http","server":"127.0.0.1","port":9},)"
                       R"({"name":"1e3","type":"http","server":"127.0.0.1","port":"9"}],)"
                       R"("proxy-groups":[{"name":"08","type":"select","proxies":["true","1.50","0x10"]}]},)"
                       R"("selected-map":{"08":"0x10"},"test-url":"http://127.0.0.1:9/a","test-url":"http://127.0.0.1:9/b"})";
  ASSERT_EQ(SetupProfile(ui, params), "");
  auto proxies = ui.Call("getProxies").at("data").as_object();
  for (const char* name : {"true", "1.50", "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK", "last", "0x10", "1e3", "08"})
    EXPECT_TRUE(proxies.contains(name)) << name;
  EXPECT_FALSE(proxies.contains("first"));
  // The name 1.50 would have if it were parsed as a number and printed again.
  EXPECT_FALSE(proxies.contains("1.5E+00"));
  EXPECT_EQ(proxies.at("1.50").as_object().at("serverDescription"), "2.50");
  // The group's first member is "true", so "0x10" can only come from selected-map.
  EXPECT_EQ(proxies.at("08").as_object().at("now"), "0x10");
  EXPECT_EQ(proxies.at("08").as_object().at("testUrl"), "http://127.0.0.1:9/b");
}

// A password that looks like a number reaches the server as written.
TEST_F(Profile, NumberLikePasswordsAuthenticate) {
  if (FindProgram("ss-server").empty()) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  Origin origin;
  int mixed = FreePort(), ss = FreePort();
  // The cipher key is derived from the password's characters, so 123, or 83 from reading 0123 as
  // octal, would give another key and no answer would come back.
  auto server = Process::Spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "0123", "-m",
                                "aes-128-gcm"});
  std::string params = R"({"config":{"mixed-port":)" + std::to_string(mixed) +
                       R"(,"proxies":[{"name":"ss","type":"ss","server":"127.0.0.1","port":)" + std::to_string(ss) +
                       R"(,"cipher":"aes-128-gcm","password":"0123"}],"rules":["MATCH,ss"]}})";
  ASSERT_EQ(SetupProfile(ui, params), "");
  ui.Call("startListener");
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/hello.txt";
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {  // until ss-server listens
    got = Origin::Curl(url, "socks5h://127.0.0.1:" + std::to_string(mixed));
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "hello from origin");
}

// Setup parameters and live settings of the wrong JSON type are refused with
// the decoding failure; setup still loads the default profile.
TEST_F(Profile, WronglyTypedParametersFail) {
  // Plants a proxy named "old". Its absence further down shows that a refused setup replaces the
  // running profile instead of keeping it.
  ASSERT_EQ(SetupProfile(ui, R"({"config":{"proxies":[{"name":"old","type":"http","server":"127.0.0.1","port":9}]}})"),
            "");
  for (std::string params : {R"({"config":5})", R"({"test-url":5})", R"({"selected-map":[1,2]})",
                             R"({"selected-map":{"g":1}})", R"([1])"}) {
    SCOPED_TRACE(params);
    std::string answer = SetupProfile(ui, params);
    EXPECT_NE(answer.find("cannot unmarshal"), std::string::npos) << answer;
    EXPECT_TRUE(ui.Event("loaded"));
  }
  EXPECT_FALSE(ui.Call("getProxies").at("data").as_object().contains("old")) << "the default profile runs";

  Origin origin;
  int mixed = FreePort();
  // This profile names no mixed port, and listening is switched on before the updates. The port
  // therefore opens as soon as an update that sets it is applied, and curl can tell whether one
  // was.
  ASSERT_EQ(SetupProfile(ui, R"({"config":{"rules":["MATCH,DIRECT"]}})"), "");
  ui.Call("startListener");
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/hello.txt";
  std::string proxy = "http://127.0.0.1:" + std::to_string(mixed);
  std::string port = std::to_string(mixed);
  // The last three updates pair a valid mixed-port with one value of the wrong type. If the good
  // key were applied alone, the port would open and MATCH,DIRECT would carry curl to the origin.
  // The vector type is spelled out because the list mixes literals with std::string.
  for (std::string update : std::vector<std::string>{R"({"mixed-port":"7890"})", R"({"mode":5,"mixed-port":)" + port + "}",
                                                     R"({"mixed-port":)" + port + R"(,"ipv6":"yes"})",
                                                     R"({"mixed-port":)" + port + R"(,"tun":{"enable":1}})"}) {
    SCOPED_TRACE(update);
    std::string answer(ui.Call("updateConfig", json::string(update)).at("data").as_string());
    EXPECT_NE(answer.find("cannot unmarshal"), std::string::npos) << answer;
    EXPECT_EQ(Origin::Curl(url, proxy), "") << "nothing changed";
  }
  // The counterpart to the loop: the same port in a well-formed update opens at once, so the empty
  // answers above were not due to the port or the rule.
  EXPECT_EQ(ui.Call("updateConfig", json::string(R"({"mixed-port":)" + std::to_string(mixed) + "}")).at("data"), "");
  EXPECT_EQ(Origin::Curl(url, proxy), "hello from origin");
}

// The UI edits the document as the kernel reads it: decoded over the
// defaults, with the JSON form's keys; a document the kernel refuses fails.
TEST_F(Profile, GetConfigAnswersTheDecodedDocument) {
  // getConfig is given a path, not the text. The file writes "Mode: Global" with capitals and the
  // answer has "mode" and "global", so both key and value come back in normal form.
  auto good = home / "good.yaml";
  std::ofstream(good) << "mixed-port: 7890\nMode: Global\nrules: [\"MATCH,DIRECT\"]\n"
                         "proxies: [{name: a, type: http, server: h, port: 1, password: \"0123\"}]\n";
  auto reply = ui.Call("getConfig", json::string(good.string()));
  ASSERT_EQ(reply.at("code"), 0) << json::Write(reply);
  const auto& doc = reply.at("data").as_object();
  EXPECT_EQ(doc.at("mixed-port"), 7890);
  EXPECT_EQ(doc.at("mode"), "global");
  EXPECT_EQ(doc.at("log-level"), "info") << "defaults are filled in";
  EXPECT_EQ(doc.at("dns").as_object().at("enhanced-mode"), "redir-host");
  EXPECT_EQ(json::Write(doc.at("rule")), R"(["MATCH,DIRECT"])");
  // The rules are answered under "rule", the key of the JSON form, and the YAML spelling is gone.
  // Setup must accept that key too, since the answer is fed back to it below.
  EXPECT_FALSE(doc.contains("rules"));
  EXPECT_EQ(doc.at("proxies").as_array().at(0).as_object().at("password"), "0123");
  // What getConfig answers loads again as it is.
  EXPECT_EQ(SetupProfile(ui, R"({"config":)" + json::Write(doc) + "}"), "");

  auto bad = home / "bad.yaml";
  std::ofstream(bad) << "mode: sideways\n";
  auto refused = ui.Call("getConfig", json::string(bad.string()));
  EXPECT_EQ(refused.at("code"), -1);
  EXPECT_NE(std::string(refused.at("data").as_string()).find("invalid mode"), std::string::npos);
  EXPECT_EQ(ui.Call("getConfig", json::string((home / "missing.yaml").string())).at("code"), -1);
}

TEST_F(Profile, ShadowsocksProxyCarriesTrafficFromTheMixedPort) {
  if (FindProgram("ss-server").empty()) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  Origin origin;
  int mixed = FreePort(), ss = FreePort();
  // Both rounds use the same two ports. Each loads a fresh profile for its cipher, and
  // stopListener at the end closes the mixed port before the next round.
  for (std::string cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    auto server = Process::Spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "s3cret", "-m",
                                  cipher});
    std::string params = R"({"config":{"mixed-port":)" + std::to_string(mixed) +
                         R"(,"proxies":[{"name":"ss","type":"ss","server":"127.0.0.1","port":)" + std::to_string(ss) +
                         R"(,"cipher":")" + cipher + R"(","password":"s3cret"}],"rules":["MATCH,ss"]}})";
    EXPECT_EQ(SetupProfile(ui, params), "");
    ui.Call("startListener");
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/hello.txt";
    std::string got;
    for (int i = 0; i < 50 && got.empty(); ++i) {  // until ss-server listens
      got = Origin::Curl(url, "socks5h://127.0.0.1:" + std::to_string(mixed));
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, "hello from origin");
    auto conns = ui.Call("getConnections");
    EXPECT_NE(std::string(conns.at("data").as_string()).find("downloadTotal"), std::string::npos);
    ui.Call("stopListener");
  }
}

TEST_F(Profile, ProxiesSelectionsAndDelayTests) {
  Origin origin;
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/hello.txt";
  std::string params = R"({"config":{"proxies":[{"name":"dead","type":"socks5","server":"127.0.0.1","port":9,)"
                       R"("server-description":"nowhere"}],)"
                       R"("proxy-groups":[{"name":"pick","type":"select","proxies":["DIRECT","dead"]}],)"
                       R"("rules":["MATCH,pick"]}})";
  ASSERT_EQ(SetupProfile(ui, params), "");

  auto proxies = ui.Call("getProxies").at("data").as_object();
  // DIRECT, REJECT and GLOBAL are not in the profile: the kernel adds them itself.
  for (const char* name : {"DIRECT", "REJECT", "GLOBAL", "pick", "dead"}) EXPECT_TRUE(proxies.contains(name)) << name;
  EXPECT_EQ(proxies.at("dead").as_object().at("serverDescription"), "nowhere");

  // The cases run in order against one group. A missing proxy-name is an error, but an empty one
  // counts as given and is accepted.
  struct Change {
    std::string params, answer;
  } changes[] = {
      {R"({"group-name":"pick"})", "missing group-name or proxy-name"},
      {R"({"group-name":"nope","proxy-name":"DIRECT"})", "Not found group"},
      {R"({"group-name":"DIRECT","proxy-name":"x"})", "Group is not selectable"},
      {R"({"group-name":"pick","proxy-name":"ghost"})", "proxy not exist"},
      {R"({"group-name":"pick","proxy-name":"dead"})", ""},
      {R"({"group-name":"pick","proxy-name":""})", ""},
  };
  for (const auto& c : changes)
    EXPECT_EQ(ui.Call("changeProxy", json::string(c.params)).at("data"), json::string(c.answer)) << c.params;

  // The answer is JSON text inside a string, so it is parsed a second time before its fields can
  // be read.
  auto delay = [&](const std::string& p) {
    return json::Parse(std::string(ui.Call("asyncTestDelay", json::string(p)).at("data").as_string()))->as_object();
  };
  auto unknown = delay(R"({"proxy-name":"ghost","test-url":")" + url + R"(","timeout":2000})");
  // Comparing the written text also pins the order of the keys. For an unknown proxy the url is
  // empty and the value is -1.
  EXPECT_EQ(json::Write(unknown), R"({"url":"","name":"ghost","value":-1})");
  // A timeout of 0 fails even for DIRECT, which reaches the same URL with 3000 below.
  EXPECT_EQ(delay(R"({"proxy-name":"DIRECT","test-url":")" + url + R"(","timeout":0})").at("value"), -1);
  EXPECT_EQ(delay(R"({"proxy-name":"dead","test-url":")" + url + R"(","timeout":2000})").at("value"), -1);
  auto good = delay(R"({"proxy-name":"DIRECT","test-url":")" + url + R"(","timeout":3000})");
  EXPECT_GT(good.at("value").as_int64(), 0);
  // The delay forwarder's start-up passes push measurements too; find ours.
  auto next_delay = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
    // Gives up after limit without an event, and that ends the loops below: they read until the
    // channel has been quiet that long.
    auto e = ui.Event("delay", limit);
    if (!e) return std::nullopt;
    return json::Write(e->at("data").as_object().at("data"));
  };
  bool pushed = false;
  // The whole text is compared, measured value included, so another measurement of DIRECT counts
  // only if it is identical.
  while (auto d = next_delay(std::chrono::seconds(2)))
    if (*d == json::Write(good)) pushed = true;
  EXPECT_TRUE(pushed) << "a successful test is pushed after its answer";

  // Every measurement went out once; a UI coming back gets them all again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Empties the queue first, so that what arrives after the switch below was sent because of it.
  while (next_delay(std::chrono::milliseconds(200))) {
  }
  ui.Call("setUiActive", false);
  ui.Call("setUiActive", true);
  bool resent = false;
  while (auto d = next_delay(std::chrono::seconds(2)))
    if (d->find(R"("name":"DIRECT")") != std::string::npos) resent = true;
  EXPECT_TRUE(resent);
}

TEST_F(Profile, OpenConnectionsAreReportedOnceWhileListening) {
  Origin origin;
  int mixed = FreePort();
  ASSERT_EQ(SetupProfile(ui, R"({"config":{"mixed-port":)" + std::to_string(mixed) + R"(,"rules":["MATCH,DIRECT"]}})"),
            "");
  ui.Call("startListener");
  // A CONNECT tunnel held open across passes of the forwarder.
  auto holder = Process::Spawn(
      {"python3", "-c",
       "import socket,sys,time\n"
       "s=socket.create_connection(('127.0.0.1'," + std::to_string(mixed) + "))\n"
       "s.sendall(b'CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\\r\\n\\r\\n')\n"
       "s.recv(100)\ntime.sleep(12)\n"});
  // 8 s spans two passes of 4 s, so a connection opened just after one pass is still caught by the
  // next.
  auto first = ui.Event("request", std::chrono::seconds(8));
  ASSERT_TRUE(first) << "a pass every 4 s reports the open connection";
  const auto& record = first->at("data").as_object().at("data").as_object();
  EXPECT_EQ(record.at("metadata").as_object().at("destinationPort"), json::string(std::to_string(origin.port)));
  // 4.5 s is longer than one pass. If the first report came at 4 s, this wait ends at 8.5 s, while
  // the holder keeps its tunnel open for 12 s, so the later pass still sees the connection.
  EXPECT_FALSE(ui.Event("request", std::chrono::milliseconds(4500))) << "the same connection is not reported again";
}

TEST(Cli, RunsAProfileUntilCtrlC) {
  Origin origin;
  int mixed = FreePort();
  auto dir = std::filesystem::temp_directory_path() / ("cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "profile.yaml") << "mixed-port: " << mixed << "\n"
                                      << "proxies:\n  - {name: down, type: http, server: 127.0.0.1, port: 9}\n"
                                      << "proxy-groups:\n  - {name: out, type: fallback, proxies: [DIRECT, down]}\n"
                                      << "rules:\n  - DST-PORT," << origin.port << ",out\n  - MATCH,REJECT\n";
  auto cli = Process::Spawn({CLI_BINARY, "run", (dir / "profile.yaml").string(), "--home", (dir / "home").string()});
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/hello.txt";
  std::string got;
  // The front end needs time to start and open the port; until then curl returns nothing and the
  // loop tries again.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = Origin::Curl(url, "http://127.0.0.1:" + std::to_string(mixed));
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "hello from origin");
  ::kill(cli.Pid(), SIGINT);
  // Ctrl-C after a working run is a normal end with status 0, unlike an interrupted start in the
  // next test.
  EXPECT_EQ(cli.Wait(std::chrono::seconds(10)), 0);
  // The log names the rule, the group and the member chosen: the fallback group went through
  // DIRECT, its first entry.
  EXPECT_NE(cli.Stdout().find("match DstPort(" + std::to_string(origin.port) + ") using out[DIRECT]"),
            std::string::npos)
      << cli.Stdout();
  EXPECT_NE(cli.Stdout().find("Vornik shutting down"), std::string::npos);
}

// A kernel that never answers must not hold the terminal: Ctrl-C or SIGTERM
// ends the front end promptly at any point, here while it waits for core to
// connect and while it waits for an answer.
TEST(Cli, StopsPromptlyWhileCoreDoesNotAnswer) {
  auto dir = std::filesystem::temp_directory_path() / ("cli-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string core;  // a stand-in for core
    int signal;
  };
  const Case cases[] = {
      // Connects, reads requests, answers nothing; ends with the channel.
      {"import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
       "while s.recv(4096): pass\n",
       SIGINT},
      {"import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
       "while s.recv(4096): pass\n",
       SIGTERM},
      // Never connects.
      {"import time\ntime.sleep(60)\n", SIGINT},
  };
  for (const auto& c : cases) {
    auto script = dir / "fake-core";
    std::ofstream(script) << "#!/usr/bin/env python3\n" << c.core;
    // The script is executed directly through its first line, so it needs the execute permission.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto cli = Process::Spawn({CLI_BINARY, "run", "--home", (dir / "home").string(), "--core", script.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(cli.Pid(), c.signal);
    auto start = std::chrono::steady_clock::now();
    // The wait is longer than the 3 s allowed below, so a slow stop is reported as slow and only a
    // real hang as still running.
    auto status = cli.Wait(std::chrono::seconds(8));
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_NE(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.core;
  }
}

}  // namespace
}  // namespace vornik::test
