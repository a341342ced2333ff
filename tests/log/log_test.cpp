/*
 * Checks how a log line is formatted, how levels are parsed and how lines reach subscribers. A
 * published line is queued for a subscriber if it reaches that subscriber's floor, which is either
 * fixed at Subscribe or follows the global level. The global level and the time zone are
 * process-wide, so the tests that change the level set it back to Info before they end.
 */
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
  // The digits after the separator are nanoseconds, so 42 must be printed with its leading zeros
  // as .000000042.
  const std::int64_t t = 1767366245'000000042;  // 2026-01-02T15:04:05.000000042Z
  struct Case {
    Level level;
    std::string message, want;
  };
  // The message stays bare while it has plain characters; a space, bracket, quote or newline
  // brings quotes and escapes.
  const Case cases[] = {
      {Level::Info, "plain-text_1.2/x@y^z+", R"(time="2026-01-02T16:04:05.000000042+01:00" level=info msg=plain-text_1.2/x@y^z+)"},
      {Level::Warning, "[TCP] dial failed", R"(time="2026-01-02T16:04:05.000000042+01:00" level=warning msg="[TCP] dial failed")"},
      {Level::Error, "say \"hi\"\n", R"(time="2026-01-02T16:04:05.000000042+01:00" level=error msg="say \"hi\"\n")"},
      {Level::Debug, "", R"(time="2026-01-02T16:04:05.000000042+01:00" level=debug msg=)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.level, c.message, t), c.want);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same instant now reads 15:04, and a zero offset is written as Z instead of +00:00.
  EXPECT_EQ(FormatLine(Level::Info, "x", t), R"(time="2026-01-02T15:04:05.000000042Z" level=info msg=x)");
}

TEST(Log, Levels) {
  EXPECT_EQ(ParseLevel("WARNING").value(), Level::Warning);
  EXPECT_EQ(ParseLevel("silent").value(), Level::Silent);
  EXPECT_EQ(ParseLevel("verbose").error().Message(), "invalid log-level");
  // A value outside the named levels must still give a text.
  EXPECT_EQ(LevelText(static_cast<Level>(9)), "unknown");
}

TEST(Log, SubscribersGetLinesFromTheirFloor) {
  SetLevel(Level::Info);
  auto following = Subscribe();
  auto everything = Subscribe(Level::Debug);
  // Debug is wanted although the global level is Info, because one subscriber asked for it; that
  // ends once it unsubscribes.
  EXPECT_TRUE(Wanted(Level::Debug));
  Debugln("one %d", 1);
  Errorln("two");
  auto a = everything->Next();
  auto b = everything->Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, "one 1");
  EXPECT_EQ(a->level, Level::Debug);
  EXPECT_EQ(b->payload, "two");
  // The debug line never entered the queue of the one that follows "info".
  auto c = following->TryNext();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, "two");
  EXPECT_FALSE(following->TryNext());
  Unsubscribe(everything);
  // Next returns empty on a closed, drained subscription instead of blocking, which lets a reader
  // loop end.
  EXPECT_FALSE(everything->Next());
  EXPECT_TRUE(everything->Finished());
  EXPECT_FALSE(Wanted(Level::Debug));
  SetLevel(Level::Silent);
  Errorln("nobody");
  EXPECT_FALSE(following->TryNext());
  Unsubscribe(following);
  SetLevel(Level::Info);
}

// A reader that stops must never hold up the threads that log.
TEST(Log, FullQueueDropsAndSaysSoOnceDrained) {
  SetLevel(Level::Silent);
  auto sub = Subscribe(Level::Debug);
  int ready = 0;
  sub->OnReady([&] { ++ready; });
  // The queue holds 200 lines: 0 to 199 stay and the newest 50 are dropped.
  for (int i = 0; i < 250; ++i) Debugln("line %d", i);  // returns although nobody reads
  EXPECT_EQ(ready, 1);  // only the first line found the queue empty
  for (int i = 0; i < 200; ++i) {
    auto e = sub->TryNext();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload, Sprintf("line %d", i));
  }
  auto gap = sub->TryNext();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->level, Level::Warning);
  EXPECT_EQ(gap->payload, "[Log] 50 lines dropped: the log reader fell behind");
  EXPECT_FALSE(sub->TryNext());
  Debugln("after");
  // The callback fires when an empty queue gets a line, so a reader has to drain it fully before
  // waiting again.
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(sub->TryNext()->payload, "after");
  Unsubscribe(sub);
  EXPECT_EQ(ready, 3);  // closing wakes the reader too
  EXPECT_TRUE(sub->Finished());
  SetLevel(Level::Info);
}

}  // namespace
}  // namespace vornik::log
