// Health checks and the compatible provider against a real HTTP origin on
// loopback, reached through named direct outbounds.
#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/provider/provider.h"
#include "tests/adapter/provider/peers.h"

namespace vornik::provider::test {
namespace {

using Ranges = IntRanges<std::uint16_t>;

ProxyPtr Direct(const std::string& name) {
  outbound::DirectOption o;
  o.Name = name;
  return adapter::NewProxy(outbound::NewDirectWithOption(o));
}

std::vector<ProxyPtr> Directs(int n) {
  std::vector<ProxyPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(Direct("d" + std::to_string(i)));
  return out;
}

bool Tested(const ProxyPtr& p, const std::string& url) { return p->ExtraDelayHistories().count(url) > 0; }

class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { adapter::SetProber(nullptr); }
  PeerLoop loop;
  std::shared_ptr<Origin> origin = StartOrigin(loop);
  Runner runner;
};

TEST_F(HealthCheckTest, ChecksMainAndRegisteredUrlsOnDemand) {
  auto proxies = std::vector<ProxyPtr>{Direct("hk-1"), Direct("hk-2"), Direct("us-1")};
  const std::string main = origin->Url("/main"), extra = origin->Url("/extra"), other = origin->Url("/other");
  // No interval (as with `enable: false`): nothing runs until asked.
  auto hc = NewHealthCheck(proxies, main, 0, 0, true, Ranges::Parse("204").value());
  EXPECT_EQ(hc->Timeout(), std::chrono::milliseconds(5000));
  hc->RegisterTask(extra, {}, "hk-1", 60);
  hc->RegisterTask(" " + extra + " ", Ranges::Parse("200").value(), "hk-2", 60);  // same URL: patterns join
  hc->RegisterTask(other, {}, "", 0);                                            // every proxy
  hc->RegisterTask(main, {}, "us", 0);                                            // the main URL: ignored
  hc->RegisterTask("  ", {}, "", 0);                                              // ignored
  EXPECT_EQ(hc->Interval(), std::chrono::seconds(60));  // taken from the first task

  runner.Run(hc->Check());
  for (const auto& p : proxies) {
    EXPECT_TRUE(Tested(p, main)) << p->Name();
    EXPECT_TRUE(Tested(p, other)) << p->Name();
    EXPECT_TRUE(p->AliveForTestUrl(main));
  }
  EXPECT_TRUE(Tested(proxies[0], extra));
  EXPECT_TRUE(Tested(proxies[1], extra));
  EXPECT_FALSE(Tested(proxies[2], extra));
  // The first registration's expected statuses stay: 204 is fine.
  EXPECT_TRUE(proxies[1]->AliveForTestUrl(extra));
  EXPECT_EQ(origin->requests, 3 + 2 + 3);
}

TEST_F(HealthCheckTest, WithoutMainUrlOnlyTasksRun) {
  LogTap tap;
  auto proxies = Directs(2);
  auto hc = NewHealthCheck(proxies, "", 0, 30, false, Ranges::Parse("200").value());
  EXPECT_EQ(hc->Interval(), std::chrono::seconds(0));  // an empty URL has no loop
  EXPECT_TRUE(hc->ExpectedStatus().Empty());
  runner.Run(hc->Check());
  EXPECT_EQ(origin->requests, 0);
  // The tap's reader may still be moving the line over.
  EXPECT_TRUE(tap.WaitFor("Health Check has been skipped due to testUrl is empty"));
  EXPECT_EQ(tap.Count("Health Check has been skipped due to testUrl is empty"), 1);
}

TEST_F(HealthCheckTest, CoalescesChecksWithinASecond) {
  origin->delay_ms = 200;
  auto proxies = Directs(2);
  auto hc = NewHealthCheck(proxies, origin->Url(), 0, 0, true, {});
  // Two at once share one run; one right after reuses it.
  std::thread other([&] { runner.Run(hc->Check()); });
  runner.Run(hc->Check());
  other.join();
  runner.Run(hc->Check());
  EXPECT_EQ(origin->requests, 2);
  std::this_thread::sleep_for(1100ms);
  runner.Run(hc->Check());
  EXPECT_EQ(origin->requests, 4);
}

TEST_F(HealthCheckTest, CapsConcurrencyAndTimesOutSlowTests) {
  origin->delay_ms = 150;
  auto proxies = Directs(25);
  auto hc = NewHealthCheck(proxies, origin->Url(), 0, 0, true, {});
  runner.Run(hc->Check());
  EXPECT_EQ(origin->requests, 25);
  EXPECT_LE(origin->max_in_flight, static_cast<int>(kCheckConcurrency));
  EXPECT_GE(origin->max_in_flight, 2);

  // A test past the time-out is a failed measurement, and the check ends.
  std::this_thread::sleep_for(1100ms);
  origin->delay_ms = 3000;
  auto slow = NewHealthCheck({proxies[0]}, origin->Url("/slow"), 300, 0, true, {});
  auto start = std::chrono::steady_clock::now();
  runner.Run(slow->Check());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(proxies[0]->AliveForTestUrl(origin->Url("/slow")));
  EXPECT_EQ(proxies[0]->LastDelayForTestUrl(origin->Url("/slow")), kNoDelay);
}

TEST_F(HealthCheckTest, LazyLoopSkipsUntilTouched) {
  LogTap tap;
  auto proxies = Directs(1);
  auto hc = NewHealthCheck(proxies, origin->Url(), 0, 1, true, {});
  runner.Run(hc->Start());
  // The loop checks once at start, then skips ticks nobody touched.
  ASSERT_TRUE(tap.WaitFor("Skip once health check because we are lazy", 3s));
  EXPECT_EQ(origin->requests, 1);
  // Touched within the interval, the next tick tests again (a second later
  // than the first check, so not coalesced).
  hc->Touch();
  EXPECT_TRUE(Eventually([&] { return origin->requests >= 2; }, 3s));
  hc->Close();
  int after_close = origin->requests;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(origin->requests, after_close);
}

TEST_F(HealthCheckTest, EagerLoopTestsEveryTick) {
  auto proxies = Directs(1);
  auto hc = NewHealthCheck(proxies, origin->Url(), 0, 1, false, {});
  runner.Run(hc->Start());
  EXPECT_TRUE(Eventually([&] { return origin->requests >= 2; }, 5s));
  hc->Close();
}

TEST(CompatibleProvider, NeedsAProxyAndDescribesItself) {
  auto hc = NewHealthCheck({}, "https://example.com/204", 0, 0, true, Ranges::Parse("204/300-399").value());
  EXPECT_EQ(NewCompatibleProvider("empty", {}, hc).error().Message(), "provider need one proxy at least");

  auto proxies = std::vector<ProxyPtr>{Direct("a"), Direct("b")};
  auto pd = NewCompatibleProvider("g", proxies, hc).value();
  EXPECT_EQ(pd->Name(), "g");
  EXPECT_EQ(pd->VehicleType(), VehicleType::Compatible);
  EXPECT_EQ(pd->Count(), 2u);
  EXPECT_EQ(pd->Version(), 0u);
  EXPECT_EQ(pd->HealthCheckURL(), "https://example.com/204");
  auto j = pd->MarshalJSON().value();
  EXPECT_EQ(j.at("name"), "g");
  EXPECT_EQ(j.at("type"), "Proxy");
  EXPECT_EQ(j.at("vehicleType"), "Compatible");
  EXPECT_EQ(j.at("testUrl"), "https://example.com/204");
  EXPECT_EQ(j.at("expectedStatus"), "204/300-399");
  EXPECT_EQ(j.at("updatedAt"), "0001-01-01T00:00:00Z");
  ASSERT_EQ(j.at("proxies").as_array().size(), 2u);
  EXPECT_EQ(j.at("proxies").as_array()[1].at("name"), "b");
  EXPECT_FALSE(j.contains("subscriptionInfo"));
}

TEST(CompatibleProvider, ReleasingTheLastHandleEndsItsLoop) {
  PeerLoop loop;
  auto origin = StartOrigin(loop);
  Runner runner;
  auto hc = NewHealthCheck(Directs(1), origin->Url(), 0, 1, false, {});
  std::weak_ptr<HealthCheck> weak = hc;
  {
    auto pd = NewCompatibleProvider("g", Directs(1), std::move(hc)).value();
    EXPECT_FALSE(runner.Run(pd->Initial()));
  }
  // The loop held only the health check, and ends on its next wake-up.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }, 3s));
}

}  // namespace
}  // namespace vornik::provider::test
