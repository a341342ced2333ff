/*
 * Tests the proxy wrapper that keeps liveness and delay history around an outbound adapter. The
 * fixture puts a pipe-dialing adapter under it and installs a fake prober, so a test picks the
 * outcome of the next URLTest by setting fields first. Separate tests check building proxies from
 * YAML and measure a direct proxy against a small loopback HTTP server. The prober and the
 * unified-delay switch are set through free functions and outlast a single test, so tests that
 * probe must install the prober they need.
 */
#include "adapter/adapter.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/net/pipe.h"
#include "log/log.h"
#include "tests/support/await.h"

namespace vornik::adapter {
namespace {

namespace asio = boost::asio;
using test::Await;

// Dials in-memory pipes and remembers where it was asked to go.
class FakeAdapter final : public outbound::Base {
 public:
  FakeAdapter() : Base(outbound::BaseOption{"fake", "fake:1", AdapterType::Socks5, true, false, {}}) {}
  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    // Recorded before the failure check, so a refused dial leaves its destination here as well.
    dialed.push_back(md.RemoteAddress());
    if (fail) co_return Error::New("dial refused");
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::MakePipe(ex);
    // Holding the far end keeps the pipe's other side referenced for as long as the adapter
    // exists.
    peers.push_back(b);
    co_return NewConn(a);
  }
  void Close() override { ++closed; }
  std::vector<std::string> dialed;
  std::vector<net::StreamPtr> peers;
  bool fail = false;
  int closed = 0;
};

struct FakeProber {
  int status = 200;
  Error error;
  Prober Get() {
    // The lambda captures this and reads the fields when it runs, so setting prober.status in a
    // test affects the next probe. It must not be called after the fixture that owns the
    // FakeProber is gone.
    return [this](ConnPtr, ProbeRequest) -> asio::awaitable<ProbeResult> {
      ProbeResult r;
      r.error = error;
      r.status = status;
      co_return r;
    };
  }
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProber(prober.Get()); }
  // Folds any error into 0. That cannot be mistaken for a measured delay, because a successful
  // test reports at least 1.
  std::uint16_t Test(const std::string& url, const char* expected = "") {
    auto r = Await(proxy->URLTest(url, IntRanges<std::uint16_t>::Parse(expected).value()));
    return r.ok() ? *r : 0;
  }
  FakeProber prober;
  // Shared with the proxy, so a test can still inspect the adapter after dropping the proxy.
  std::shared_ptr<FakeAdapter> fake = std::make_shared<FakeAdapter>();
  ProxyPtr proxy = NewProxy(fake);
};

TEST_F(ProxyTest, TestDestinationFromUrl) {
  struct Case {
    std::string url, dest;
  };
  // A missing port is filled in from the scheme: 443 for https, 80 for http. IPv6 hosts keep their
  // brackets. An ftp URL works when it names its port, but has no default, hence the error checked
  // after the loop.
  const Case cases[] = {
      {"https://www.gstatic.com/generate_204", "www.gstatic.com:443"},
      {"http://example.com/x", "example.com:80"},
      {"http://[2001:db8::1]/x", "[2001:db8::1]:80"},
      {"https://[2001:db8::1]:8443/", "[2001:db8::1]:8443"},
      {"ftp://example.com:21/", "example.com:21"},
  };
  for (const auto& c : cases) EXPECT_EQ(TestDestination(c.url).value(), c.dest) << c.url;
  EXPECT_EQ(TestDestination("ftp://example.com/").error().Message(), "ftp://example.com/ scheme not Support");
}

