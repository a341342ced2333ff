// The control channel end to end: the test plays the UI.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

// Plays the UI against a running core: requests go out as one JSON object per line, and replies
// are compared either as whole text or field by field. Tests that care about framing or reply
// order use Write and Read directly, while the others use Call, which pairs one request with its
// reply. Where a test looks at the core's output, it first waits for the process to end, so the
// captured text is complete. The parameterized tests run once over TCP and once over a Unix
// socket; the last test starts the binary by itself, with no peer.
std::string Line(const json::object& o) { return json::Write(o); }

// googletest builds a new fixture object for each test and sets the parameter before constructing
// it, so GetParam() may be used in the member initializer. Init state and log subscriptions
// therefore never carry over between tests.
class Channel : public ::testing::TestWithParam<UiPeer::Via> {
 protected:
  void SetUp() override { ui.Start(); }
  UiPeer ui{GetParam()};
};

TEST_P(Channel, RejectsUnknownMethodsAndWrongDataTypes) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":"a","method":"nope"})", R"({"id":"a","method":"nope","data":"unknown method: nope","code":-1})"},
      {R"({"id":"b","method":"GetIsInit"})",
       R"({"id":"b","method":"GetIsInit","data":"unknown method: GetIsInit","code":-1})"},
      {R"({"ID":"c","method":"getIsInit"})", R"({"id":"c","method":"getIsInit","data":false,"code":0})"},
      {R"({"id":"x","Id":"d","method":"getCoreVersion"})",
       R"({"id":"d","method":"getCoreVersion","data":"v1.19.33","code":0})"},
      {R"({"id":"e","method":"setState","data":5})",
       R"({"id":"e","method":"setState","data":"invalid data type","code":-1})"},
      {R"({"id":"f","method":"setState","data":null})",
       R"({"id":"f","method":"setState","data":"invalid data type","code":-1})"},
      {R"({"id":"g","method":"setState"})", R"({"id":"g","method":"setState","data":"invalid data type","code":-1})"},
      {R"({"id":"h","method":"healthCheck","data":5})", R"({"id":"h","method":"healthCheck","data":"","code":0})"},
      {R"({"id":"i","method":"setScreenActive","data":"yes"})",
       R"({"id":"i","method":"setScreenActive","data":true,"code":0})"},
      {R"({"id":"<&>","method":"forceGc"})", R"({"id":"\u003c\u0026\u003e","method":"forceGc","data":true,"code":0})"},
      {"{\"id\":\"k\xff\",\"method\":\"nope\"}", R"({"id":"k�","method":"nope","data":"unknown method: nope","code":-1})"},
  };
  for (const auto& c : cases) {
    ui.Write(c.request + "\n");
    auto reply = ui.Read();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(Line(*reply), c.reply) << c.request;
  }
}

TEST_P(Channel, SkipsUndecodableLinesAndGoesOn) {
  // Three kinds of bad line: empty, malformed, and valid JSON that is not an object. Each must
  // cost one diagnostic and leave the channel usable.
  ui.Write("\n");
  ui.Write("{not json\n");
  ui.Write("[1,2]\n");
  auto reply = ui.Call("getIsInit");
  EXPECT_EQ(reply.at("data"), false);
  // Nothing was answered for the bad lines: the next line read is the reply.
  EXPECT_TRUE(ui.events.empty());
  ui.CloseChannel();
  ASSERT_EQ(ui.Core().Wait(5s), 0);
  auto out = ui.Core().Stdout();
  std::size_t diagnostics = 0;
  // Stepping `at` one past each hit keeps find from returning the same match again.
  for (std::size_t at = 0; (at = out.find("startServer: invalid action json: ", at)) != std::string::npos; ++at)
    ++diagnostics;
  EXPECT_EQ(diagnostics, 3u) << out;
}

TEST_P(Channel, AnswersTheNoKernelMethods) {
  EXPECT_EQ(ui.Call("getCoreVersion").at("data"), "v1.19.33");
  auto memory = ui.Call("getMemory");
  ASSERT_TRUE(memory.at("data").is_string());
  EXPECT_GT(std::stoull(std::string(memory.at("data").as_string())), 1000u);
  EXPECT_EQ(ui.Call("forceGc").at("data"), true);
  EXPECT_EQ(ui.Call("setScreenActive", true).at("data"), true);

  // The flag is followed through its whole life: false at first, true after initTollan, false
  // again after shutdown.
  EXPECT_EQ(ui.Call("getIsInit").at("data"), false);
  auto home = std::filesystem::temp_directory_path() / "quorvex-home";
  json::object init{{"home-dir", home.string()}, {"version", 1}};
  // The argument is JSON text inside a JSON string, so the object is serialized once here and once
  // more as part of the request.
  EXPECT_EQ(ui.Call("initTollan", json::string(json::Write(init))).at("data"), true);
  EXPECT_EQ(ui.Call("getIsInit").at("data"), true);
  EXPECT_EQ(ui.Call("initTollan", "{broken").at("data"), false);
  EXPECT_EQ(ui.Call("shutdown").at("data"), true);
  EXPECT_EQ(ui.Call("getIsInit").at("data"), false);
}

