// The Stream contract, run against every implementation: whatever sits under a
// protocol layer must behave the same way.
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "tests/common/net/net_test_util.h"

namespace vornik::net::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// The parameter supplies a factory for a connected pair, so one test body runs once per transport.
// Each test gets a new io_context and new streams, and no deadline or closed state carries over.
class StreamContract : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    auto pair = GetParam().make(io_);
    // A skip in SetUp also skips the test body, so the bodies can use a_ and b_ without a null
    // check. TearDown still runs, and resetting a null pointer does nothing.
    if (!pair.a) GTEST_SKIP() << GetParam().name << " is not available here";
    a_ = pair.a;
    b_ = pair.b;
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }

  // Declared before the streams so that it is destroyed after them. The streams are built on its
  // executor.
  asio::io_context io_;
  StreamPtr a_, b_;
};

TEST_P(StreamContract, EchoesGatheredWrite) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // Explicit lengths leave out the terminating zero of each literal: 2 + 3 + 6 = 11 bytes.
    std::array<asio::const_buffer, 3> parts{asio::buffer("he", 2), asio::buffer("llo", 3), asio::buffer(" world", 6)};
    auto [wec, wn] = co_await asio::async_write(*a_, parts, kTok);
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, 11u);
    auto [rec, got] = co_await ReadN(*b_, 11);
    EXPECT_FALSE(rec);
    EXPECT_EQ(got, "hello world");
    EXPECT_FALSE(co_await WriteAll(*b_, got));
    auto [rec2, back] = co_await ReadN(*a_, 11);
    EXPECT_EQ(back, "hello world");
  });
}

TEST_P(StreamContract, CarriesBulkBothWaysAtOnce) {
  const std::string up = Pattern(1 << 20, 1), down = Pattern(1 << 20, 7);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto leg = [](Stream& from, Stream& to, const std::string& data) -> asio::awaitable<std::string> {
      // A leg writes on one stream and reads on its peer at the same time. Awaiting the write
      // alone could stall once the transport's buffers fill, because nobody would be draining
      // them.
      auto [wec, read] = co_await Both(WriteAll(from, data), ReadN(to, data.size()));
      EXPECT_FALSE(wec);
      co_return std::get<1>(read);
    };
    auto [got_up, got_down] = co_await Both(leg(*a_, *b_, up), leg(*b_, *a_, down));
    EXPECT_TRUE(got_up == up) << "upstream bytes differ";
    EXPECT_TRUE(got_down == down) << "downstream bytes differ";
  });
}

TEST_P(StreamContract, HalfCloseEndsOneDirectionOnly) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto shut_after_ping = [&]() -> asio::awaitable<void> {
      co_await Sleep(10ms);  // the reader is waiting by now
      EXPECT_FALSE(co_await WriteAll(*a_, "ping"));
      a_->ShutdownWrite();
    };
    // ReadAll hands back the bytes it gathered together with the error that ended it, so "ping"
    // and eof are both expected from one call.
    auto [ec, got] = (co_await Both(ReadAll(*b_), shut_after_ping())).first;
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, "ping");

    // A write after one's own ShutdownWrite gives broken_pipe. After one's own Close it gives
    // operation_aborted, so callers can tell the two apart.
    auto [wec, wn] = co_await a_->async_write_some(asio::buffer("x", 1), kTok);
    EXPECT_EQ(wec, asio::error::broken_pipe);

    // The direction from b_ to a_ is still open although a_ has ended its own, and it ends only
    // with b_'s shutdown.
    EXPECT_FALSE(co_await WriteAll(*b_, "pong"));
    b_->ShutdownWrite();
    auto [ec2, got2] = co_await ReadAll(*a_);
    EXPECT_EQ(ec2, asio::error::eof);
    EXPECT_EQ(got2, "pong");
  });
}

TEST_P(StreamContract, ReadPastDeadlineTimesOutAndStreamStaysUsable) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    a_->SetReadDeadline(Clock::now() + 50ms);
    char c;
    auto [ec, n] = co_await a_->async_read_some(asio::buffer(&c, 1), kTok);
    EXPECT_EQ(ec, asio::error::timed_out);

    // A deadline is a point in time that stays in force after it has passed, so it must be cleared
    // before the next read can succeed.
    a_->SetReadDeadline(kNoDeadline);
    EXPECT_FALSE(co_await WriteAll(*b_, "x"));
    auto [ec2, got] = co_await ReadN(*a_, 1);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(got, "x");
  });
}

TEST_P(StreamContract, DeadlineInThePastFailsAtOnce) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // SetDeadline covers both directions, which is why the read and the write below both fail. The
    // write fails even though there is room for its single byte.
    a_->SetDeadline(Clock::now() - 1s);
    char c;
    auto [rec, rn] = co_await a_->async_read_some(asio::buffer(&c, 1), kTok);
    EXPECT_EQ(rec, asio::error::timed_out);
    auto [wec, wn] = co_await a_->async_write_some(asio::buffer("x", 1), kTok);
    EXPECT_EQ(wec, asio::error::timed_out);
    EXPECT_EQ(wn, 0u);

    a_->SetDeadline(kNoDeadline);
    EXPECT_FALSE(co_await WriteAll(*a_, "ok"));
    // Reading exactly "ok" also shows that the "x" of the timed-out write never reached the peer,
    // as it would have come first.
    auto [ec, got] = co_await ReadN(*b_, 2);
    EXPECT_EQ(got, "ok");
  });
}

