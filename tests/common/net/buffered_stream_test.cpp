// Peeking must never lose or repeat a byte: what detection looked at is what
// the protocol handler reads next.
#include "common/net/buffered_stream.h"


#include "common/net/pipe.h"
#include "tests/common/net/net_test_util.h"

namespace vornik::net::testing {
namespace {

using namespace std::string_literals;

struct PeekCase {
  const char* name;
  std::vector<std::string> chunks;  // sent apart, so each is its own read
  std::size_t peek;
  std::string want;
  error_code want_ec;
};

class BufferedPeek : public ::testing::TestWithParam<PeekCase> {};

TEST_P(BufferedPeek, PeekThenReadSeesSameBytes) {
  const auto& c = GetParam();
  asio::io_context io;
  auto [raw, peer] = MakePipe(io.get_executor());
  BufferedStream s(raw);
  std::string all;
  for (const auto& chunk : c.chunks) all += chunk;

  RunCo(io, [&, peer = peer]() -> asio::awaitable<void> {
    auto send = [&]() -> asio::awaitable<void> {
      for (const auto& chunk : c.chunks) {
        EXPECT_FALSE(co_await WriteAll(*peer, chunk));
        co_await Sleep(5ms);
      }
      peer->ShutdownWrite();
    };
    auto peek = [&]() -> asio::awaitable<std::tuple<error_code, std::string>> {
      auto [ec, head] = co_await s.Peek(c.peek);
      co_return std::tuple{ec, std::string(head.begin(), head.end())};
    };
    auto [ec, head] = (co_await Both(peek(), send())).first;
    EXPECT_EQ(ec, c.want_ec);
    EXPECT_EQ(head, c.want);

    auto [ec2, rest] = co_await ReadAll(s);
    EXPECT_EQ(ec2, asio::error::eof);
    EXPECT_EQ(rest, all);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedPeek,
    ::testing::Values(PeekCase{"WithinFirstRead", {"GET / HTTP/1.1\r\n"}, 4, "GET ", {}},
                      PeekCase{"AcrossReads", {"\x16\x03", "\x01", "\x02\x00rest"s}, 5, "\x16\x03\x01\x02\x00"s, {}},
                      PeekCase{"ShortAtEnd", {"ab"}, 4, "ab", asio::error::eof},
                      PeekCase{"Nothing", {}, 1, "", asio::error::eof},
                      PeekCase{"Zero", {"xyz"}, 0, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BufferedStream, PeekAfterPartialReadStartsAtUnreadBytes) {
  asio::io_context io;
  auto [raw, peer] = MakePipe(io.get_executor());
  BufferedStream s(raw);
  RunCo(io, [&, peer = peer]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await WriteAll(*peer, "abcdef"));
    auto [ec, head] = co_await s.Peek(4);
    EXPECT_EQ(std::string(head.begin(), head.end()), "abcd");

    auto [ec2, two] = co_await ReadN(s, 2);
    EXPECT_EQ(two, "ab");
    auto [ec3, head2] = co_await s.Peek(3);
    EXPECT_EQ(std::string(head2.begin(), head2.end()), "cde");
    EXPECT_EQ(s.Buffered().size(), 4u);

    auto [ec4, rest] = co_await ReadN(s, 4);
    EXPECT_EQ(rest, "cdef");
    EXPECT_TRUE(s.Buffered().empty());
  });
}

}  // namespace
}  // namespace vornik::net::testing
