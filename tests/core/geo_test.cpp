// A profile with geo rules loaded through the control channel, routed by
// fixture databases in the home directory; the UI's geo methods; a database
// replaced through "updateGeoData" while traffic runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/geo_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;

// Checks geo rules against small databases built on the spot, with one local web server as the
// target of the traffic (`origin`) and another as the source of downloads (`served`). Each routing
// case is judged from two sides: the body curl receives and the log line that names the matched
// rule. getCountryCode shows which version of the country database the core currently uses. The
// log therefore has to be subscribed before the profile is loaded, and its lines are consumed in
// the order they arrive.
std::string Curl(const std::string& url, int mixed) {
  return CurlVia(url, "socks5h://127.0.0.1:" + std::to_string(mixed), 5);
}

// Serves a directory on 127.0.0.1.
struct Files {
  // The directory must exist before the server that is pointed at it starts.
  explicit Files(fs::path d) : dir(std::move(d)), port(FreePort()) {
    fs::create_directories(dir);
    server.emplace(Process::Spawn({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                   "--directory", dir.string()}));
    // Up to 200 tries 25 ms apart, about 5 seconds. If the server never comes up, the constructor
    // still returns and the tests' requests fail instead.
    for (int i = 0; i < 200; ++i) {
      // A fresh socket for each try, since a socket's state after a failed connect is unspecified.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Files() { fs::remove_all(dir); }
  void Put(const std::string& name, const std::string& content) {
    // Replaces the whole content. The server opens the file for each request, so the next download
    // sees the new version without a restart.
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
  fs::path dir;
  int port;
  std::optional<Process> server;
};

// 127.0.0.0/24 is CN (and 127.0.9.0/24 too in the second version), 127.0.1.0/24 US.
std::string CountryDb(bool second = false) {
  mmdb::Writer w{"GeoLite2-Country"};
  w.Insert("127.0.0.0/24", mmdb::Country("CN"));
  w.Insert("127.0.1.0/24", mmdb::Country("US"));
  if (second) w.Insert("127.0.9.0/24", mmdb::Country("CN"));
  return w.Build();
}

// The log text sits two levels down: the event's data holds a type and its own data, and Payload
// is in there.
std::string Payload(const json::object& event) {
  return std::string(event.at("data").as_object().at("data").as_object().at("Payload").as_string());
}

class GeoProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("geo-core-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "Country.mmdb", std::ios::binary) << CountryDb();
    mmdb::Writer asn{"GeoLite2-ASN"};
    asn.Insert("127.0.2.0/24", mmdb::Asn(64500, "Test AS"));
    std::ofstream(home / "ASN.mmdb", std::ios::binary) << asn.Build();
    // Only cn.example carries the attribute "cn", so the rule test@cn selects one of the two TEST
    // domains, which is the "records: 1" the log must report.
    std::ofstream(home / "GeoSite.dat", std::ios::binary) << dat::List({
        dat::SiteEntry("CN", {{2, "example.cn", {}}}),
        dat::SiteEntry("TEST", {{2, "cn.example", {"cn"}}, {2, "global.example", {}}}),
    });
    origin.Put("hello.txt", "hello from origin");
    ui.Start();
    ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})")).at("data"),
              true);
  }
  void TearDown() override { fs::remove_all(home); }

  // Every download address on the local server: no test reaches further.
  std::string GeoUrls() const {
    // Yields a bare key and value without outer braces, so callers add the commas and braces of
    // their own config.
    return R"("geox-url":{"mmdb":")" + served.Url("Country.mmdb") + R"(","asn":")" + served.Url("ASN.mmdb") +
           R"(","geoip":")" + served.Url("GeoIP.dat") + R"(","geosite":")" + served.Url("GeoSite.dat") + R"("})";
  }

  // Log lines until one contains text.
  bool WaitLog(const std::string& text) {
    // Lines that do not match are thrown away, so texts must be awaited in the order they are
    // logged. The 5 seconds apply to each event and not to the whole search.
    for (;;) {
      auto e = ui.Event("log", std::chrono::seconds(5));
      if (!e) return false;
      if (Payload(*e).find(text) != std::string::npos) return true;
    }
  }

  fs::path home;
  Files origin{fs::temp_directory_path() / ("geo-origin-" + std::to_string(::getpid()))};
  Files served{fs::temp_directory_path() / ("geo-served-" + std::to_string(::getpid()))};
  // Declared last and so destroyed first, ahead of the two servers its core talks to.
  UiPeer ui;
};

