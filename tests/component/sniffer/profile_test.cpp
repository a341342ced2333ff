// The sniffer as a profile switches it on, driven through core: names
// found in the first bytes route connections of the mixed port by DOMAIN
// rules, and a bad "sniffer" section fails the whole profile.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;

TEST(SnifferProfile, SniffedHostsMeetDomainRulesAndBadSectionsFail) {
  // Nothing here may leave the machine: a namespace with only lo.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot create a network namespace";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  fs::path dir = fs::temp_directory_path() / ("sniff-" + std::to_string(::getpid()));
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "hello.txt") << "hello";
  const int http = FreePort(), mixed = FreePort();
  auto origin = Process::Spawn({"python3", "-m", "http.server", std::to_string(http), "--bind", "127.0.0.1",
                                "--directory", (dir / "www").string()});
  ASSERT_TRUE(WaitListening(http, std::chrono::seconds(10)));

  UiPeer ui;
  ui.Start();
  ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + dir.string() + R"(","version":1})")).at("data"),
            true);
  auto setup = [&](const std::string& sniffer) {
    std::string config = R"({"mixed-port":)" + std::to_string(mixed) + R"(,"log-level":"debug","sniffer":)" +
                         sniffer + R"(,"rules":["DOMAIN,blocked.test,REJECT","MATCH,DIRECT"]})";
    return ui.Call("setupConfig", json::string(R"({"config":)" + config + "}")).at("data");
  };
  EXPECT_EQ(setup(R"({"enable":true,"sniff":{"gopher":{}}})"), "not find the sniffer[gopher]");
  EXPECT_EQ(setup(R"({"enable":true,"sniff":{"HTTP":{"ports":["1-x"]}}})"), "invalid range: 1-x");
  // Without overriding, the found name only feeds the rules: the dial keeps
  // the address the client gave.
  ASSERT_EQ(setup(R"({"enable":true,"sniff":{"HTTP":{"override-destination":false,"ports":[)" +
                  std::to_string(http) + "]}}}"),
            "");
  ASSERT_EQ(ui.Call("startListener").at("data"), true);
  ASSERT_TRUE(WaitListening(mixed));

  const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/hello.txt";
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(mixed);
  auto curl = [&](const std::string& host) {
    auto p = Process::Spawn({"curl", "-s", "--max-time", "8", "-x", proxy, "-H", "Host: " + host, url});
    p.Wait(std::chrono::seconds(15));
    return p.Stdout();
  };
  EXPECT_EQ(curl("allowed.test"), "hello");
  EXPECT_EQ(curl("Blocked.TEST:80"), "");  // sniffed as blocked.test: rejected
  std::string log = ui.Core().Stdout();
  EXPECT_NE(log.find("--> 127.0.0.1:" + std::to_string(http) + " match Domain(blocked.test) using REJECT"),
            std::string::npos)
      << log;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vornik::test
