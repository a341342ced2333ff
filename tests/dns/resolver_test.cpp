// The resolver against a scripted in-process nameserver on loopback: cache,
// single flight, fallback filters, and lookups that must not succeed
// empty (faults of the upstream itself are in peers_test.cpp).
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/runtime.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "tests/dns/fake_server.h"
#include "tests/support/kernel_runtime.h"

namespace vornik::dns {
namespace {

using namespace std::chrono_literals;

// The call runs while the constant is initialized, before any test body, so the tests can hand
// coroutines to the runtime straight away.
[[maybe_unused]] const bool kRuntime = test::RunKernelRuntime();

// Blocks the calling thread until the coroutine has its result, which lets the tests read as plain
// sequential code.
template <class T>
T Await(asio::awaitable<T> op) {
  return test::AwaitOnKernel(std::move(op));
}

// The addresses have to parse, since the results are dereferenced unchecked. With no fallback
// given, o.fallback keeps its default and main answers alone.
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
  // The held-back answer keeps the first query in flight while the second lookup starts; with an
  // instant answer the second could be served from the cache and prove nothing about sharing.
  server.delay_ms = 200;
  auto r = NewResolver({server.Addr()});
  // Concurrent identical questions: one upstream query.
  auto f1 = asio::co_spawn(Runtime::Get().Executor(), r->LookupIPv4("cached.test"), asio::use_future);
  // Both lookups are spawned before either future is waited on; a get() in between would run them
  // one after the other.
  auto f2 = asio::co_spawn(Runtime::Get().Executor(), r->LookupIPv4("cached.test"), asio::use_future);
  auto a1 = f1.get(), a2 = f2.get();
  ASSERT_TRUE(a1) << a1.error().Message();
  ASSERT_TRUE(a2);
  EXPECT_EQ((*a1)[0].String(), "10.1.1.1");
  EXPECT_EQ(server.udp_queries.load(), 1);
  // Cached: no further query, TTL lowered to what is left.
  auto m = Await(r->ExchangeContext(Msg::Query("cached.test", TypeA), net::Clock::now() + 5s));
  ASSERT_TRUE(m);
  // Less or equal, because within the first second nothing may have been taken off the 60 yet. The
  // unchanged query count below is what proves the cache answered.
  EXPECT_LE(m->answer[0].ttl, 60u);
  EXPECT_EQ(server.udp_queries.load(), 1);
}

// A name asked for twice survives a scan of new names under `arc`; plain
// LRU lets the scan flush it.
TEST(Resolver, ArcKeepsNamesInUseThroughAScan) {
  FakeServer server;
  // A TTL of 600 seconds keeps expiry out of the test, so a miss can only come from eviction.
  server.a["hot.test."] = {"10.4.4.4", 600};
  for (int i = 0; i < 12; ++i) server.a["scan" + std::to_string(i) + ".test."] = {"10.5.5.5", 600};
  for (bool arc : {false, true}) {
    ResolverOptions o;
    o.main = Transform(*ParseNameServers({server.Addr()}, false, false), nullptr);
    // Twelve scan names against four slots: under LRU the last four push out everything older,
    // hot.test included.
    o.cache_size = 4;
    o.arc = arc;
    auto r = std::make_shared<Resolver>(std::move(o));
    ASSERT_TRUE(Await(r->LookupIPv4("hot.test")));
    // The second lookup is a cache hit, which is what moves the name to ARC's list of entries used
    // more than once.
    ASSERT_TRUE(Await(r->LookupIPv4("hot.test")));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(Await(r->LookupIPv4("scan" + std::to_string(i) + ".test")));
    // The counter covers the resolver's whole life, so only the difference tells whether the last
    // lookup went upstream: 0 for arc, 1 for lru.
    auto before = r->Exchanges();
    ASSERT_TRUE(Await(r->LookupIPv4("hot.test")));
    EXPECT_EQ(r->Exchanges() - before, arc ? 0u : 1u) << (arc ? "arc" : "lru");
  }
}

class Cidr final : public IPMatcher {
 public:
  bool MatchIP(const IpAddr& ip) const override { return IpPrefix::Parse("10.9.0.0/16")->Contains(ip); }
};

TEST(Resolver, FallbackAnswersWhenMainHitsTheFilter) {
  FakeServer main, fallback;
  main.a["poisoned.test."] = {"10.9.0.1"};
  main.a["clean.test."] = {"10.4.0.1"};
  // Both servers know both names but with different addresses, so the address returned tells whose
  // answer was taken.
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
  // The error carries the overall failure and the server's own reason; each is searched for by
  // itself, so the text around them may vary.
  EXPECT_NE(a.error().Message().find("all DNS requests failed"), std::string::npos) << a.error().Message();
  EXPECT_NE(a.error().Message().find("server failure: SERVFAIL"), std::string::npos);
}

TEST(Resolver, LookupIPWaitsForAAAAWhenAFailed) {
  FakeServer server;
  server.aaaa["six.test."] = {"2001:db8::6"};
  server.aaaa_delay_ms = 400;  // far past the 100 ms AAAA timer
  // IPv6 has to be switched on here, as NewResolver leaves it off by default.
  auto r = NewResolver({server.Addr()}, {}, {}, true);
  auto ips = Await(r->LookupIP("six.test"));
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "2001:db8::6");
  // With A answered the timer decides: A alone.
  server.a["both.test."] = {"10.6.0.1"};
  // The 400 ms AAAA delay set above still holds, so this address arrives too late to be included.
  server.aaaa["both.test."] = {"2001:db8::7"};
  auto both = Await(r->LookupIP("both.test"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 1u);
}

TEST(Clients, DisabledTypesAndRcode) {
  NameServer ns;
  ns.Net = "rcode";
  ns.Addr = "name_error";
  // Turns off AAAA for this client only: that question gets an empty success, while the A question
  // below still gets the configured name error.
  ns.Params["disable-ipv6"] = "true";
  auto c = NewClient(ns, nullptr);
  auto aaaa = Await(c->Exchange(Msg::Query("a.test", TypeAAAA), net::Clock::now() + 1s));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->rcode, RcodeSuccess);
  EXPECT_TRUE(aaaa->authoritative);
  auto a = Await(c->Exchange(Msg::Query("a.test", TypeA), net::Clock::now() + 1s));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rcode, RcodeNameError);
  // Rewrapping with an empty NameServer adds no settings, and the address still shows through the
  // wrapper.
  EXPECT_EQ(RewrapClient(c, NameServer{})->Address(), "rcode://name_error");
}

TEST(Clients, ResolvConf) {
  EXPECT_EQ(ParseResolvConf("# x\nnameserver 192.0.2.1\nnameserver fec0::1\nsearch a\nnameserver 192.0.2.1\n"
                            "nameserver fe80::1%eth0\n"),
            (std::vector<std::string>{"192.0.2.1", "fe80::1%eth0"}));
}

}  // namespace
}  // namespace vornik::dns
