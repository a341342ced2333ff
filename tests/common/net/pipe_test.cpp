// What the pipe adds beyond the shared contract: configured addresses, a
// bounded buffer with waiting writers, and ends on different threads.
#include "common/net/pipe.h"

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "tests/common/net/net_test_util.h"

namespace vornik::net::testing {
namespace {


// Each end's local address is the other end's remote one, so one pair of options fills four
// answers. Different IP families and ports make a swapped end show up.
TEST(Pipe, ReportsConfiguredAddresses) {
  asio::io_context io;
  PipeOptions o;
  o.first_addr = *SocketAddr::Parse("10.0.0.1:1234");
  o.second_addr = *SocketAddr::Parse("[2001:db8::1]:443");
  auto [a, b] = MakePipe(io.get_executor(), o);
  EXPECT_EQ(a->LocalAddr(), o.first_addr);
  EXPECT_EQ(a->RemoteAddr(), o.second_addr);
  EXPECT_EQ(b->LocalAddr(), o.second_addr);
  EXPECT_EQ(b->RemoteAddr(), o.first_addr);
}

// A writer blocked on a full buffer, then one of the ends closes.
TEST(Pipe, WaitingWriterLearnsOfClose) {
  struct Case {
    const char* name;
    bool writer_closes;
    error_code want;
  };
  const Case cases[] = {
      {"reader closes", false, asio::error::broken_pipe},
      {"writer closes", true, asio::error::operation_aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = MakePipe(io.get_executor(), PipeOptions{.buffer_size = 16});
    RunCo(io, [&, a = a, b = b]() -> asio::awaitable<void> {
      // With 16 bytes of room the 40-byte write completes with 16 and leaves the buffer full, so
      // the next write has to wait.
      auto [ec, n] = co_await a->async_write_some(asio::buffer(Pattern(40, 0)), kTok);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, 16u) << "a write takes what fits";
      // The 20 ms pause lets the second write begin waiting before the close. Closing first would
      // test a write on a closed pipe instead.
      auto close_soon = [&]() -> asio::awaitable<void> {
        co_await Sleep(20ms);
        (c.writer_closes ? a : b)->Close();
      };
      // Nobody reads, so this write can end only through the close, and it must report zero bytes
      // taken.
      auto [ec2, n2] = (co_await Both(a->async_write_some(asio::buffer(Pattern(24, 0)), kTok), close_soon())).first;
      EXPECT_EQ(ec2, c.want);
      EXPECT_EQ(n2, 0u);
    });
  }
}

TEST(Pipe, EndsOnDifferentThreadsTransferBothWays) {
  asio::io_context io1, io2;
  auto [a, b] = MakePipe(io1.get_executor(), io2.get_executor(), PipeOptions{.buffer_size = 1000});
  // 4 MiB through a 1000-byte buffer makes the writers wait again and again, so wakeups keep
  // crossing between the two threads.
  const std::string up = Pattern(4 << 20, 3), down = Pattern(4 << 20, 5);

  auto side = [](StreamPtr s, const std::string& out, std::size_t in_size) -> asio::awaitable<std::string> {
    // Writing and reading must overlap. If both sides wrote first, both buffers would fill and
    // neither writer could finish.
    auto [wec, read] = co_await Both(WriteAll(*s, out), ReadN(*s, in_size));
    EXPECT_FALSE(wec);
    co_return std::get<1>(read);
  };
  // The work is queued before the threads start, since run() returns at once on a context that has
  // nothing to do.
  auto fa = asio::co_spawn(io1, side(a, up, down.size()), asio::use_future);
  auto fb = asio::co_spawn(io2, side(b, down, up.size()), asio::use_future);
  std::thread t1([&] { io1.run(); }), t2([&] { io2.run(); });
  bool finished = fa.wait_for(60s) == std::future_status::ready && fb.wait_for(60s) == std::future_status::ready;
  // A stalled transfer would keep run() from returning and the joins below from ending, so both
  // contexts are stopped first.
  if (!finished) {
    io1.stop();
    io2.stop();
  }
  t1.join();
  t2.join();
  // This assertion returns from the test on failure, so it has to follow the joins: destroying a
  // joinable std::thread ends the process. It also keeps get() from blocking on a future that was
  // never completed.
  ASSERT_TRUE(finished) << "transfer stalled";
  EXPECT_TRUE(fa.get() == down);
  EXPECT_TRUE(fb.get() == up);
}

}  // namespace
}  // namespace vornik::net::testing
