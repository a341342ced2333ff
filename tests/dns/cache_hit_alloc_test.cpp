// Cached answers cost no heap: the packed answer of a warm question is
// written into the caller's buffer, and a warm address lookup allocates
// only the list it returns. The heap is watched by replacing operator new,
// counting on the thread that does the lookup.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "dns/resolver.h"
#include "tests/dns/fake_server.h"
#include "tests/support/kernel_runtime.h"

namespace {
thread_local long t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vornik::dns {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool kRuntime = test::RunKernelRuntime();

ResolverPtr NewResolver(const FakeServer& server, bool ipv6 = false) {
  ResolverOptions o;
  o.main = Transform(*ParseNameServers({server.Addr()}, false, false), nullptr);
  o.ipv6 = ipv6;
  return std::make_shared<Resolver>(std::move(o));
}

TEST(CacheHit, PackedAnswerMatchesTheMessageAndTakesNothingFromTheHeap) {
  FakeServer server;
  server.a["hot.test."] = {"10.7.7.7", 300};
  auto r = NewResolver(server);
  ASSERT_TRUE(test::AwaitOnKernel(r->LookupIPv4("hot.test")));
  std::uint8_t buf[512];
  // Any case of the name, with or without the trailing dot, is the same question.
  for (const char* name : {"hot.test", "HOT.test."}) {
    long before = t_allocations;
    std::size_t n = r->AnswerFromCache(name, TypeA, 0x1234, buf);
    long spent = t_allocations - before;
    ASSERT_GT(n, 0u) << name;
    EXPECT_EQ(spent, 0) << name;
    auto packed = Unpack(std::span<const std::uint8_t>(buf, n));
    ASSERT_TRUE(packed) << packed.error().Message();
    auto msg = test::AwaitOnKernel(r->ExchangeContext(Msg::Query(name, TypeA), net::Clock::now() + 5s));
    ASSERT_TRUE(msg);
    EXPECT_EQ(packed->id, 0x1234);
    ASSERT_EQ(packed->answer.size(), 1u);
    EXPECT_EQ(packed->answer[0].Ip().String(), "10.7.7.7");
    // Both lowered to the time left (a second may pass between the two).
    EXPECT_LE(packed->answer[0].ttl, 300u);
    EXPECT_LE(packed->answer[0].ttl - msg->answer[0].ttl + 1, 2u);
  }
  EXPECT_EQ(r->AnswerFromCache("cold.test", TypeA, 1, buf), 0u);
  EXPECT_EQ(r->AnswerFromCache("hot.test", TypeA, 1, std::span<std::uint8_t>(buf, 20)), 0u) << "too small";
  EXPECT_EQ(server.udp_queries.load(), 1);
}

// The address lookups' coroutine frames come from Asio's per-thread
// recycling, so once warm the only allocation is the returned list; with
// IPv6 on, both families cached means no task for the AAAA side.
TEST(CacheHit, WarmLookupsAllocateOnlyTheResult) {
  FakeServer server;
  server.a["hot.test."] = {"10.7.7.8", 300};
  server.aaaa["hot.test."] = {"2001:db8::8", 300};
  for (bool ipv6 : {false, true}) {
    auto r = NewResolver(server, ipv6);
    auto spent = test::AwaitOnKernel([](ResolverPtr r, bool ipv6) -> asio::awaitable<long> {
      auto lookup = [&] { return ipv6 ? r->LookupIP("hot.test") : r->LookupIPv4("hot.test"); };
      // The first fills the cache (LookupIP waits for AAAA a little while).
      for (int i = 0; i < 3; ++i)
        if (!co_await lookup()) co_return -1;
      long before = t_allocations;
      auto ips = co_await lookup();
      long spent = t_allocations - before;
      co_return ips && ips->size() == (ipv6 ? 2u : 1u) ? spent : -1;
    }(r, ipv6));
    EXPECT_EQ(spent, 1) << (ipv6 ? "LookupIP" : "LookupIPv4");
  }
}

}  // namespace
}  // namespace vornik::dns
