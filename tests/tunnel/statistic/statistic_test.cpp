// Trackers and the manager against real traffic: a tracked client stream on
// a loopback TCP connection, counted once per byte, rolled, reset, listed and
// closed by id.
#include "tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "common/net/socket_stream.h"
#include "constant/rule.h"

namespace vornik::statistic {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// Traffic passes through trackers that count for themselves and also feed a Manager, and the tests
// compare the two views. The TrackedTcp fixture wraps the client end of a real loopback
// connection; Open must come before Exchange, which pushes a known number of bytes each way.
// Manager totals grow as bytes pass, while Now changes when Tick rolls the current interval. The
// remaining tests use UDP trackers, which need no socket because datagram sizes are reported by
// hand, and the last one runs the manager's own sampler.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Upload comes first, as in Total() and Now(). The fixed 64-bit types let plain literals be
// compared with them.
std::pair<std::int64_t, std::int64_t> P(std::int64_t up, std::int64_t down) { return {up, down}; }

// Runs one coroutine to its end on a context that the fixture keeps between calls, hence the
// restart: the previous call left it stopped. A timeout is a fatal failure, and an exception is
// rethrown in the calling test.
template <class F>
void RunCo(asio::io_context& io, F&& f) {
  bool done = false;
  std::exception_ptr error;
  io.restart();
  asio::co_spawn(io, std::forward<F>(f)(), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(20s);
  ASSERT_TRUE(done) << "the test coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

// Supplies the type and payload that the snapshot prints. The strings are members because the
// getters return references. Match returns an empty result, as no routing is done here.
class FakeRule final : public Rule {
 public:
  FakeRule(vornik::RuleType type, std::string payload) : type_(type), payload_(std::move(payload)) {}
  vornik::RuleType RuleType() const override { return type_; }
  RuleMatch Match(Metadata&, const RuleMatchHelper&) const override { return {}; }
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }

 private:
  vornik::RuleType type_;
  std::string payload_;
  std::string adapter_ = "Proxy";
};

Metadata SampleMetadata() {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = InboundType::SOCKS5;
  m.SrcIP = *IpAddr::Parse("127.0.0.1");
  m.SrcPort = 50000;
  m.Host = "example.com";
  m.DstPort = 443;
  return m;
}

// The empty second provider is deliberate input: the snapshot test expects it to stay in the list
// as "".
const ConnInfo kInfo{Chain{"HK-01", "Auto"}, Chain{"sub", ""}, "93.184.216.34:443"};

// A tracked client stream and the raw server end of one loopback connection.
class TrackedTcp : public ::testing::Test {
 protected:
  // Works on one thread because the kernel completes the connection from the listen backlog, so
  // connect returns before accept is called. Port 0 picks a free port.
  void Open(std::int64_t early_upload = 0, bool push = true, const Rule* rule = nullptr) {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    server_ = std::make_unique<tcp::socket>(acceptor.accept());
    tracker_ = NewTCPTracker(std::make_shared<net::SocketStream>(std::move(client)), kInfo, manager_,
                             SampleMetadata(), rule, early_upload, 0, push);
  }

  // The client sends up bytes and then reads down bytes that the server sends.
  void Exchange(std::size_t up, std::size_t down) {
    // Both sides run at once. Sending everything before the other side reads could stall, since
    // 300,000 bytes may not fit in the socket buffers.
    RunCo(io_, [&]() -> asio::awaitable<void> {
      std::string out(up, 'u'), in(up, '\0'), reply(down, 'd'), got(down, '\0');
      auto client = [&]() -> asio::awaitable<void> {
        auto [wec, wn] = co_await asio::async_write(*tracker_, asio::buffer(out), kTok);
        EXPECT_FALSE(wec);
        EXPECT_EQ(wn, up);
        auto [rec, rn] = co_await asio::async_read(*tracker_, asio::buffer(got), kTok);
        EXPECT_FALSE(rec);
        EXPECT_EQ(rn, down);
      };
      auto server = [&]() -> asio::awaitable<void> {
        auto [rec, rn] = co_await asio::async_read(*server_, asio::buffer(in), kTok);
        EXPECT_FALSE(rec);
        auto [wec, wn] = co_await asio::async_write(*server_, asio::buffer(reply), kTok);
        EXPECT_FALSE(wec);
      };
      co_await (client() && server());
    });
  }

  // Members are destroyed in reverse order, so the tracker and the socket go before the manager
  // and the io_context they use. Keep this order.
  asio::io_context io_;
  Manager manager_;
  std::unique_ptr<tcp::socket> server_;
  std::shared_ptr<TCPTracker> tracker_;
};

TEST_F(TrackedTcp, CountsEveryByteOnceAndRollsEachSecond) {
  Open();
  Exchange(300'000, 70'000);  // several partial reads and writes each way
  Exchange(1'000, 2'000);
  // 300,000 + 1,000 up and 70,000 + 2,000 down, whatever pieces the transfers were split into.
  EXPECT_EQ(tracker_->UploadTotal(), 301'000);
  EXPECT_EQ(tracker_->DownloadTotal(), 72'000);
  EXPECT_EQ(manager_.Total(), P(301'000, 72'000));

  EXPECT_EQ(manager_.Now(), P(0, 0)) << "nothing rolled yet";
  manager_.Tick();
  EXPECT_EQ(manager_.Now(), P(301'000, 72'000));
  Exchange(10, 20);
  manager_.Tick();
  EXPECT_EQ(manager_.Now(), P(10, 20)) << "only the last second";
  // Nothing moved since the last Tick, so the rate falls back to zero while the totals below keep
  // 301,000 + 10 and 72,000 + 20.
  manager_.Tick();
  EXPECT_EQ(manager_.Now(), P(0, 0));
  EXPECT_EQ(manager_.Total(), P(301'010, 72'020));
}

TEST_F(TrackedTcp, ResetClearsManagerCountersButNotConnections) {
  Open();
  Exchange(500, 600);
  manager_.Tick();
  Exchange(5, 6);  // left in the current second
  // Three things have to go: the totals, the rolled 500/600, and the pending 5/6, which the Tick
  // below would otherwise bring up.
  manager_.ResetStatistic();
  EXPECT_EQ(manager_.Total(), P(0, 0));
  EXPECT_EQ(manager_.Now(), P(0, 0));
  manager_.Tick();
  EXPECT_EQ(manager_.Now(), P(0, 0)) << "the current second was reset too";
  // The connection keeps its own count across the reset, 500 + 5 up and 600 + 6 down.
  EXPECT_EQ(tracker_->UploadTotal(), 505);
  EXPECT_EQ(tracker_->DownloadTotal(), 606);
  Exchange(1, 2);
  EXPECT_EQ(manager_.Total(), P(1, 2));
}

TEST_F(TrackedTcp, EarlyDataCountsFromTheStart) {
  // The 100 bytes went out before the tracker existed, so they are credited on creation, to the
  // connection and to the manager.
  Open(/*early_upload=*/100);
  EXPECT_EQ(tracker_->UploadTotal(), 100);
  EXPECT_EQ(manager_.Total(), P(100, 0));
  Exchange(1, 1);
  EXPECT_EQ(tracker_->UploadTotal(), 101);
  EXPECT_EQ(manager_.Total(), P(101, 1));
}

// The DNS dialer's connections are listed but stay out of the totals.
TEST_F(TrackedTcp, UnpushedConnectionIsListedButNotTotalled) {
  Open(/*early_upload=*/100, /*push=*/false);
  Exchange(10, 20);
  EXPECT_EQ(manager_.Total(), P(0, 0));
  // The connection still counts for itself, 100 early bytes plus 10; push=false keeps both parts
  // out of the manager.
  EXPECT_EQ(tracker_->UploadTotal(), 110);
  EXPECT_EQ(manager_.Get(tracker_->ID()), tracker_);
  EXPECT_EQ(manager_.Snapshot().Connections.size(), 1u);
}

TEST_F(TrackedTcp, CloseByIdEndsTheRelayAndLeaves) {
  Open();
  std::string id = tracker_->ID();
  ASSERT_EQ(manager_.Get(id), tracker_);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // A relay blocked in a read on the tracker learns of the close.
    auto relay = [&]() -> asio::awaitable<net::error_code> {
      char b[16];
      // kTok matters here: a thrown error would make the && cancel the other side and rethrow, and
      // ec could not be compared.
      auto [ec, n] = co_await tracker_->async_read_some(asio::buffer(b), kTok);
      co_return ec;
    };
    auto closer = [&]() -> asio::awaitable<void> {
      // Gives the relay time to block in its read, so the close hits a pending operation.
      asio::steady_timer t(io_, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_TRUE(manager_.Close(id));
    };
    auto ec = co_await (relay() && closer());
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
  EXPECT_EQ(manager_.Get(id), nullptr);
  // The id is gone, so a second close by id reports that it found nothing.
  EXPECT_FALSE(manager_.Close(id));
  tracker_->Close();  // a second close is harmless
  EXPECT_EQ(manager_.Get(id), nullptr);
  EXPECT_TRUE(manager_.Snapshot().Connections.empty());
}

// The caller's cancellation reaches the wrapped stream through the tracker.
TEST_F(TrackedTcp, RacedReadIsCancelled) {
  Open();
  RunCo(io_, [&]() -> asio::awaitable<void> {
    char b[16];
    asio::steady_timer t(io_, 20ms);
    // The || returns when one side succeeds and cancels the other. The server sends nothing, so
    // the timer wins, index 1. If the cancellation did not get through the tracker, the pending
    // read would hold the coroutine until RunCo times out.
    auto r = co_await (tracker_->async_read_some(asio::buffer(b), kTok) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
  });
  Exchange(3, 4);
  EXPECT_EQ(tracker_->DownloadTotal(), 4) << "the stream still works after a cancelled read";
}

TEST_F(TrackedTcp, SnapshotJsonKeepsItsKeyOrder) {
  FakeRule rule(RuleType::DomainSuffix, "example.com");
  Open(0, true, &rule);
  // Goes to the end of the chain, after the two entries from kInfo, as the "chains" check below
  // shows.
  tracker_->AppendToChains("Proxies");
  Exchange(7, 9);
  // Takes the reading that the snapshot reports. Without it a fresh manager shows memory 0, as the
  // empty manager test expects.
  manager_.Memory();
  auto s = manager_.Snapshot();
  std::string text = s.Json();
  auto doc = boost::json::parse(text).as_object();

  // Boost.JSON objects iterate in insertion order, so the parsed keys come out in the order of the
  // text.
  auto keys = [](const boost::json::object& o) {
    std::vector<std::string> k;
    for (const auto& kv : o) k.emplace_back(kv.key());
    return k;
  };
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
  EXPECT_EQ(doc["downloadTotal"].as_int64(), 9);
  EXPECT_EQ(doc["uploadTotal"].as_int64(), 7);
  // to_number accepts either integer kind; the parser stores a value that fits as signed, so
  // as_uint64 would fail.
  EXPECT_GT(doc["memory"].to_number<std::uint64_t>(), 0u);

  auto& conns = doc["connections"].as_array();
  ASSERT_EQ(conns.size(), 1u);
  auto& c = conns[0].as_object();
  EXPECT_EQ(keys(c), (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                               "providerChains", "rule", "rulePayload"}));
  EXPECT_EQ(c.at("id").as_string(), tracker_->ID());
  // The shape of a random UUID: version digit 4, and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(tracker_->ID(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                          "[0-9a-f]{12}")));
  EXPECT_EQ(c.at("upload").as_int64(), 7);
  EXPECT_EQ(c.at("download").as_int64(), 9);
  // The fraction is optional with up to nine digits, and the zone is Z or a numeric offset, so the
  // test does not depend on the local time zone.
  EXPECT_TRUE(std::regex_match(std::string(c.at("start").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")));
  EXPECT_EQ(boost::json::serialize(c.at("chains")), R"(["HK-01","Auto","Proxies"])");
  EXPECT_EQ(boost::json::serialize(c.at("providerChains")), R"(["sub",""])");
  EXPECT_EQ(c.at("rule").as_string(), "DomainSuffix");
  EXPECT_EQ(c.at("rulePayload").as_string(), "example.com");
  auto& md = c.at("metadata").as_object();
  EXPECT_EQ(md.at("remoteDestination").as_string(), "93.184.216.34:443") << "taken from the dialled connection";
  EXPECT_EQ(md.at("host").as_string(), "example.com");
  EXPECT_EQ(md.at("sourcePort").as_string(), "50000");
}

TEST(Snapshot, EmptyManagerAndRulelessConnection) {
  Manager m;
  // Compared as whole text: an empty list must appear as [] and not as null or a missing key.
  EXPECT_EQ(m.Snapshot().Json(), R"({"downloadTotal":0,"uploadTotal":0,"connections":[],"memory":0})");

  // Neither a close callback nor a rule is given; the missing rule must show as empty strings.
  auto t = NewUDPTracker(nullptr, ConnInfo{}, m, SampleMetadata(), nullptr, 0, 0, true);
  auto info = t->Info();
  EXPECT_EQ(info.Rule, "");
  EXPECT_EQ(info.RulePayload, "");
  std::string json = info.Json();
  EXPECT_NE(json.find(R"("chains":[],"providerChains":[],"rule":"","rulePayload":"")"), std::string::npos) << json;
}

TEST(UDPTracker, CountsDatagramsAndClosesOnce) {
  Manager m;
  int closed = 0;
  auto t = NewUDPTracker([&] { ++closed; }, kInfo, m, SampleMetadata(), nullptr, 0, 0, true);
  // Reads count as download: 512 + 1200 + 0 + 64 = 1776. The empty datagram adds nothing. The
  // writes below make 1400 + 100 = 1500 of upload.
  for (std::int64_t size : {512, 1200, 0, 64}) t->CountRead(size);
  t->CountWritten(1400);
  t->CountWritten(100);
  EXPECT_EQ(t->DownloadTotal(), 1776);
  EXPECT_EQ(t->UploadTotal(), 1500);
  EXPECT_EQ(m.Total(), P(1500, 1776));
  EXPECT_EQ(t->RemoteDestination(), "93.184.216.34:443");

  bool visited = false;
  // Close takes the tracker out of the manager while Range is still walking, so Range must
  // tolerate removal from inside its callback.
  m.Range([&](const TrackerPtr& tp) {
    visited = true;
    tp->Close();  // closing from inside a walk
    return true;
  });
  EXPECT_TRUE(visited);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  t->Close();
  EXPECT_EQ(closed, 2) << "every close reaches the flow";
}

TEST(Manager, RangeStopsWhenAsked) {
  Manager m;
  std::vector<std::shared_ptr<UDPTracker>> ts;
  for (int i = 0; i < 40; ++i) ts.push_back(NewUDPTracker(nullptr, ConnInfo{}, m, {}, nullptr, 0, 0, true));
  int seen = 0;
  // Returns true for the first four trackers and false for the fifth, so the walk ends with seen
  // at 5.
  m.Range([&](const TrackerPtr&) { return ++seen < 5; });
  EXPECT_EQ(seen, 5);
  seen = 0;
  // The comma operator counts and then yields true, so the walk goes through all 40.
  m.Range([&](const TrackerPtr&) { return ++seen, true; });
  EXPECT_EQ(seen, 40);
  for (auto& t : ts) EXPECT_EQ(m.Get(t->ID()), t);
}

// Counting from many threads loses nothing.
TEST(Manager, ConcurrentCountingAndListing) {
  Manager m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto t = NewUDPTracker(nullptr, ConnInfo{}, m, {}, nullptr, 0, 0, true);
        for (int k = 0; k < 50; ++k) {
          t->CountRead(3);
          t->CountWritten(2);
        }
        // Lists in every tenth round, so snapshots overlap with other threads adding, counting and
        // closing.
        if (j % 10 == 0) (void)m.Snapshot();
        t->Close();
      }
    });
  }
  // The totals are exact only once the threads have finished.
  for (auto& th : threads) th.join();
  // 4 * 200 * 50 is 40,000 calls each way, so 80,000 bytes up and 120,000 down. The totals outlive
  // the trackers, which are closed by now.
  EXPECT_EQ(m.Total(), P(4 * 200 * 50 * 2, 4 * 200 * 50 * 3));
  EXPECT_TRUE(m.Snapshot().Connections.empty());
}

// The sampler rolls on its own and Stop() lets the executor run dry.
TEST(Manager, SamplerTicksUntilStopped) {
  asio::io_context io;
  Manager m;
  m.Start(io.get_executor());
  m.PushUploaded(42);
  m.PushDownloaded(24);
  // Runs the executor in 100 ms slices so that Now() is looked at between them: the value lasts
  // just until the next roll. The deadline bounds the wait if no roll comes.
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (m.Now() == P(0, 0) && std::chrono::steady_clock::now() < give_up) io.run_for(100ms);
  EXPECT_EQ(m.Now(), P(42, 24));
  m.Stop();
  // If the context had already stopped, run_for would return at once and the timing below would
  // prove nothing.
  io.restart();
  auto before = std::chrono::steady_clock::now();
  // With no work left this returns early, while a timer still rearming itself would use up the
  // full 3 s and break the 1 s limit.
  io.run_for(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the sampler kept the executor busy after Stop";
}

}  // namespace
}  // namespace vornik::statistic