TEST_F(ProxyTest, RecordsEveryOutcome) {
  const std::string url = "https://example.com/generate_204";
  EXPECT_GE(Test(url), 1);  // under a millisecond still counts as 1
  EXPECT_EQ(fake->dialed.back(), "example.com:443");
  EXPECT_TRUE(proxy->Alive());
  EXPECT_NE(proxy->LastDelayForTestUrl(url), kNoDelay);

  // An unexpected status: alive overall with a real delay, dead for the URL.
  prober.status = 302;
  EXPECT_GE(Test(url, "200"), 1);
  EXPECT_TRUE(proxy->Alive());
  EXPECT_FALSE(proxy->AliveForTestUrl(url));
  EXPECT_EQ(proxy->LastDelayForTestUrl(url), kNoDelay);
  EXPECT_NE(proxy->DelayHistory().back().Delay, 0);

  // A failed dial: dead everywhere, delay 0 recorded.
  fake->fail = true;
  EXPECT_EQ(Test(url), 0);
  EXPECT_FALSE(proxy->Alive());
  EXPECT_EQ(proxy->DelayHistory().back().Delay, 0);
  // One entry per test of this URL so far: the success, the unexpected status and the failed dial.
  EXPECT_EQ(proxy->ExtraDelayHistories().at(url).History.size(), 3u);

  // A URL never tested follows the overall flag.
  EXPECT_FALSE(proxy->AliveForTestUrl("https://other.example/"));
  EXPECT_EQ(proxy->LastDelayForTestUrl("https://other.example/"), kNoDelay);

  // A bad scheme is a recorded failure too.
  fake->fail = false;
  auto r = Await(proxy->URLTest("ftp://example.com/", {}));
  EXPECT_EQ(r.error().Message(), "ftp://example.com/ scheme not Support");
  // The three earlier tests plus the bad scheme, which is recorded although the URL gives no
  // destination to dial.
  EXPECT_EQ(proxy->DelayHistory().size(), 4u);
}

TEST_F(ProxyTest, KeepsTheLastTenOldestFirst) {
  // One more test than the limit, so exactly the oldest entry has to go, both in the overall
  // history and in the one kept per URL.
  for (int i = 0; i < 11; ++i) Test("https://example.com/");
  auto h = proxy->DelayHistory();
  ASSERT_EQ(h.size(), 10u);
  // Equal times are allowed, since these tests may finish within one clock step.
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_LE(h[i - 1].Time, h[i].Time);
  EXPECT_EQ(proxy->ExtraDelayHistories().at("https://example.com/").History.size(), 10u);
}

TEST_F(ProxyTest, JsonIsTheAdapterObjectWithSortedKeys) {
  Test("https://example.com/");
  auto j = proxy->MarshalJSON();
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  // The keys are collected in the object's own order and not sorted here, so the comparison below
  // also checks the ordering.
  for (const auto& kv : *j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp",
                                            "name", "provider-name", "routing-mark", "smux", "tfo", "type", "udp",
                                            "uot", "xudp"}));
  EXPECT_EQ(j->at("type"), "Socks5");
  EXPECT_EQ(j->at("name"), "fake");
  EXPECT_EQ(j->at("history").as_array().size(), 1u);
  EXPECT_TRUE(j->at("extra").as_object().contains("https://example.com/"));
}

TEST_F(ProxyTest, OutdatedAdapterClosesAfterItsLastConnection) {
  Metadata md;
  md.Host = "example.com";
  md.DstPort = 80;
  auto conn = Await(proxy->DialContext(md));
  ASSERT_TRUE(conn.ok());
  // Subscribed before the proxy is dropped, so the closing message cannot be missed.
  auto sub = log::Subscribe(log::Level::Debug);
  // Releases the fixture's reference, but the open connection still keeps the adapter in use, so
  // Close must not run yet.
  proxy.reset();  // the configuration moved on
  EXPECT_EQ(fake->closed, 0);
  // Overwriting the result destroys the connection it held. The adapter has to close during this
  // assignment, as the count is checked right after it.
  conn = Error::New("done");  // the last connection ends
  EXPECT_EQ(fake->closed, 1);
  auto e = sub->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, "Closing outdated proxy [fake]");
  log::Unsubscribe(sub);
}

}  // namespace
}  // namespace vornik::adapter

