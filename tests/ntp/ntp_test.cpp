/*
 * Tests the NTP query and the sync service against scripted servers and, where it can run, a real
 * chronyd. Queries and the service run on the runtime's thread, while the test thread waits for a
 * future or for a log line. Log lines are the main signal: a test waits for the one it expects and
 * then reads the offset, the fake clock or the server's request count. The service and its offset
 * are process-wide, so ReCreateNTPService replaces the running service, and the offset outlives
 * both the service and the test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.h"
#include "log/log.h"
#include "ntp/client.h"
#include "ntp/ntp.h"
#include "tests/ntp/peers.h"

namespace vornik::ntp {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;
using test::Datagram;
using test::ScriptedServer;

// The kernel's I/O threads, which the service runs on.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Run keeps its thread busy until Stop, so it gets one of its own.
    thread_ = std::thread([] { Runtime::Get().Run(); });
  }
  void TearDown() override {
    // The order matters: the service is stopped while the runtime can still serve it, then Stop
    // lets Run return, and without that the join would not finish.
    ReCreateNTPService({});
    Runtime::Get().Stop();
    thread_.join();
  }

 private:
  std::thread thread_;
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership and
// deletes the object.
[[maybe_unused]] auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Everything the log publishes while it lives, drained as it comes so that
// publishers never wait on a full queue.
class LogCollector {
 public:
  LogCollector() : sub_(log::Subscribe(log::Level::Debug)) {
    // The thread starts in the constructor body, when the mutex, condition variable and vector it
    // uses are already built, although it is declared after them. The subscription is older still,
    // so lines logged before the thread gets going wait in the queue.
    thread_ = std::thread([this] {
      while (auto e = sub_->Next()) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*e));
        cv_.notify_all();
      }
    });
  }
  ~LogCollector() {
    // Closing the subscription makes Next return empty and ends the loop; a join without it would
    // wait forever. The join then keeps the members alive until the thread has left them.
    log::Unsubscribe(sub_);
    thread_.join();
  }

  // Returns copies, so the caller can look at them without the lock while more events arrive.
  std::vector<log::Event> Starting(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return StartingLocked(prefix);
  }
  // Waits until `count` events starting with prefix have arrived.
  bool WaitFor(std::string_view prefix, std::size_t count = 1, milliseconds timeout = 5s) {
    // The predicate runs with the mutex held, hence StartingLocked: Starting would lock the same
    // mutex again. The count covers the collector's whole life, so matching lines from before the
    // call count too.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return StartingLocked(prefix).size() >= count; });
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.payload);
    return out;
  }

 private:
  // The caller must hold mu_.
  std::vector<log::Event> StartingLocked(std::string_view prefix) {
    std::vector<log::Event> out;
    for (const auto& e : events_)
      if (std::string_view(e.payload).starts_with(prefix)) out.push_back(e);
    return out;
  }

  std::shared_ptr<log::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<log::Event> events_;
  std::thread thread_;
};

// Blocks the calling thread until the query ends, so it belongs on a test thread and not on the
// runtime thread that has to do the work.
Result<Response> RunQuery(const std::string& address, milliseconds timeout) {
  auto dial = DirectDialer();
  // co_spawn wants a default-constructible result.
  auto task = [&]() -> asio::awaitable<std::optional<Result<Response>>> {
    // The lambda uses the dialer, address and time-out by reference; they stay valid because get()
    // below does not return before the coroutine is done.
    co_return co_await Query(dial, address, timeout);
  };
  return *asio::co_spawn(Runtime::Get().Executor(), task, asio::use_future).get();
}

// Records the times the service writes, as distance from the system clock at
// the call; `answer` is what the "system" says.
struct FakeClock {
  explicit FakeClock(std::string answer = "") : answer(std::move(answer)) {}
  ClockSetter Setter() {
    // Runs on the service's side while the test thread reads the counters, so both take the lock.
    return [this](system_clock::time_point t) {
      std::lock_guard lock(mu);
      // Storing the distance and not the time makes the check independent of the wall clock: a
      // server 7.5 s ahead gives about 7.5 s.
      written.push_back(t - system_clock::now());
      // Stays false after a single write with a part below a millisecond.
      whole_ms = whole_ms && t.time_since_epoch() % 1ms == nanoseconds::zero();
      return answer.empty() ? Error{} : Error::New(answer);
    };
  }
  std::size_t Writes() {
    std::lock_guard lock(mu);
    return written.size();
  }
  std::string answer;
  std::mutex mu;
  std::vector<nanoseconds> written;
  bool whole_ms = true;  // the system clock is set at millisecond precision
};

// The tests never let the service near the host clock: a setter is always injected.
ServiceSettings Settings(const std::string& server, milliseconds interval, ClockSetter setter = {},
                         bool write_to_system = false) {
  auto hooks = std::make_shared<ServiceHooks>();
  hooks->exchange_timeout = 300ms;
  // Without a setter from the test, a write is itself a test failure, so a service that ignores
  // write_to_system being off is caught even if the test does not look for it.
  hooks->set_clock = setter ? std::move(setter) : [](system_clock::time_point) {
    ADD_FAILURE() << "clock written although write-to-system is off";
    return Error::New("not allowed in tests");
  };
  ServiceSettings s;
  s.server = server;
  s.interval = interval;
  s.write_to_system = write_to_system;
  s.hooks = std::move(hooks);
  return s;
}

ScriptedServer::Responder Skewed(nanoseconds skew) {
  // The skew is captured by value because the responder is called long after this function has
  // returned.
  return [skew](std::span<const std::uint8_t> req) { return std::vector<Datagram>{test::SkewedAnswer(req, skew)}; };
}

// Scheduling on a loaded machine, not the exchange, bounds how exact a
// loopback measurement is.
constexpr nanoseconds kTolerance = 200ms;

// The limit holds in both directions. The skews used in this file lie further apart than 200 ms,
// so a stale offset from another server cannot pass for the expected one.
void ExpectNear(nanoseconds actual, nanoseconds expected) {
  EXPECT_LT(std::chrono::abs(actual - expected), kTolerance)
      << "actual " << actual.count() << "ns, expected " << expected.count() << "ns";
}

class NtpServiceTest : public ::testing::Test {
 protected:
  // Stops the service before the fixture, and with it the log collector, is destroyed.
  void TearDown() override { ReCreateNTPService({}); }
  LogCollector logs;
};

// Below a second the largest fitting unit is used, with trailing zeros of the fraction dropped.
// From a minute up the smaller units are written even when zero, so 90min reads 1h30m0s.
TEST(FormatDurationTest, ReadsLikeGoDurations) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1ms + 1ns, "1.000001ms"},
      {3s + 500ms, "3.5s"},
      {-3s - 500ms, "-3.5s"},
      {90min, "1h30m0s"},
      {61s, "1m1s"},
      {5400s + 500ms, "1h30m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// Answers a valid client must discard; the wait goes on, so each ends in a
// time-out that names the fault. One case shows a bad answer followed by a
// good one is still accepted.
TEST(QueryTest, DiscardsInvalidAnswers) {
  using Edit = std::function<void(Datagram&)>;
  // The edits work on raw packet bytes: byte 0 has the leap bits on top and the mode in its low
  // three bits, byte 1 is the stratum, 12 to 15 the reference id, 24 to 31 the origin timestamp
  // and 40 to 47 the transmit timestamp. Setting both leap bits with 0xc0 marks the server as
  // unsynchronised.
  struct Case {
    const char* name;
    std::vector<Edit> answers;  // each edits a good answer; all are sent in order
    const char* fault;          // "" when the exchange must succeed
  } cases[] = {
      {"wrong origin", {[](Datagram& d) { d[31] ^= 0xff; }}, "origin timestamp mismatch"},
      {"client mode", {[](Datagram& d) { d[0] = (d[0] & ~7) | 3; }}, "not a server answer (mode 3)"},
      {"short", {[](Datagram& d) { d.resize(20); }}, "short answer (20 bytes)"},
      {"kiss of death",
       {[](Datagram& d) {
         // A stratum of 0 turns the reference id into a four-letter code, which the expected
         // message quotes.
         d[1] = 0;
         std::copy_n("RATE", 4, d.begin() + 12);
       }},
       "kiss of death \"RATE\""},
      {"unsynchronised", {[](Datagram& d) { d[0] |= 0xc0; }}, "server clock not synchronised"},
      {"stratum 16", {[](Datagram& d) { d[1] = 16; }}, "server clock not synchronised"},
      {"zero transmit time", {[](Datagram& d) { std::fill_n(d.begin() + 40, 8, 0); }}, "zero transmit timestamp"},
      {"garbage", {[](Datagram& d) { d.assign(64, 0x5a); }}, "not a server answer"},
      {"bad then good", {[](Datagram& d) { d[24] ^= 1; }, [](Datagram&) {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](std::span<const std::uint8_t> req) {
      std::vector<Datagram> out;
      for (const auto& edit : c.answers) {
        out.push_back(test::SkewedAnswer(req, 2s));
        // Edits the datagram already in the list, so each one starts from a fresh good answer.
        edit(out.back());
      }
      return out;
    });
    // Every case but the last runs for the full 300 ms, because a discarded answer does not end
    // the wait.
    auto r = RunQuery(server.Address(), 300ms);
    if (*c.fault == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ExpectNear(r->offset, 2s);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(std::errc::timed_out)) << r.error().Message();
    // rfind with position 0 compares the prefix only. The garbage case relies on this: 0x5a has 2
    // in its low three bits, and its expected text leaves the mode number out.
    EXPECT_EQ(r.error().Message().rfind("invalid answer from " + server.Address() + ": " + c.fault, 0), 0u)
        << r.error().Message();
  }
}

TEST(QueryTest, ReportsUnreachableAndMalformedServers) {
  // Nobody listens there: the refusal ends the exchange without waiting out the time-out.
  std::string closed = ScriptedServer([](auto) { return std::vector<Datagram>{}; }).Address();
  // The query gets 3 s but must be back within 2 s, which shows that the refusal ended it and not
  // the time-out.
  auto start = std::chrono::steady_clock::now();
  auto refused = RunQuery(closed, 3s);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(std::errc::connection_refused)) << refused.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A port is required, an IPv6 host needs brackets, and the host may not be empty.
  for (const char* address : {"127.0.0.1", "::1:123", "[::1]", ":123"}) {
    auto r = RunQuery(address, 300ms);
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error().Message(), Sprintf("dial %s: invalid server address %q", address, address));
  }
}

TEST(QueryTest, MeasuresAgainstChronyd) {
  // A machine that cannot run chronyd skips the test, but a chronyd that is available and fails to
  // start is a failure.
  if (auto why = test::Chronyd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto chronyd = test::Chronyd::Start(error);
  ASSERT_TRUE(chronyd) << error;
  auto r = RunQuery(chronyd->Address(), 2s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Same host, same clock.
  ExpectNear(r->offset, 0ns);
  EXPECT_EQ(r->stratum, 8);
  EXPECT_GE(r->delay, 0ns);
  EXPECT_LT(r->delay, 1s);
}

// The sign convention end to end: a server ahead of us means our clock is
// behind, the offset is positive and Now() runs ahead of the system clock.
TEST_F(NtpServiceTest, AppliesOffsetAndLogsItsDirection) {
  // The half second in each skew keeps the text steady. With up to 200 ms of error, 5400.5 s still
  // lies between 5400.3 s and 5400.7 s, so the line begins with 1h30m0. whatever the round trip
  // was.
  struct Case {
    nanoseconds skew;
    std::string line;  // the fraction stays off: it depends on the round trip
  } cases[] = {
      {5400s + 500ms, "System clock is behind NTP time by 1h30m0."},
      {-3s - 500ms, "System clock is ahead of NTP time by 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedServer server(Skewed(c.skew));
    ReCreateNTPService(Settings(server.Address(), 1min));
    ASSERT_TRUE(logs.WaitFor(c.line));
    ExpectNear(Offset(), c.skew);
    // Now() is the system clock plus the offset, so its distance from the system clock must show
    // the same skew and sign.
    ExpectNear(Now() - system_clock::now(), c.skew);
  }
  EXPECT_TRUE(logs.Starting("Sync time failed").empty());
}

TEST_F(NtpServiceTest, SyncsAtTheIntervalUntilStopped) {
  ScriptedServer server(Skewed(1s + 500ms));
  ReCreateNTPService(Settings(server.Address(), 100ms));
  // Four such lines need four answered requests, which proves that the service repeats and does
  // not stop after its first sync.
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 1.", 4));
  EXPECT_GE(server.Requests(), 4);

  // An interval of 0 stops the service and starts none; the offset stays.
  ReCreateNTPService(Settings(server.Address(), 0ms));
  int after_stop = server.Requests();
  // Four intervals long: a service still running would send about four more requests, well above
  // the one allowed.
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(server.Requests(), after_stop + 1);  // at most one already in flight
  ExpectNear(Offset(), 1s + 500ms);
  EXPECT_EQ(logs.Starting("NTP service start").size(), 1u);
  EXPECT_EQ(logs.Starting("NTP service stop").size(), 1u);
}

TEST_F(NtpServiceTest, ReCreationReplacesTheRunningService) {
  ScriptedServer first(Skewed(1s + 500ms));
  ScriptedServer second(Skewed(-2s - 500ms));
  ReCreateNTPService(Settings(first.Address(), 100ms));
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 1."));
  ReCreateNTPService(Settings(second.Address(), 100ms));
  int first_requests = first.Requests();
  // Waiting for two syncs of the second server leaves at least one interval in which the first
  // would be asked again if its service were still alive.
  ASSERT_TRUE(logs.WaitFor("System clock is ahead of NTP time by 2.", 2));
  ExpectNear(Offset(), -2s - 500ms);
  EXPECT_LE(first.Requests(), first_requests + 1);

  // An empty server stops it too.
  ReCreateNTPService(Settings("", 100ms));
  int second_requests = second.Requests();
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(second.Requests(), second_requests + 1);
  ExpectNear(Offset(), -2s - 500ms);

  // Three calls but two start lines: the last call stops the running service and, having no
  // server, starts none.
  std::vector<std::string> lifecycle;
  for (const auto& p : logs.Payloads())
    if (p.starts_with("NTP service")) lifecycle.push_back(p);
  EXPECT_EQ(lifecycle, (std::vector<std::string>{
                           "NTP service start, sync system time is false",
                           "NTP service stop",
                           "NTP service start, sync system time is false",
                           "NTP service stop",
                       }));
}

// A service stopped while its answer is on the way leaves no trace.
TEST_F(NtpServiceTest, StopDiscardsAnExchangeInFlight) {
  ScriptedServer server([](std::span<const std::uint8_t> req) {
    // Shorter than the 300 ms time-out, so this answer would be accepted if the service were not
    // stopped meanwhile.
    std::this_thread::sleep_for(150ms);
    return std::vector<Datagram>{test::SkewedAnswer(req, 42s)};
  });
  // Earlier tests may have left an offset behind, so the check is against this value and not
  // against zero.
  nanoseconds before = Offset();
  ReCreateNTPService(Settings(server.Address(), 1min));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.Requests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The request has been counted and its answer is still held back, so the stop falls inside the
  // exchange.
  ReCreateNTPService({});
  // Outlasts both the 150 ms delay and the 300 ms time-out, so a late answer or a retry would have
  // shown by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Offset(), before);
  EXPECT_TRUE(logs.Starting("System clock").empty());
  EXPECT_TRUE(logs.Starting("Sync time failed").empty());
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(NtpServiceTest, SilentServerFailsAfterThreeAttempts) {
  ScriptedServer server([](auto) { return std::vector<Datagram>{}; });
  nanoseconds before = Offset();
  ReCreateNTPService(Settings(server.Address(), 1min));
  // Three attempts of 300 ms take about 0.9 s, well inside the 5 s this waits. The one-minute
  // interval keeps a second round from adding requests to the count below.
  ASSERT_TRUE(logs.WaitFor("Sync time failed: "));
  auto failed = logs.Starting("Sync time failed: ");
  EXPECT_EQ(failed[0].level, log::Level::Warning);
  EXPECT_EQ(failed[0].payload, "Sync time failed: no answer from " + server.Address() + " within 300ms");
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(Offset(), before);
}

TEST_F(NtpServiceTest, WritesSystemTimeAndGivesUpAfterOneFailure) {
  // An error whose text says that the operation completed successfully must count as success, as
  // the third case shows.
  struct Case {
    const char* name;
    std::string system_answer;
    bool succeeds;
  } cases[] = {
      {"no rights", "operation not permitted", false},
      {"success", "", true},
      {"success reported as text", "The operation completed successfully.", true},
  };
  const nanoseconds skew = 7s + 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own collector, since the fixture's would still hold the lines of earlier
    // cases and satisfy the wait too soon.
    LogCollector case_logs;
    FakeClock clock(c.system_answer);
    ScriptedServer server(Skewed(skew));
    ReCreateNTPService(Settings(server.Address(), 100ms, clock.Setter(), true));
    // Three syncs give the service three chances to write, which makes the single write after a
    // failure meaningful. The fake never moves the real clock, so each sync measures about 7.5 s
    // again.
    ASSERT_TRUE(case_logs.WaitFor("System clock is behind NTP time by 7.", 3));
    // Stopped before counting, so that writes and log lines are compared at rest.
    ReCreateNTPService({});
    ASSERT_GE(clock.Writes(), 1u);
    ExpectNear(clock.written.front(), skew);
    EXPECT_TRUE(clock.whole_ms);

    auto failures = case_logs.Starting("Write time to system: ");
    auto successes = case_logs.Starting("Sync system time success: ");
    if (c.succeeds) {
      // After a success the service keeps writing, once for each measured offset.
      EXPECT_EQ(clock.Writes(), case_logs.Starting("System clock is behind").size());
      EXPECT_TRUE(failures.empty());
      ASSERT_FALSE(successes.empty());
      EXPECT_EQ(successes[0].level, log::Level::Info);
      // The system clock now carries the correction, so Now() must not add it again.
      EXPECT_EQ(Offset(), 0ns);
    } else {
      // Written once; later syncs only correct the kernel clock.
      EXPECT_EQ(clock.Writes(), 1u);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].payload, "Write time to system: operation not permitted");
      EXPECT_EQ(failures[0].level, log::Level::Error);
      EXPECT_TRUE(successes.empty());
      ExpectNear(Offset(), skew);
    }
    EXPECT_EQ(case_logs.Starting("NTP service start, sync system time is true").size(), 1u);
  }
}

TEST_F(NtpServiceTest, SyncsWithChronyd) {
  if (auto why = test::Chronyd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto chronyd = test::Chronyd::Start(error);
  ASSERT_TRUE(chronyd) << error;
  FakeClock clock;
  ReCreateNTPService(Settings(chronyd->Address(), 1min, clock.Setter(), true));
  ASSERT_TRUE(logs.WaitFor("Sync system time success: "));
  // With a one-minute interval there is a single sync, hence exactly one write. Its distance is
  // near zero because chronyd reads the same clock as the test.
  ASSERT_EQ(clock.Writes(), 1u);
  ExpectNear(clock.written[0], 0ns);
  EXPECT_TRUE(logs.Starting("Sync time failed").empty());
}

}  // namespace
}  // namespace vornik::ntp
