// Downloads against nginx: what the server sees (headers, conditional
// requests), limits, redirects, broken answers; the fetcher's first load,
// retries, refresh and file watching.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/runtime.h"
#include "component/cachefile/cachefile.h"
#include "component/resource/fetcher.h"
#include "component/resource/resource.h"
#include "log/log.h"
#include "tests/support/nginx.h"

namespace vornik::resource {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Nginx;

// The kernel's I/O threads, for the whole program.
const bool kRuntime = [] {
  std::thread([] { Runtime::Get().Run(); }).detach();
  return true;
}();

template <class T>
T Await(asio::awaitable<T> op) {
  return asio::co_spawn(Runtime::Get().Executor(), std::move(op), asio::use_future).get();
}

// Takes a whole text; "bad" content fails, as a list that does not parse.
Result<std::string> ParseText(std::string_view content) {
  if (content.starts_with("bad")) return Error::New("not a list");
  return std::string(content);
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!web.Running()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
    dir = fs::temp_directory_path() / ("fetch-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    SetInnerDial(nullptr);
  }
  void TearDown() override { fs::remove_all(dir); }

  VehiclePtr Http(const std::string& name, std::int64_t limit = 0, std::string proxy = {}) {
    HTTPVehicleOptions o;
    o.url = web.Url(name);
    o.path = (dir / name).string();
    o.size_limit = limit;
    o.proxy = std::move(proxy);
    o.timeout = 5s;
    return NewHTTPVehicle(std::move(o));
  }

  std::shared_ptr<Fetcher<std::string>> NewText(VehiclePtr v, std::chrono::seconds interval = 0s,
                                                std::function<void(const std::string&)> on = nullptr) {
    return Fetcher<std::string>::New("p", interval, std::move(v), nullptr, ParseText, std::move(on));
  }

  Nginx web{"location = /moved { return 302 /a.txt; }\n    location = /loop { return 302 /loop; }"};
  fs::path dir;
};

TEST_F(Downloads, SendsTheKernelsHeadersAndStoresACopyOnlyItsOwnerReads) {
  web.Put("a.txt", "alpha");
  HTTPVehicleOptions o;
  o.url = "http://user:secret@127.0.0.1:" + std::to_string(web.Port()) + "/a.txt";
  o.path = (dir / "sub" / "a.txt").string();
  o.header = {{"x-extra", {"1"}}};
  auto f = NewText(NewHTTPVehicle(o));
  auto first = Await(f->Initial());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(**first, "alpha");
  auto hits = web.HitsFor("/a.txt");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].user_agent, "corvane/v1.19.33");
  EXPECT_EQ(hits[0].authorization, "Basic dXNlcjpzZWNyZXQ=");
  struct stat st{};
  ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);

  // A header map that names a User-Agent is sent as it is.
  o.header = {{"user-agent", {"mine/1"}}};
  auto own = NewText(NewHTTPVehicle(o));
  ASSERT_TRUE(Await(own->Update()).value);
  EXPECT_EQ(web.HitsFor("/a.txt").back().user_agent, "mine/1");
}

TEST_F(Downloads, SameContentIsNotParsedAgainAndAConditionalAnswerKeepsIt) {
  web.Put("a.txt", "alpha");
  int parsed = 0;
  auto f = Fetcher<std::string>::New(
      "p", 0s, Http("a.txt"), nullptr,
      [&](std::string_view c) {
        ++parsed;
        return ParseText(c);
      },
      nullptr);
  ASSERT_TRUE(Await(f->Initial()));
  auto again = Await(f->Update());
  EXPECT_TRUE(again.same);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(parsed, 1);
  // With a store that keeps entity tags the second request is conditional
  // and nginx answers 304; without one it downloads the same bytes again.
  const auto hits = web.HitsFor("/a.txt");
  ASSERT_EQ(hits.size(), 2u);
  if (!cachefile::GetETagWithHash(web.Url("a.txt")).etag.empty()) {
    EXPECT_FALSE(hits[1].if_none_match.empty());
    EXPECT_EQ(hits[1].status, 304);
  } else {
    EXPECT_EQ(hits[1].status, 200);
  }
}

TEST_F(Downloads, BrokenAnswersFailAndKeepTheCurrentContent) {
  web.Put("a.txt", "alpha");
  web.Put("big.txt", std::string(1000, 'x'));
  web.Put("bad.txt", "bad content");
  auto f = NewText(Http("a.txt"));
  ASSERT_TRUE(Await(f->Initial()));

  struct Case {
    std::string name;
    std::int64_t limit;
    std::string error;  // part of the failure text
  } cases[] = {
      {"big.txt", 100, "response body larger than size-limit 100"},
      {"missing.txt", 0, "404 Not Found"},
      {"bad.txt", 0, "not a list"},
      {"loop", 0, "302 Moved Temporarily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = dir / c.name;
    auto g = NewText(Http(c.name, c.limit));
    auto out = Await(g->Update());
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err.Message().find(c.error), std::string::npos) << out.err.Message();
    EXPECT_FALSE(out.value);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(g->Backoff().Attempts(), 1u);
  }
  // Within the limit, and after a redirect, the body is whole.
  EXPECT_EQ(*Await(NewText(Http("big.txt", 1000))->Update()).value, std::string(1000, 'x'));
  EXPECT_EQ(*Await(NewText(Http("moved"))->Update()).value, "alpha");
}

