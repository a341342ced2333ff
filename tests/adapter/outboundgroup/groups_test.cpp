// Groups end to end: socks5 members served by microsocks behind relays that
// slow them down or refuse them, health-checked against a loopback origin,
// carrying connections to a loopback echo server.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/outboundgroup.h"
#include "tests/adapter/provider/peers.h"

namespace vornik::outboundgroup::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using provider::test::Eventually;
using provider::test::LogTap;
using provider::test::Relay;
using provider::test::Runner;
using Program = outbound::test::Program;
using outbound::test::tcp;

constexpr int kMembers = 3;

class GroupsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto& s : socks_) {
      s = outbound::test::StartMicrosocks();
      if (!s->error.empty()) return;
    }
  }
  static void TearDownTestSuite() {
    for (auto& s : socks_) s.reset();
  }

  void SetUp() override {
    for (auto& s : socks_)
      if (!s || !s->error.empty()) GTEST_SKIP() << (s ? s->error : "microsocks did not start");
    adapter::SetProber(nullptr);
    adapter::SetUnifiedDelay(false);
    proxies_["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
    proxies_["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    for (int i = 0; i < kMembers; ++i) {
      relays_.push_back(std::make_unique<Relay>(loop_, socks_[i]->port));
      Member(std::string(1, char('a' + i)), relays_.back()->port());
    }
  }

  // A socks5 member named name at 127.0.0.1:port.
  void Member(const std::string& name, std::uint16_t port) {
    auto node = YAML::Load("{type: socks5, server: 127.0.0.1}");
    node["name"] = name;
    node["port"] = port;
    proxies_[name] = adapter::ParseProxy(node).value();
  }

  ProxyPtr Group(const std::string& yaml) {
    auto node = YAML::Load(yaml);
    node["url"] = url_;
    std::map<std::string, ProxyProviderPtr> providers;
    auto g = ParseProxyGroup(node, proxies_, providers, {}, {});
    EXPECT_TRUE(g.ok()) << g.error().Message();
    if (!g) return nullptr;
    providers_.push_back(providers.begin()->second);
    return adapter::NewProxy(std::move(g).value());
  }

  // Tests every member now, as the group's health checks do.
  std::map<std::string, std::uint16_t> Check(const ProxyPtr& g) {
    return runner_.Run(AsGroup(g)->URLTest(url_, {})).value_or({});
  }

  // Dials the echo server through the group; which relay carried it, or -1.
  int Dial(const ProxyPtr& g, Metadata md = {}) {
    std::vector<int> before;
    for (const auto& r : relays_) before.push_back(r->Accepted());
    if (!md.DstIP.Valid() && md.Host.empty()) md.DstIP = *IpAddr::Parse("127.0.0.1");
    md.DstPort = echo_;
    bool ok = runner_.Run([](ProxyPtr g, Metadata md) -> asio::awaitable<bool> {
      auto c = co_await g->DialContext(md);
      if (!c) co_return false;
      char out[4] = {'p', 'i', 'n', 'g'}, in[4] = {};
      auto [wec, w] = co_await asio::async_write(**c, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      auto [rec, r] = co_await asio::async_read(**c, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      (*c)->Close();
      co_return !wec && !rec && std::equal(in, in + 4, out) && (*c)->Chains().size() == 2 &&
          (*c)->Chains()[1] == g->Name();
    }(g, md));
    if (!ok) return -1;
    for (std::size_t i = 0; i < relays_.size(); ++i)
      if (relays_[i]->Accepted() != before[i]) return static_cast<int>(i);
    return -1;
  }

  static inline std::unique_ptr<Program> socks_[kMembers];
  outbound::test::PeerLoop loop_;
  std::shared_ptr<provider::test::Origin> origin_ = provider::test::StartOrigin(loop_);
  std::string url_ = origin_->Url();
  std::uint16_t echo_ = outbound::test::StartTcpEcho(loop_, "127.0.0.1");
  std::vector<std::unique_ptr<Relay>> relays_;
  std::map<std::string, ProxyPtr> proxies_;
  std::vector<ProxyProviderPtr> providers_;
  Runner runner_;
};

TEST_F(GroupsE2E, UrlTestPicksTheFastestWithinTolerance) {
  auto g = Group("{name: auto, type: url-test, proxies: [c, b, a], tolerance: 150}");
  auto* group = AsGroup(g);
  // Each relay chunk is held back: a test costs about three of them.
  relays_[2]->SetDelay(100);  // c, first in the list
  relays_[1]->SetDelay(50);   // b, about 150 ms
  relays_[0]->SetDelay(0);    // a
  EXPECT_EQ(Check(g).size(), 3u);
  EXPECT_EQ(group->Now(), "a");
  EXPECT_EQ(Dial(g), 0);

  // b is now faster, but not by more than the tolerance: a stays.
  relays_[0]->SetDelay(30);
  relays_[1]->SetDelay(0);
  Check(g);
  AsSelectAble(g)->ForceSet("");  // forget the cached choice
  EXPECT_EQ(group->Now(), "a");

  // Now by more: b takes over.
  relays_[0]->SetDelay(80);
  Check(g);
  AsSelectAble(g)->ForceSet("");
  EXPECT_EQ(group->Now(), "b");
  EXPECT_EQ(Dial(g), 1);

  // A pinned member is used while it lives, whatever its delay.
  ASSERT_FALSE(runner_.Run(AsSelectAble(g)->Set("c")));
  EXPECT_EQ(group->Now(), "c");
  EXPECT_EQ(Dial(g), 2);
}

TEST_F(GroupsE2E, UrlTestWithEveryMemberDeadUsesTheFirst) {
  auto g = Group("{name: auto, type: url-test, proxies: [b, a, c]}");
  for (auto& r : relays_) r->SetDown(true);
  EXPECT_TRUE(Check(g).empty());
  EXPECT_EQ(runner_.Run(AsGroup(g)->URLTest(url_, {})).error().Message(), "get delay: all proxies timeout");
  EXPECT_EQ(AsGroup(g)->Now(), "b");
}

TEST_F(GroupsE2E, FallbackMovesOnAndComesBack) {
  auto g = Group("{name: fb, type: fallback, proxies: [a, b, c]}");
  auto* group = AsGroup(g);
  Check(g);
  EXPECT_EQ(group->Now(), "a");
  EXPECT_EQ(Dial(g), 0);

  relays_[0]->SetDown(true);
  Check(g);
  EXPECT_EQ(group->Now(), "b");
  EXPECT_EQ(Dial(g), 1);

  relays_[0]->SetDown(false);
  Check(g);
  EXPECT_EQ(group->Now(), "a");

  // A pinned member that dies is forgotten for the next live one after it.
  ASSERT_FALSE(runner_.Run(AsSelectAble(g)->Set("b")));
  EXPECT_EQ(group->Now(), "b");
  relays_[1]->SetDown(true);
  Check(g);
  EXPECT_EQ(group->Now(), "c");
  EXPECT_EQ(g->MarshalJSON().value().at("fixed"), "");
  relays_[1]->SetDown(false);
  Check(g);
  EXPECT_EQ(group->Now(), "a");

  // Picking a dead member tests it at once.
  relays_[2]->SetDown(true);
  Check(g);
  relays_[2]->SetDown(false);
  ASSERT_FALSE(runner_.Run(AsSelectAble(g)->Set("c")));
  EXPECT_TRUE(proxies_["c"]->AliveForTestUrl(url_));
  EXPECT_EQ(group->Now(), "c");

  // With every member dead, the first.
  for (auto& r : relays_) r->SetDown(true);
  Check(g);
  EXPECT_EQ(group->Now(), "a");
}

TEST_F(GroupsE2E, RefusedDialStartsAHealthCheckAtOnce) {
  // A member whose server is gone: nothing listens on its port.
  auto stopped = outbound::test::StartMicrosocks();
  ASSERT_TRUE(stopped->error.empty()) << stopped->error;
  Member("gone", stopped->port);
  stopped.reset();
  auto g = Group("{name: fb, type: fallback, proxies: [gone, a]}");
  EXPECT_EQ(AsGroup(g)->Now(), "gone");  // never tested: presumed alive
  EXPECT_EQ(Dial(g), -1);
  // The refusal alone triggers the check, which finds it dead.
  EXPECT_TRUE(Eventually([&] { return AsGroup(g)->Now() == "a"; }));
  EXPECT_EQ(Dial(g), 0);
}

TEST_F(GroupsE2E, RepeatedFailuresActivateAHealthCheck) {
  LogTap tap;
  auto g = Group("{name: fb, type: fallback, proxies: [a, b], max-failed-times: 3}");
  relays_[0]->SetDown(true);  // accepts, then hangs up: not a refusal
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Dial(g), -1);
  EXPECT_TRUE(tap.WaitFor("because fb failed multiple times, activate health check"));
  EXPECT_TRUE(Eventually([&] { return AsGroup(g)->Now() == "b"; }));
  EXPECT_EQ(Dial(g), 1);
}

TEST_F(GroupsE2E, FirstWritesOfHandshakeOnWriteMembersCountAsFailures) {
  LogTap tap;
  // The member's server takes the connection and, while reset is set, drops
  // it at once with a reset; otherwise it swallows what comes.
  auto reset = std::make_shared<std::atomic<bool>>(true);
  auto port = outbound::test::StartScripted(loop_, [reset](tcp::socket& s) -> asio::awaitable<void> {
    if (*reset) {
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
      co_return;
    }
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  });
  auto node = YAML::Load("{name: lazy, type: ss, server: 127.0.0.1, cipher: aes-128-gcm, password: x}");
  node["port"] = port;
  // Shadowsocks sends its header with the first write.
  proxies_["lazy"] = adapter::ParseProxy(node).value();
  auto g = Group("{name: fb, type: fallback, proxies: [lazy, a], max-failed-times: 3}");

  // The dial itself succeeds: nothing is sent before the first write.
  auto first_write = [&] {
    return runner_.Run([](ProxyPtr g, std::uint16_t port) -> asio::awaitable<bool> {
      Metadata md;
      md.DstIP = *IpAddr::Parse("127.0.0.1");
      md.DstPort = port;
      auto c = co_await g->DialContext(md);
      if (!c) co_return false;
      // Lets the reset arrive before the header goes out.
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      char out[4] = {'p', 'i', 'n', 'g'};
      auto [ec, n] = co_await asio::async_write(**c, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      (*c)->Close();
      co_return !ec;
    }(g, echo_));
  };
  auto counted = [&](const std::string& line, int n) {
    return Eventually([&] { return tap.Count(line) == n; });
  };
  EXPECT_FALSE(first_write());
  EXPECT_TRUE(counted("ProxyGroup: fb first failed", 1));
  EXPECT_FALSE(first_write());
  EXPECT_TRUE(counted("ProxyGroup: fb failed count: 2", 1));

  // A good first write starts the count over.
  *reset = false;
  EXPECT_TRUE(first_write());
  *reset = true;
  EXPECT_FALSE(first_write());
  EXPECT_TRUE(counted("ProxyGroup: fb first failed", 2));
  EXPECT_FALSE(first_write());
  EXPECT_TRUE(counted("ProxyGroup: fb failed count: 2", 2));
  EXPECT_EQ(tap.Count("activate health check"), 0);

  EXPECT_FALSE(first_write());
  EXPECT_TRUE(tap.WaitFor("because fb failed multiple times, activate health check"));
  // The check finds the member dead; the next live one takes over.
  EXPECT_TRUE(Eventually([&] { return AsGroup(g)->Now() == "a"; }));
}

TEST_F(GroupsE2E, SelectorNeverCountsFailures) {
  LogTap tap;
  auto g = Group("{name: sel, type: select, proxies: [a, b], max-failed-times: 1}");
  relays_[0]->SetDown(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Dial(g), -1);
  ASSERT_FALSE(runner_.Run(AsSelectAble(g)->Set("b")));
  EXPECT_EQ(Dial(g), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tap.Count("ProxyGroup: sel"), 0);
  EXPECT_EQ(origin_->requests, 0);
}

TEST_F(GroupsE2E, RoundRobinTakesTurnsOverLiveMembers) {
  auto g = Group("{name: lb, type: load-balance, strategy: round-robin, proxies: [a, b, c]}");
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) order.push_back(Dial(g));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0}));
  relays_[1]->SetDown(true);
  Check(g);
  order.clear();
  for (int i = 0; i < 4; ++i) order.push_back(Dial(g));
  EXPECT_EQ(order, (std::vector<int>{2, 0, 2, 0}));
}

