#include "log/log.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace vornik::log {
namespace {

TEST(Log, StandardOutputLine) {
  ::setenv("TZ", "UTC-1", 1);  // one hour east of UTC
  ::tzset();
  const std::int64_t t = 1767366245'000000042;  // 2026-01-02T15:04:05.000000042Z
  struct Case {
    Level level;
    std::string message, want;
  };
  const Case cases[] = {
      {Level::Info, "plain-text_1.2/x@y^z+", R"(time="2026-01-02T16:04:05.000000042+01:00" level=info msg=plain-text_1.2/x@y^z+)"},
      {Level::Warning, "[TCP] dial failed", R"(time="2026-01-02T16:04:05.000000042+01:00" level=warning msg="[TCP] dial failed")"},
      {Level::Error, "say \"hi\"\n", R"(time="2026-01-02T16:04:05.000000042+01:00" level=error msg="say \"hi\"\n")"},
      {Level::Debug, "", R"(time="2026-01-02T16:04:05.000000042+01:00" level=debug msg=)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.level, c.message, t), c.want);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLine(Level::Info, "x", t), R"(time="2026-01-02T15:04:05.000000042Z" level=info msg=x)");
}

TEST(Log, Levels) {
  EXPECT_EQ(ParseLevel("WARNING").value(), Level::Warning);
  EXPECT_EQ(ParseLevel("silent").value(), Level::Silent);
  EXPECT_EQ(ParseLevel("verbose").error().Message(), "invalid log-level");
  EXPECT_EQ(LevelText(static_cast<Level>(9)), "unknown");
}

TEST(Log, SubscribersGetEveryEventWhateverTheLevel) {
  SetLevel(Level::Silent);
  auto sub = Subscribe();
  Debugln("one %d", 1);
  Errorln("two");
  auto a = sub->Next();
  auto b = sub->Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, "one 1");
  EXPECT_EQ(a->level, Level::Debug);
  EXPECT_EQ(b->payload, "two");
  Unsubscribe(sub);
  EXPECT_FALSE(sub->Next());
  SetLevel(Level::Info);
}

TEST(Log, FullQueueHoldsPublishersUntilDrainedOrClosed) {
  auto sub = Subscribe();
  for (int i = 0; i < 200; ++i) Debugln("fill");
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    Debugln("blocked");
    published = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(published);
  ASSERT_TRUE(sub->Next());
  publisher.join();
  EXPECT_TRUE(published);
  Unsubscribe(sub);  // must not hang with a full queue
}

}  // namespace
}  // namespace vornik::log