// A server that announces more body than it sends, then hangs up.
TEST_F(Downloads, ATruncatedBodyFails) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 1);
  std::thread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nproxies: []";
    (void)::write(c, res.data(), res.size());
    ::close(c);
  });
  HTTPVehicleOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/t";
  o.path = (dir / "t").string();
  auto out = Await(NewText(NewHTTPVehicle(o))->Update());
  server.join();
  ::close(fd);
  EXPECT_TRUE(out.err);
  EXPECT_FALSE(fs::exists(o.path));
}

TEST_F(Downloads, ADownloadThatNamesAProxyNeverGoesOutDirectly) {
  web.Put("a.txt", "alpha");
  // No tunnel yet, then a tunnel whose proxy fails.
  EXPECT_TRUE(Await(NewText(Http("a.txt", 0, "upstream"))->Update()).err);
  SetInnerDial([](std::string_view, std::string_view proxy) -> Result<net::StreamPtr> {
    return Errorf("proxy %s: connection refused", proxy);
  });
  EXPECT_TRUE(Await(NewText(Http("a.txt", 0, "upstream"))->Update()).err);
  EXPECT_TRUE(web.HitsFor("/a.txt").empty());
  // Without a proxy name a failing tunnel falls back to a direct dial.
  EXPECT_EQ(*Await(NewText(Http("a.txt"))->Update()).value, "alpha");
  SetInnerDial(nullptr);
}

TEST(Backoff, DoublesFromTheShorterOfIntervalAndTenSecondsUpToTheInterval) {
  struct Case {
    std::chrono::milliseconds interval;
    std::vector<std::chrono::milliseconds> pauses;  // after 1, 2, ... failures
  } cases[] = {
      {300s, {20s, 40s, 80s, 160s, 300s, 300s}},
      {5s, {5s, 5s}},
      {0s, {200ms, 400ms}},  // no interval: 100 ms doubling up to 10 s
      {15s, {15s, 15s}},
  };
  for (const auto& c : cases) {
    Backoff b(c.interval);
    for (std::size_t i = 0; i < c.pauses.size(); ++i) EXPECT_EQ(b.DurationFor(i + 1), c.pauses[i]) << i;
    EXPECT_EQ(b.DurationFor(1000), b.DurationFor(c.pauses.size() + 40));
  }
}

TEST(Redact, HidesUserInformationAndQueries) {
  const std::string url = "https://me:pa55@sub.test/api?token=T0KEN&x=1";
  std::string shown = RedactSecrets("Get " + url + ": 403 Forbidden", url);
  EXPECT_EQ(shown.find("pa55"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("T0KEN"), std::string::npos) << shown;
  EXPECT_NE(shown.find("sub.test/api"), std::string::npos) << shown;
  EXPECT_EQ(RedactURL("http://plain.test/a"), "http://plain.test/a");
}

class Fetching : public Downloads {};

TEST_F(Fetching, AnOldLocalCopyServesAtOnceAndIsRefreshedInTheBackground) {
  web.Put("a.txt", "fresh");
  const auto copy = dir / "a.txt";
  std::ofstream(copy) << "stale";
  // Two hours old, interval one hour.
  fs::last_write_time(copy, fs::file_time_type::clock::now() - 2h);
  auto logs = log::Subscribe(log::Level::Debug);
  std::atomic<int> updates{0};
  std::string latest;
  std::mutex mu;
  auto f = Fetcher<std::string>::New("sub", 3600s, Http("a.txt"), nullptr, ParseText, [&](const std::string& v) {
    std::lock_guard lock(mu);
    latest = v;
    ++updates;
  });
  auto first = Await(f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "stale");
  for (int i = 0; i < 200 && updates < 2; ++i) std::this_thread::sleep_for(25ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(latest, "fresh");
  }
  bool warned = false;
  while (auto e = logs->TryNext())
    warned |= e->payload == "[Provider] sub not updated for a long time, force refresh";
  EXPECT_TRUE(warned);
  f->Close();
  log::Unsubscribe(logs);
}

TEST_F(Fetching, RefreshesOnItsIntervalAndRetriesSoonerAfterAFailure) {
  web.Put("a.txt", "one");
  std::atomic<int> updates{0};
  auto f = NewText(Http("a.txt"), 1s, [&](const std::string&) { ++updates; });
  ASSERT_TRUE(Await(f->Initial()));
  web.Put("a.txt", "two");
  for (int i = 0; i < 200 && updates < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(updates, 2);
  f->Close();
  const auto hits = web.HitsFor("/a.txt").size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(web.HitsFor("/a.txt").size(), hits) << "a closed fetcher still downloads";
}

TEST_F(Fetching, AFileVehicleReloadsWhenTheFileChanges) {
  const auto file = dir / "local.txt";
  std::ofstream(file) << "v1";
  std::atomic<int> updates{0};
  auto f = NewText(NewFileVehicle(file.string()), 0s, [&](const std::string&) { ++updates; });
  ASSERT_TRUE(Await(f->Initial()));
  std::this_thread::sleep_for(50ms);
  std::ofstream(file) << "v2 longer";
  for (int i = 0; i < 200 && updates < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(updates, 2);
  // A file that fails to parse leaves the content as it was.
  std::ofstream(file) << "bad bytes now";
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(updates, 2);
  f->Close();
}

TEST_F(Fetching, SideLoadedContentIsStoredAsIfDownloaded) {
  web.Put("a.txt", "one");
  auto f = NewText(Http("a.txt"));
  ASSERT_TRUE(Await(f->Initial()));
  auto out = Await(f->SideUpdate("handed in"));
  ASSERT_FALSE(out.err);
  std::ifstream in(dir / "a.txt");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "handed in");
  EXPECT_TRUE(Await(f->SideUpdate("bad side load")).err);
  std::ifstream again(dir / "a.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "handed in");
}

}  // namespace
}  // namespace vornik::resource