Metadata To(const std::string& host, const std::string& src = "10.0.0.1") {
  Metadata md;
  md.Host = host;
  md.SrcIP = *IpAddr::Parse(src);
  md.DstPort = 443;
  return md;
}

TEST_F(GroupsE2E, ConsistentHashingSpreadsBySiteAndAvoidsDeadMembers) {
  auto g = Group("{name: lb, type: load-balance, proxies: [a, b, c]}");
  auto* group = AsGroup(g);
  std::set<std::string> used;
  for (int i = 0; i < 40; ++i) {
    auto site = "site" + std::to_string(i) + ".com";
    auto pick = g->Unwrap(To("www." + site), false)->Name();
    // One site, one member: subdomains and other sources hash alike.
    EXPECT_EQ(g->Unwrap(To("api." + site, "10.0.0.2"), false)->Name(), pick) << site;
    used.insert(pick);
  }
  EXPECT_EQ(used.size(), 3u);

  relays_[1]->SetDown(true);
  Check(g);
  for (int i = 0; i < 40; ++i)
    EXPECT_NE(g->Unwrap(To("site" + std::to_string(i) + ".com"), false)->Name(), "b");
  EXPECT_NE(Dial(g), 1);
  EXPECT_EQ(group->Now(), "");
}

TEST_F(GroupsE2E, StickySessionsKeepASourceOnOneMember) {
  auto g = Group("{name: lb, type: load-balance, strategy: sticky-sessions, proxies: [a, b, c]}");
  std::set<std::string> used;
  for (int i = 0; i < 30; ++i) {
    auto md = To("site.com", "10.0.0." + std::to_string(i));
    auto pick = g->Unwrap(md, true)->Name();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(g->Unwrap(md, true)->Name(), pick);
    used.insert(pick);
  }
  EXPECT_GE(used.size(), 2u);

  // When its member dies, a session moves once and stays on the new one. (A
  // session of the first member could, after four unlucky picks, be left on
  // it dead; the others fall back to a live first member at worst.)
  Metadata md;
  std::string first;
  for (int i = 0; first.empty() || first == "a"; ++i) {
    md = To("site.com", "10.0.1." + std::to_string(i));
    first = g->Unwrap(md, true)->Name();
  }
  relays_[first[0] - 'a']->SetDown(true);
  Check(g);
  auto moved = g->Unwrap(md, true)->Name();
  EXPECT_NE(moved, first);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(g->Unwrap(md, true)->Name(), moved);
}

}  // namespace
}  // namespace vornik::outboundgroup::test