TEST_P(StreamContract, NewDeadlineReachesPendingRead) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto expire_soon = [&]() -> asio::awaitable<void> {
      co_await Sleep(20ms);
      a_->SetReadDeadline(Clock::now() + 10ms);
    };
    // The read starts with no deadline at all. One is set 20 ms later for 10 ms ahead, and it must
    // end the read that is already waiting.
    auto [ec, got] = (co_await Both(ReadN(*a_, 1), expire_soon())).first;
    EXPECT_EQ(ec, asio::error::timed_out);
  });
}

TEST_P(StreamContract, ExtendedDeadlineDoesNotFireEarly) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    a_->SetReadDeadline(Clock::now() + 30ms);
    // The second deadline replaces the first. Data arrives after 100 ms, so a timer left over from
    // the 30 ms deadline would fail the read before then.
    a_->SetReadDeadline(Clock::now() + 10s);
    auto write_late = [&]() -> asio::awaitable<void> {
      co_await Sleep(100ms);
      EXPECT_FALSE(co_await WriteAll(*b_, "late"));
    };
    auto [ec, got] = (co_await Both(ReadN(*a_, 4), write_late())).first;
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, "late");
  });
}

TEST_P(StreamContract, WriteTimesOutWhenPeerStopsReading) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    // The deadline is absolute and spans the whole loop, not each write. Writes succeed until the
    // buffers are full, then one waits and times out. The loop's ceiling is 4000 chunks of 64 KiB,
    // or 250 MiB.
    a_->SetWriteDeadline(Clock::now() + 300ms);
    const std::string chunk(64 * 1024, 'w');
    error_code ec;
    // Bounded: loopback buffers hold a few MiB at most.
    for (int i = 0; i < 4000 && !ec; ++i) {
      auto [e, n] = co_await a_->async_write_some(asio::buffer(chunk), kTok);
      ec = e;
    }
    EXPECT_EQ(ec, asio::error::timed_out);
  });
}

TEST_P(StreamContract, CloseAbortsOwnReadAndPeerReadsEnd) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await WriteAll(*a_, "bye"));
    auto close_soon = [&]() -> asio::awaitable<void> {
      co_await Sleep(20ms);
      a_->Close();
    };
    auto [ec, got] = (co_await Both(ReadN(*a_, 1), close_soon())).first;
    EXPECT_EQ(ec, asio::error::operation_aborted);

    // Closing does not discard what was written before it: the peer still gets "bye" and then the
    // end of stream.
    auto [ec2, rest] = co_await ReadAll(*b_);
    EXPECT_EQ(ec2, asio::error::eof);
    EXPECT_EQ(rest, "bye");

    auto [wec, wn] = co_await a_->async_write_some(asio::buffer("x", 1), kTok);
    EXPECT_EQ(wec, asio::error::operation_aborted);
  });
}

TEST_P(StreamContract, WritesFailOncePeerClosed) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    b_->Close();
    error_code ec;
    // A socket learns of the close from the peer's reset, a write or two later.
    for (int i = 0; i < 50 && !ec; ++i) {
      auto [e, n] = co_await a_->async_write_some(asio::buffer("data", 4), kTok);
      ec = e;
      if (!ec) co_await Sleep(10ms);
    }
    // Which of the two errors arrives depends on the transport and on timing, so either one is
    // accepted.
    EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
  });
}

TEST_P(StreamContract, CancelledReadLosesNothing) {
  RunCo(io_, [&]() -> asio::awaitable<void> {
    char buf[16];
    // The || operator cancels the operation that loses. Index 1 means the sleep won, so the read
    // was cancelled while waiting.
    auto raced = co_await (a_->async_read_some(asio::buffer(buf), kTok) || Sleep(30ms));
    EXPECT_EQ(raced.index(), 1u) << "the read finished without data";

    EXPECT_FALSE(co_await WriteAll(*b_, "late"));
    // A cancelled read that still consumed input would leave fewer than four bytes here.
    auto [ec, got] = co_await ReadN(*a_, 4);
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, "late");
  });
}

TEST_P(StreamContract, AddressesMirrorEachOther) {
  EXPECT_EQ(a_->LocalAddr(), b_->RemoteAddr());
  EXPECT_EQ(a_->RemoteAddr(), b_->LocalAddr());
  // Other transports need not have an IP address or a port, so for them only the mirroring is
  // checked.
  if (GetParam().name.starts_with("Tcp")) {
    EXPECT_TRUE(a_->LocalAddr().ip.IsLoopback());
    EXPECT_NE(a_->LocalAddr().port, 0);
    EXPECT_NE(a_->RemoteAddr().port, 0);
  }
}

// The transport's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllStreams, StreamContract, ::testing::ValuesIn(AllTransports()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vornik::net::testing