TEST_F(GeoProfile, RulesRouteByTheDatabasesAndUpdatesKeepTrafficFlowing) {
  const int mixed = FreePort(), controller = FreePort();
  const std::string port = std::to_string(origin.port);
  // The hosts entries give both example names loopback addresses in different countries, so no
  // name server is involved. Rule order decides the cases below.
  std::string config = R"({"mixed-port":)" + std::to_string(mixed) + R"(,"mode":"rule",)" +
                       R"("external-controller":"127.0.0.1:)" + std::to_string(controller) + R"(",)" +
                       GeoUrls() + "," +
                       R"("hosts":{"cn.example":"127.0.0.1","global.example":"127.0.1.1"},)" +
                       R"("rules":["GEOSITE,test@cn,DIRECT","IP-ASN,64500,REJECT","GEOIP,US,REJECT",)" +
                       R"("GEOIP,CN,DIRECT","SRC-GEOIP,cn,DIRECT","MATCH,REJECT"]})";
  // Both calls come before setupConfig because the GeoSite line awaited next is logged while the
  // profile loads.
  ui.Call("setUiActive", true);
  ui.Call("startLog");
  auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + config + "}"));
  ASSERT_EQ(reply.at("data"), "") << json::Write(reply);
  ASSERT_TRUE(WaitLog("Finished initial GeoSite rule test@cn => DIRECT, records: 1"));
  EXPECT_EQ(ui.Call("startListener").at("data"), true);

  struct Case {
    std::string url, log, body;
  } cases[] = {
      {"http://cn.example:" + port + "/hello.txt", "--> cn.example:" + port + " match GeoSite(test@cn) using DIRECT",
       "hello from origin"},
      {"http://global.example:" + port + "/hello.txt", "--> global.example:" + port + " match GeoIP(us) using REJECT",
       ""},
      {"http://127.0.2.5:" + port + "/", "--> 127.0.2.5:" + port + " match IPASN(64500) using REJECT", ""},
      {"http://127.0.0.1:" + port + "/hello.txt", "--> 127.0.0.1:" + port + " match GeoIP(cn) using DIRECT",
       "hello from origin"},
      // Nothing listens there: the dial failure names the rule.
      {"http://127.0.3.1:" + port + "/", "dial DIRECT (match SrcGeoIP/cn)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Curl(c.url, mixed), c.body);
    EXPECT_TRUE(WaitLog(c.log));
  }

  // The code is returned in lower case although the database stores "US". An address without an
  // entry and a text that is no address both give "".
  EXPECT_EQ(ui.Call("getCountryCode", json::string("127.0.1.1")).at("data"), "us");
  EXPECT_EQ(ui.Call("getCountryCode", json::string("127.0.5.5")).at("data"), "");
  EXPECT_EQ(ui.Call("getCountryCode", json::string("not an address")).at("data"), "");

  // A wrong-case type does nothing; a broken argument is answered at once.
  served.Put("Country.mmdb", CountryDb(true));
  EXPECT_EQ(ui.Call("updateGeoData", json::string(R"({"geo-type":"mmdb","geo-name":"x"})")).at("data"), "");
  // The "" just returned looks like success, so the probe is needed to show that nothing was
  // loaded: the served file already holds the second version.
  EXPECT_EQ(ui.Call("getCountryCode", json::string("127.0.9.1")).at("data"), "");
  EXPECT_NE(ui.Call("updateGeoData", json::string("{broken")).at("data"), "");
  // GeoSite.dat has not been put on the download server yet, so the server's own 404 text comes
  // through.
  EXPECT_EQ(ui.Call("updateGeoData", json::string(R"({"geo-type":"GeoSite"})")).at("data"),
            "can't download GeoSite database file: 404 File not found");

  // Replace the database again and again while curl keeps fetching through
  // the GEOIP,CN rule: no connection fails.
  std::atomic<bool> stop{false};
  // Counted in the traffic thread and polled from this one, hence atomic.
  std::atomic<int> fetched{0}, failed{0};
  std::thread traffic([&] {
    while (!stop) {
      (Curl("http://127.0.0.1:" + port + "/hello.txt", mixed) == "hello from origin" ? fetched : failed)++;
    }
  });
  for (int round = 0; round < 6; ++round) {
    served.Put("Country.mmdb", CountryDb(round % 2 == 0));
    EXPECT_EQ(ui.Call("updateGeoData", json::string(R"({"geo-type":"MMDB","geo-name":""})")).at("data"), "");
    EXPECT_EQ(ui.Call("getCountryCode", json::string("127.0.9.1")).at("data"), round % 2 == 0 ? "cn" : "");
  }
  while (fetched < 5 && failed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Set only after five fetches or a first failure, so a fast update loop cannot end the test
  // before traffic has really overlapped it. The join must come before the counters are judged.
  stop = true;
  traffic.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(fetched, 5);
  // The download went through the tunnel, which routed it by the rules.
  EXPECT_TRUE(WaitLog("--> 127.0.0.1:" + std::to_string(served.port) + " match GeoIP(cn) using DIRECT"));

  // The controller's update fetches every database; a missing one fails
  // the request with its text, a complete set is taken in.
  auto post = [&](const std::string& path) {
    // curl gives up after 30 seconds, within the 40 allowed for the process, so a hanging update
    // still yields output to check.
    auto p = Process::Spawn({"curl", "-s", "--max-time", "30", "-X", "POST", "-w", " %{http_code}",
                             "http://127.0.0.1:" + std::to_string(controller) + path});
    p.Wait(std::chrono::seconds(40));
    return p.Stdout();
  };
  std::string missing = post("/configs/geo");
  EXPECT_TRUE(missing.ends_with(" 500")) << missing;
  EXPECT_NE(missing.find("404 File not found"), std::string::npos) << missing;
  // Copies the two missing databases from the home directory. GeoIP.dat is still not served, and
  // the update below succeeds without it.
  for (const char* name : {"ASN.mmdb", "GeoSite.dat"}) {
    std::ifstream in(home / name, std::ios::binary);
    served.Put(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // Round 5 left the first version loaded, so a "cn" from the probe at the end can only come from
  // this update.
  served.Put("Country.mmdb", CountryDb(true));
  EXPECT_EQ(post("/upgrade/geo"), " 204");
  EXPECT_EQ(ui.Call("getCountryCode", json::string("127.0.9.1")).at("data"), "cn");
}

TEST_F(GeoProfile, AProfileWhoseDatabaseCannotBeHadFallsBackButTheKernelRuns) {
  // Done before the profile is loaded, so that the IP-ASN rule has to download the database, which
  // `served` does not hold either.
  fs::remove(home / "ASN.mmdb");
  std::string config = "{" + GeoUrls() + R"(,"rules":["IP-ASN,1,DIRECT","MATCH,DIRECT"]})";
  auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + config + "}"));
  EXPECT_NE(std::string(reply.at("data").as_string()).find("can't download ASN.mmdb: 404 File not found"),
            std::string::npos)
      << json::Write(reply);
  // The failed load is reported in the reply's data but does not undo the initTollan made in
  // SetUp.
  EXPECT_EQ(ui.Call("getIsInit").at("data"), true);
}

}  // namespace
}  // namespace vornik::test
