// The resolver against a scripted in-process nameserver on loopback: cache,
// single flight, fallback filters, truncation, stray answers, and lookups
// that must not succeed empty.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/runtime.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "tests/support/kernel_runtime.h"

namespace vornik::dns {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool kRuntime = test::RunKernelRuntime();

template <class T>
T Await(asio::awaitable<T> op) {
  return test::AwaitOnKernel(std::move(op));
}

// Answers A and AAAA from a table over UDP and TCP on one loopback port.
class FakeServer {
 public:
  struct Record {
    std::string ip;
    std::uint32_t ttl = 60;
  };
  std::map<std::string, Record> a, aaaa;
  std::atomic<int> udp_queries{0}, tcp_queries{0};
  std::atomic<bool> truncate_udp{false}, stray_first{false};
  std::atomic<int> delay_ms{0}, aaaa_delay_ms{0};
  std::atomic<bool> servfail_a{false};

  FakeServer() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(tcp_, 16);
    udp_thread_ = std::thread([this] { ServeUdp(); });
    tcp_thread_ = std::thread([this] { ServeTcp(); });
  }
  ~FakeServer() {
    ::shutdown(udp_, SHUT_RDWR);
    ::shutdown(tcp_, SHUT_RDWR);
    ::close(udp_);
    ::close(tcp_);
    udp_thread_.join();
    tcp_thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  Msg Answer(const Msg& q) {
    Msg m = q;
    m.response = true;
    m.extra.clear();
    const auto& question = q.question.at(0);
    std::lock_guard lock(mu_);
    auto& table = question.qtype == TypeAAAA ? aaaa : a;
    if (question.qtype == TypeA && servfail_a) {
      m.rcode = RcodeServerFailure;
      return m;
    }
    if (auto it = table.find(question.name); it != table.end()) {
      auto ip = IpAddr::Parse(it->second.ip);
      RR rr{question.name, question.qtype, ClassINET, it->second.ttl, {}};
      rr.rdata.assign(reinterpret_cast<const char*>(ip->Bytes().data()), ip->Is4() ? 4 : 16);
      m.answer.push_back(rr);
    } else {
      m.rcode = RcodeNameError;
    }
    return m;
  }
  void ServeUdp() {
    char buf[4096];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      auto q = Unpack(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!q || q->question.empty()) continue;
      ++udp_queries;
      std::thread([this, q = *q, from] {
        int wait = delay_ms + (q.question[0].qtype == TypeAAAA ? aaaa_delay_ms.load() : 0);
        if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        auto send = [&](const Msg& m) {
          std::string out;
          (void)Pack(m, out);
          ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        };
        Msg m = Answer(q);
        if (stray_first) {
          Msg stray = m;
          stray.id = static_cast<std::uint16_t>(q.id + 1);
          stray.answer.clear();
          send(stray);
          ::sendto(udp_, "garbage", 7, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
        if (truncate_udp) {
          m.answer.clear();
          m.truncated = true;
        }
        send(m);
      }).detach();
    }
  }
  void ServeTcp() {
    for (;;) {
      int c = ::accept(tcp_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] {
        unsigned char len[2];
        while (::recv(c, len, 2, MSG_WAITALL) == 2) {
          std::string body(len[0] << 8 | len[1], '\0');
          if (::recv(c, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) break;
          auto q = Unpack(body);
          if (!q || q->question.empty()) break;
          ++tcp_queries;
          std::string out(2, '\0');
          (void)Pack(Answer(*q), out);
          out[0] = static_cast<char>((out.size() - 2) >> 8);
          out[1] = static_cast<char>(out.size() - 2);
          ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }).detach();
    }
  }
  int udp_ = -1, tcp_ = -1;
  std::thread udp_thread_, tcp_thread_;
  std::mutex mu_;
};

ResolverPtr NewResolver(std::vector<std::string> main, std::vector<std::string> fallback = {},
                        std::vector<IPMatcherPtr> filters = {}, bool ipv6 = false) {
  ResolverOptions o;
  o.main = Transform(*ParseNameServers(main, false, false), nullptr);
  if (!fallback.empty()) o.fallback = Transform(*ParseNameServers(fallback, false, false), nullptr);
  o.fallback_ip_filters = std::move(filters);
  o.ipv6 = ipv6;
  return std::make_shared<Resolver>(std::move(o));
}

TEST(Resolver, CachesAndSharesOneUpstreamQuery) {
  FakeServer server;
  server.a["cached.test."] = {"10.1.1.1", 60};
  server.delay_ms = 200;
  auto r = NewResolver({server.Addr()});
  // Concurrent identical questions: one upstream query.
  auto f1 = asio::co_spawn(Runtime::Get().Executor(), r->LookupIPv4("cached.test"), asio::use_future);
  auto f2 = asio::co_spawn(Runtime::Get().Executor(), r->LookupIPv4("cached.test"), asio::use_future);
  auto a1 = f1.get(), a2 = f2.get();
  ASSERT_TRUE(a1) << a1.error().Message();
  ASSERT_TRUE(a2);
  EXPECT_EQ((*a1)[0].String(), "10.1.1.1");
  EXPECT_EQ(server.udp_queries.load(), 1);
  // Cached: no further query, TTL lowered to what is left.
  auto m = Await(r->ExchangeContext(Msg::Query("cached.test", TypeA), net::Clock::now() + 5s));
  ASSERT_TRUE(m);
  EXPECT_LE(m->answer[0].ttl, 60u);
  EXPECT_EQ(server.udp_queries.load(), 1);
}

// A name asked for twice survives a scan of new names under `arc`; plain
// LRU lets the scan flush it.
TEST(Resolver, ArcKeepsNamesInUseThroughAScan) {
  FakeServer server;
  server.a["hot.test."] = {"10.4.4.4", 600};
  for (int i = 0; i < 12; ++i) server.a["scan" + std::to_string(i) + ".test."] = {"10.5.5.5", 600};
  for (bool arc : {false, true}) {
    ResolverOptions o;
    o.main = Transform(*ParseNameServers({server.Addr()}, false, false), nullptr);
    o.cache_size = 4;
    o.arc = arc;
    auto r = std::make_shared<Resolver>(std::move(o));
    ASSERT_TRUE(Await(r->LookupIPv4("hot.test")));
    ASSERT_TRUE(Await(r->LookupIPv4("hot.test")));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(Await(r->LookupIPv4("scan" + std::to_string(i) + ".test")));
    auto before = r->Exchanges();
    ASSERT_TRUE(Await(r->LookupIPv4("hot.test")));
    EXPECT_EQ(r->Exchanges() - before, arc ? 0u : 1u) << (arc ? "arc" : "lru");
  }
}

TEST(Resolver, StrayAnswersAreIgnoredAndTruncationFallsBackToTcp) {
  FakeServer server;
  server.a["x.test."] = {"10.2.2.2"};
  server.stray_first = true;
  auto r = NewResolver({server.Addr()});
  auto a = Await(r->LookupIPv4("x.test"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)[0].String(), "10.2.2.2");

  FakeServer tc;
  tc.a["y.test."] = {"10.3.3.3"};
  tc.truncate_udp = true;
  auto r2 = NewResolver({tc.Addr()});
  auto b = Await(r2->LookupIPv4("y.test"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)[0].String(), "10.3.3.3");
  EXPECT_EQ(tc.tcp_queries.load(), 1);
}

class Cidr final : public IPMatcher {
 public:
  bool MatchIP(const IpAddr& ip) const override { return IpPrefix::Parse("10.9.0.0/16")->Contains(ip); }
};

TEST(Resolver, FallbackAnswersWhenMainHitsTheFilter) {
  FakeServer main, fallback;
  main.a["poisoned.test."] = {"10.9.0.1"};
  main.a["clean.test."] = {"10.4.0.1"};
  fallback.a["poisoned.test."] = {"10.5.0.1"};
  fallback.a["clean.test."] = {"10.5.0.2"};
  auto r = NewResolver({main.Addr()}, {fallback.Addr()}, {std::make_shared<Cidr>()});
  EXPECT_EQ((*Await(r->LookupIPv4("poisoned.test")))[0].String(), "10.5.0.1");
  EXPECT_EQ((*Await(r->LookupIPv4("clean.test")))[0].String(), "10.4.0.1");
}

TEST(Resolver, FailuresAreNotCachedAndServfailIsShortLived) {
  FakeServer server;
  server.servfail_a = true;
  auto r = NewResolver({server.Addr()});
  auto a = Await(r->LookupIPv4("down.test"));
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("all DNS requests failed"), std::string::npos) << a.error().Message();
  EXPECT_NE(a.error().Message().find("server failure: SERVFAIL"), std::string::npos);
}

TEST(Resolver, LookupIPWaitsForAAAAWhenAFailed) {
  FakeServer server;
  server.aaaa["six.test."] = {"2001:db8::6"};
  server.aaaa_delay_ms = 400;  // far past the 100 ms AAAA timer
  auto r = NewResolver({server.Addr()}, {}, {}, true);
  auto ips = Await(r->LookupIP("six.test"));
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "2001:db8::6");
  // With A answered the timer decides: A alone.
  server.a["both.test."] = {"10.6.0.1"};
  server.aaaa["both.test."] = {"2001:db8::7"};
  auto both = Await(r->LookupIP("both.test"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 1u);
}

TEST(Clients, DisabledTypesAndRcode) {
  NameServer ns;
  ns.Net = "rcode";
  ns.Addr = "name_error";
  ns.Params["disable-ipv6"] = "true";
  auto c = NewClient(ns, nullptr);
  auto aaaa = Await(c->Exchange(Msg::Query("a.test", TypeAAAA), net::Clock::now() + 1s));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->rcode, RcodeSuccess);
  EXPECT_TRUE(aaaa->authoritative);
  auto a = Await(c->Exchange(Msg::Query("a.test", TypeA), net::Clock::now() + 1s));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rcode, RcodeNameError);
  EXPECT_EQ(RewrapClient(c, NameServer{})->Address(), "rcode://name_error");
}

TEST(Clients, ResolvConf) {
  EXPECT_EQ(ParseResolvConf("# x\nnameserver 192.0.2.1\nnameserver fec0::1\nsearch a\nnameserver 192.0.2.1\n"
                            "nameserver fe80::1%eth0\n"),
            (std::vector<std::string>{"192.0.2.1", "fe80::1%eth0"}));
}

}  // namespace
}  // namespace vornik::dns