namespace vornik::adapter {
namespace {

YAML::Node Yaml(const char* text) { return YAML::Load(text); }

TEST(ParseProxy, DispatchesWrapsAndFails) {
  auto p = ParseProxy(Yaml("{name: s5, type: socks5, server: 127.0.0.1, port: 1080}"), {.ProviderName = "sub"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "s5");
  EXPECT_EQ((*p)->Type(), AdapterType::Socks5);
  EXPECT_EQ((*p)->Addr(), "127.0.0.1:1080");
  // A proxy counts as alive before its first test.
  EXPECT_TRUE((*p)->Alive());
  EXPECT_EQ((*p)->ProxyInfo().ProviderName, "sub");

  EXPECT_EQ(ParseProxy(Yaml("{name: x}")).error().Message(), "missing type");
  // A numeric type is reported like an absent one, not as an unsupported type named 5.
  EXPECT_EQ(ParseProxy(Yaml("{name: x, type: 5}")).error().Message(), "missing type");
  EXPECT_EQ(ParseProxy(Yaml("{name: x, type: foo}")).error().Message(), "unsupport proxy type: foo");

  auto muxed = ParseProxy(Yaml("{name: m, type: ss, server: a, port: 1, password: p, cipher: aes-128-gcm, "
                               "smux: {enabled: true, protocol: h2mux}}"));
  ASSERT_TRUE(muxed.ok()) << muxed.error().Message();
  EXPECT_TRUE((*muxed)->ProxyInfo().SMUX);
  Metadata md;
  // Enabling smux passes parsing and sets the flag; the refusal comes only when the proxy is
  // dialed.
  auto dial = test::Await((*muxed)->DialContext(md));
  ASSERT_FALSE(dial.ok());
  EXPECT_TRUE(dial.error().Is(ErrNotSupport));
  // "maybe" is no boolean, so the smux block makes parsing fail even for a direct proxy.
  EXPECT_FALSE(ParseProxy(Yaml("{name: m, type: direct, smux: {enabled: maybe}}")).ok());
}

}  // namespace
}  // namespace vornik::adapter

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "adapter/outbound/builtin.h"

namespace vornik::adapter {
namespace {

// Answers every HEAD with 204 over keep-alive connections, counting both.
class Origin {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free one, which getsockname
  // reads back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns; the connection waits in the backlog until accept.
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes the thread blocked in accept, which then fails and ends Serve. Only after
  // that can the join return.
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }
  std::atomic<int> connections{0}, requests{0};

 private:
  // Serves one connection at a time: the next accept happens only after the current client has
  // closed its side or failed.
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections;
      std::string buf;
      char tmp[4096];
      ssize_t n;
      while ((n = ::recv(c, tmp, sizeof tmp, 0)) > 0) {
        buf.append(tmp, n);
        std::size_t end;
        // One read may hold several request heads or just part of one. Each complete head is cut
        // off and answered, and the rest waits in buf for more data.
        while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
          buf.erase(0, end + 4);
          ++requests;
          // The answer has no body, and a 204 needs no length header. The send below passes sizeof
          // minus 1 to leave out the terminating zero byte.
          static const char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
          ::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST(URLTest, MeasuresAgainstARealOriginOverOneConnection) {
  // Drops the prober that an earlier fixture may have installed, since its FakeProber no longer
  // exists.
  SetProber(nullptr);
  Origin origin;
  auto direct = NewProxy(outbound::NewDirect());
  for (bool unified : {false, true}) {
    SetUnifiedDelay(unified);
    // The counter runs on across both rounds, so each round compares against its own starting
    // value: it goes from 0 to 1, then from 1 to 3. The unified round sends its second request
    // over the same connection.
    int before = origin.requests;
    auto r = test::Await(direct->URLTest(origin.Url(), IntRanges<std::uint16_t>::Parse("204").value()));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_GE(*r, 1);
    EXPECT_EQ(origin.requests - before, unified ? 2 : 1);
  }
  EXPECT_EQ(origin.connections, 2);  // one per test, never a second one
  EXPECT_TRUE(direct->AliveForTestUrl(origin.Url()));
  // Puts the setting back, because it would otherwise carry over into later tests in the same
  // process.
  SetUnifiedDelay(false);
}

}  // namespace
}  // namespace vornik::adapter