TEST_P(Channel, QuickRequestOvertakesSlowOne) {
  // getConfig reads its file off the I/O threads; a FIFO keeps it waiting.
  auto fifo = std::filesystem::temp_directory_path() / ("quorvex-fifo-" + std::to_string(::getpid()));
  // mkfifo fails if the path exists, and both transports use the same name when they run in one
  // process.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer opens it, so this request cannot finish
  // before the test writes to it.
  ui.Write(R"({"id":"slow","method":"getConfig","data":")" + fifo.string() + "\"}\n");
  ui.Write(R"({"id":"quick","method":"getIsInit"})" "\n");
  auto first = ui.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("id"), "quick");
  // The temporary stream closes at the end of the statement, which gives the reader its end of
  // file and lets getConfig complete.
  std::ofstream(fifo) << "mixed-port: 7890\n";
  auto second = ui.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("id"), "slow");
  EXPECT_EQ(second->at("code"), 0);
  std::filesystem::remove(fifo);
}

TEST_P(Channel, GetConfigRejectsMissingFile) {
  auto reply = ui.Call("getConfig", "/nonexistent/profile.yaml");
  EXPECT_EQ(reply.at("code"), -1);
  EXPECT_NE(std::string(reply.at("data").as_string()).find("No such file"), std::string::npos);
}

TEST_P(Channel, FinalLineWithoutNewlineIsNotServed) {
  ui.Write(R"({"id":"late","method":"getIsInit"})");
  ::usleep(100'000);
  // The pause before this gives the unfinished line time to arrive, so the core holds a partial
  // request when the channel ends. It must still exit with status 0.
  ui.CloseChannel();
  EXPECT_EQ(ui.Core().Wait(5s), 0);
}

TEST_P(Channel, CrashRepliesThenEndsWithStatusTwo) {
  // The reply has to be received before the process ends, so the order here is reply, exit status,
  // then stderr.
  auto reply = ui.Call("crash");
  EXPECT_EQ(reply.at("data"), true);
  EXPECT_EQ(ui.Core().Wait(5s), 2);
  EXPECT_NE(ui.Core().Stderr().find("handle invoke crash"), std::string::npos);
}

TEST_P(Channel, ForwardsLogLinesOnlyWhileTheUiIsActive) {
  ui.Call("initTollan", R"({"home-dir":"/tmp"})");
  ui.Call("startLog");
  ui.Call("forceGc");  // logs "[APP] request force GC"
  auto event = ui.Event("log");
  ASSERT_TRUE(event);
  // An event has the shape of a reply but carries an empty id, since it answers no request.
  EXPECT_EQ(Line(*event),
            R"({"id":"","method":"message","data":{"type":"log","data":{"LogLevel":"info","Payload":"[APP] request force GC"}},"code":0})");

  ui.Call("setUiActive", false);
  ui.Call("forceGc");
  // Silence can only be shown by letting the full 500 ms pass.
  EXPECT_FALSE(ui.Event("log", 500ms));
  ui.Call("setUiActive", true);
  ui.Call("startLog");  // a second subscription replaces the first
  ui.Call("forceGc");
  // Exactly one event may come: had both subscriptions stayed alive, the second wait would find a
  // duplicate.
  EXPECT_TRUE(ui.Event("log"));
  EXPECT_FALSE(ui.Event("log", 500ms));
}

INSTANTIATE_TEST_SUITE_P(Transports, Channel, ::testing::Values(UiPeer::Via::Tcp, UiPeer::Via::Unix),
                         [](const auto& info) { return info.param == UiPeer::Via::Tcp ? "Tcp" : "Unix"; });

TEST(CoreProgram, StartsOnlyWithAnAddress) {
  auto none = Process::Spawn({CORE_BINARY});
  EXPECT_EQ(none.Wait(5s), 1);
  EXPECT_EQ(none.Stdout(), "Arguments error\n");

  // Nobody listens on port 1 or at that path: one try, status 0.
  for (std::string address : {"1", "/nonexistent/ui.sock"}) {
    auto refused = Process::Spawn({CORE_BINARY, address});
    EXPECT_EQ(refused.Wait(5s), 0) << address;
    // rfind with position 0 tests for a prefix only; the text after it depends on the system
    // error.
    EXPECT_EQ(refused.Stdout().rfind("startServer: connection failed: ", 0), 0u) << refused.Stdout();
  }
}

}  // namespace
}  // namespace vornik::test
