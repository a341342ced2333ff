// Counting on a tracked stream must not allocate: a relay reads and writes
// millions of times. The heap is watched by replacing operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/pipe.h"
#include "tunnel/statistic/statistic.h"

namespace {
// The replaced operator new functions bump one global counter, and the test compares how much it
// grows during the same byte exchange over a bare pipe and over a tracked one. Both runs warm up
// before the counter is read, so one-time setup costs stay out. Equal growth shows that the
// tracker adds nothing of its own, even if the pipe or the coroutines allocate.
std::atomic<long> g_allocations{0};
}

// A size of 0 becomes 1, because malloc(0) may return null and that would look like exhausted
// memory.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally requires:
// 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting, so an array allocation is counted
// once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Returns null on failure instead of throwing, as callers of the nothrow form expect.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The delete forms all end in free, which is right for malloc and aligned_alloc memory alike. They
// must stay in step with the new forms above; releases are not counted.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vornik::statistic {
namespace {

namespace asio = boost::asio;

// Allocations of `rounds` one-byte write/read pairs from a to b, after a warm-up.
long AllocationsPerExchange(asio::io_context& io, net::Stream& a, net::Stream& b, int rounds) {
  // Stays -1 if the coroutine never reaches its end, which the ASSERT_GE in the test catches.
  long counted = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char x = 'x', y = 0;
        auto exchange = [&]() -> asio::awaitable<void> {
          co_await a.async_write_some(asio::buffer(&x, 1), asio::use_awaitable);
          co_await b.async_read_some(asio::buffer(&y, 1), asio::use_awaitable);
          co_await b.async_write_some(asio::buffer(&x, 1), asio::use_awaitable);
          co_await a.async_read_some(asio::buffer(&y, 1), asio::use_awaitable);
        };
        // Lets lazily created or recycled memory settle before the counter is read.
        for (int i = 0; i < 100; ++i) co_await exchange();
        long before = g_allocations.load();
        for (int i = 0; i < rounds; ++i) co_await exchange();
        counted = g_allocations.load() - before;
      },
      [](std::exception_ptr e) {
        // Thrown from the completion handler, so it leaves io.run() and fails the test.
        if (e) std::rethrow_exception(e);
      });
  // The second call reuses an io_context that has run out of work; without restart, run would
  // return immediately.
  io.restart();
  io.run();
  return counted;
}

TEST(TrackedStream, CountingAddsNoAllocation) {
  asio::io_context io;
  Manager m;
  constexpr int kRounds = 1000;

  auto [raw_a, raw_b] = net::MakePipe(io.get_executor());
  long raw = AllocationsPerExchange(io, *raw_a, *raw_b, kRounds);

  auto [a, b] = net::MakePipe(io.get_executor());
  auto tracked = NewTCPTracker(a, ConnInfo{}, m, {}, nullptr, 0, 0, true);
  long with_tracker = AllocationsPerExchange(io, *tracked, *b, kRounds);

  ASSERT_GE(raw, 0);
  // Compared with the bare pipe rather than with 0, so that only the tracker's share matters.
  EXPECT_EQ(with_tracker, raw) << "the tracker allocated in its counting path";
  // 100 warm-up rounds and 1000 counted ones move one byte each way: 1100.
  EXPECT_EQ(tracked->UploadTotal(), 1100);
  EXPECT_EQ(tracked->DownloadTotal(), 1100);
  tracked->Close();
}

}  // namespace
}  // namespace vornik::statistic
