// The stream layer over in-memory pipes, where the test controls every byte:
// answers forged with the right key but wrong fields, chunks split across
// reads that get cancelled, writes cancelled while the pipe is full.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/pipe.h"
#include "transport/shadowsocks/crypto.h"

namespace vornik::shadowsocks::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

template <class F>
void RunCo(F&& f, std::chrono::milliseconds limit = 20s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::forward<F>(f)(io), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

Socksaddr Target() { return Socksaddr{{}, *IpAddr::Parse("127.0.0.1"), 80}; }

// A server's answer sealed by hand: salt, chunks, each from its plain bytes.
class Answer {
 public:
  explicit Answer(const Method& m) {
    salt_.resize(m.SaltSize());
    RandomBytes(salt_);
    std::array<std::uint8_t, 32> key;
    if (m.Is2022()) {
      SessionSubkey2022(m.Key(), salt_, {key.data(), m.KeySize()});
    } else {
      SessionSubkey(m.Key(), salt_, {key.data(), m.KeySize()});
    }
    aead_.Init(m.aead(), {key.data(), m.KeySize()}, true);
    bytes_ = salt_;
  }
  Answer& Seal(const std::vector<std::uint8_t>& plain) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + plain.size() + kTagSize);
    aead_.Seal(nonce_.bytes.data(), plain, bytes_.data() + at);
    nonce_.Increment();
    return *this;
  }
  Answer& Chunk(const std::string& payload) {
    Seal({std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())});
    return Seal(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  }
  // The 2022 response header: type, timestamp, request salt, first length.
  Answer& Header2022(std::uint8_t type, std::uint64_t ts, std::span<const std::uint8_t> request_salt,
                     std::size_t first) {
    std::vector<std::uint8_t> h(1 + 8);
    h[0] = type;
    PutBE64(h.data() + 1, ts);
    h.insert(h.end(), request_salt.begin(), request_salt.end());
    h.push_back(std::uint8_t(first >> 8));
    h.push_back(std::uint8_t(first));
    return Seal(h);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<std::uint8_t>& salt() const { return salt_; }

 private:
  std::vector<std::uint8_t> salt_, bytes_;
  AeadCipher aead_;
  CounterNonce nonce_;
};

// Writes "ping" on the client and returns the request salt seen on the wire.
asio::awaitable<std::vector<std::uint8_t>> RequestSalt(net::Stream& client, net::Stream& wire, std::size_t size) {
  co_await asio::async_write(client, asio::buffer(std::string("ping")), kTok);
  std::vector<std::uint8_t> salt(size);
  co_await asio::async_read(wire, asio::buffer(salt), kTok);
  std::vector<std::uint8_t> rest(4096);
  co_await wire.async_read_some(asio::buffer(rest), kTok);  // the headers, all in one write
  co_return salt;
}

TEST(ShadowsocksStream, Forged2022AnswersAreRefused) {
  MethodPtr m = *Method::New("2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg==");
  std::vector<std::uint8_t> replayed_salt_answer;
  struct Case {
    std::string name;
    std::uint8_t type;
    std::int64_t skew;
    bool wrong_salt;
    bool replay;
    std::string want;  // what the first read gives
  } cases[] = {
      {"good", 1, 0, false, false, "pong"},
      {"clock 20 s behind is fine", 1, -20, false, false, "pong"},
      {"client type", 0, 0, false, false, make_error_code(Errc::bad_header).message()},
      {"timestamp 2 minutes old", 1, -120, false, false, make_error_code(Errc::bad_timestamp).message()},
      {"timestamp from the future", 1, 60, false, false, make_error_code(Errc::bad_timestamp).message()},
      {"answer to another request", 1, 0, true, false, make_error_code(Errc::bad_request_salt).message()},
      {"server salt seen before", 1, 0, false, true, make_error_code(Errc::salt_replayed).message()},
  };
  std::vector<std::uint8_t> first_answer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto [a, b] = net::MakePipe(io.get_executor());
      auto client = NewClientStream(a, m, Target());
      auto salt = co_await RequestSalt(*client, *b, 16);
      std::vector<std::uint8_t> answer;
      if (c.replay) {
        answer = first_answer;  // its request salt is another's, but the salt check comes first
      } else {
        Answer forged(*m);
        if (c.wrong_salt) salt[0] ^= 1;
        forged.Header2022(c.type, UnixSeconds() + c.skew, salt, 4).Seal({'p', 'o', 'n', 'g'});
        answer = forged.bytes();
        if (first_answer.empty()) first_answer = answer;
      }
      co_await asio::async_write(*b, asio::buffer(answer), kTok);
      std::array<char, 16> buf;
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kTok);
      got = ec ? ec.message() : std::string(buf.data(), n);
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(ShadowsocksStream, CancelledReadLosesNothing) {
  // A chunk arrives in two parts; a read cancelled in between must leave
  // the first part for the next read.
  MethodPtr m = *Method::New("aes-128-gcm", "pw");
  RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = net::MakePipe(io.get_executor());
    auto client = NewClientStream(a, m, Target());
    co_await RequestSalt(*client, *b, 16);
    std::string payload(3000, 'p');
    payload += "end";
    Answer answer(*m);
    answer.Chunk(payload).Chunk("second");
    const auto& bytes = answer.bytes();
    std::size_t split = 16 + 18 + 1000;
    co_await asio::async_write(*b, asio::buffer(bytes.data(), split), kTok);

    std::vector<char> buf(8192);
    asio::cancellation_signal cancel;
    asio::steady_timer timer(io, 50ms);
    timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    auto [ec, n] = co_await client->async_read_some(asio::buffer(buf),
                                                    asio::bind_cancellation_slot(cancel.slot(), kTok));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(n, 0u);

    co_await asio::async_write(*b, asio::buffer(bytes.data() + split, bytes.size() - split), kTok);
    std::string got(payload.size() + 6, '\0');
    auto [rec, r] = co_await asio::async_read(*client, asio::buffer(got), kTok);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(got, payload + "second");
  });
}

TEST(ShadowsocksStream, OneReadTakesEveryBufferedChunkThatFitsAndAForgedOneFailsTheNext) {
  // Whole chunks come out together while they fit the caller's buffer; a
  // chunk larger than the buffer comes out in parts; a chunk that does not
  // open fails the read after the good bytes, which are all delivered first.
  MethodPtr m = *Method::New("chacha20-ietf-poly1305", "pw");
  RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
    auto [a, b] = net::MakePipe(io.get_executor());
    auto client = NewClientStream(a, m, Target());
    co_await RequestSalt(*client, *b, 32);
    Answer answer(*m);
    answer.Chunk("one").Chunk("two").Chunk(std::string(100, '3')).Chunk("four");
    auto bytes = answer.bytes();
    bytes.back() ^= 1;  // the tag of "four"
    co_await asio::async_write(*b, asio::buffer(bytes), kTok);

    std::vector<std::string> reads;
    for (;;) {
      std::array<char, 60> buf;
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kTok);
      if (ec) {
        reads.push_back(ec.message());
        break;
      }
      reads.emplace_back(buf.data(), n);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"onetwo", std::string(60, '3'), std::string(40, '3'),
                                               make_error_code(Errc::bad_message).message()}));
  });
}

// What a server makes of raw client bytes: everything it reads until the end.
asio::awaitable<std::string> ServerReads(asio::io_context& io, MethodPtr m, std::string raw) {
  auto [x, y] = net::MakePipe(io.get_executor(), net::PipeOptions{.buffer_size = raw.size() + 1});
  co_await asio::async_write(*x, asio::buffer(raw), kTok);
  x->ShutdownWrite();
  auto accepted = co_await AcceptServerStream(y, m);
  if (!accepted) co_return "accept: " + accepted.error().Message();
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await accepted->first->async_read_some(asio::buffer(buf), kTok);
    if (ec) break;
    out.append(buf.data(), n);
  }
  co_return out;
}

TEST(ShadowsocksStream, CancelledWritesKeepTheStreamWhole) {
  // A write cancelled before any of it left takes nothing; one cancelled
  // after part of its chunk left runs to its end. Either way the server
  // reads exactly the bytes the writes reported.
  struct Case {
    const char* cipher;
    const char* password;
    std::size_t header;  // bytes the first write adds to its data
  } cases[] = {
      {"aes-128-gcm", "pw", 16 + 18 + 7 + 16},
      {"2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg==", 16 + 27 + 7 + 2 + 16},
  };
  constexpr std::size_t kPipe = 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    MethodPtr m = *Method::New(c.cipher, c.password);
    RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto [a, b] = net::MakePipe(io.get_executor(), net::PipeOptions{.buffer_size = kPipe});
      auto client = NewClientStream(a, m, Target());
      auto write_cancelled_after = [&](std::string data, std::chrono::milliseconds after)
          -> asio::awaitable<std::tuple<net::error_code, std::size_t>> {
        asio::cancellation_signal cancel;
        asio::steady_timer timer(io, after);
        timer.async_wait([&](auto ec) {
          if (!ec) cancel.emit(asio::cancellation_type::terminal);
        });
        auto [ec, n] = co_await client->async_write_some(asio::buffer(data),
                                                          asio::bind_cancellation_slot(cancel.slot(), kTok));
        timer.cancel();
        co_return std::tuple{ec, n};
      };

      // Fills the pipe to the last byte.
      std::string first(kPipe - c.header, '1');
      auto [e1, n1] = co_await client->async_write_some(asio::buffer(first), kTok);
      EXPECT_FALSE(e1);
      EXPECT_EQ(n1, first.size());

      auto [e2, n2] = co_await write_cancelled_after(std::string(100, '2'), 10ms);
      EXPECT_EQ(e2, asio::error::operation_aborted);
      EXPECT_EQ(n2, 0u);

      std::string third(3000, '3');
      std::optional<std::tuple<net::error_code, std::size_t>> r3;
      auto writer = [&]() -> asio::awaitable<void> { r3 = co_await write_cancelled_after(third, 20ms); };
      asio::co_spawn(io, writer(), asio::detached);
      std::string raw(kPipe + 500, '\0');
      asio::steady_timer pause(io, 5ms);
      co_await pause.async_wait(kTok);
      // Room for part of the third write's chunk, then its cancellation.
      co_await asio::async_read(*b, asio::buffer(raw), kTok);
      std::array<char, 4096> buf;
      while (!r3) {
        auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), kTok);
        if (ec) break;
        raw.append(buf.data(), n);
      }
      if (!r3) {
        ADD_FAILURE() << "the third write did not finish";
        co_return;
      }
      EXPECT_FALSE(std::get<0>(*r3)) << std::get<0>(*r3).message();
      EXPECT_EQ(std::get<1>(*r3), third.size());
      client->ShutdownWrite();
      for (;;) {
        auto [ec, n] = co_await b->async_read_some(asio::buffer(buf), kTok);
        if (ec) break;
        raw.append(buf.data(), n);
      }
      EXPECT_TRUE(co_await ServerReads(io, m, raw) == first + third);
    });
  }
}

TEST(ShadowsocksStream, ReadBeforeWriteSendsTheHeaderAlone) {
  // A read that comes first sends the request; a write issued while that is
  // still on its way waits for it and follows as ordinary chunks.
  for (auto [cipher, password] : {std::pair{"aes-256-gcm", "pw"},
                                  std::pair{"2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg=="}}) {
    SCOPED_TRACE(cipher);
    MethodPtr m = *Method::New(cipher, password);
    RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
      auto [a, b] = net::MakePipe(io.get_executor());
      auto client = NewClientStream(a, m, Target());
      std::string answer;
      auto reader = [&]() -> asio::awaitable<void> {
        std::array<char, 16> buf;
        auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kTok);
        answer = ec ? ec.message() : std::string(buf.data(), n);
      };
      asio::co_spawn(io, reader(), asio::detached);
      co_await asio::post(io, asio::use_awaitable);
      auto [wec, w] = co_await client->async_write_some(asio::buffer(std::string("data")), kTok);
      EXPECT_FALSE(wec) << wec.message();
      EXPECT_EQ(w, 4u);

      auto accepted = co_await AcceptServerStream(b, m);
      if (!accepted) {
        ADD_FAILURE() << accepted.error().Message();
        co_return;
      }
      auto& [server, target] = *accepted;
      EXPECT_EQ(target, Target());
      std::string got(4, '\0');
      auto [rec, r] = co_await asio::async_read(*server, asio::buffer(got), kTok);
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(got, "data");
      co_await asio::async_write(*server, asio::buffer(std::string("back")), kTok);
      asio::steady_timer t(io, 20ms);
      co_await t.async_wait(kTok);
      EXPECT_EQ(answer, "back");
    });
  }
}

}  // namespace
}  // namespace vornik::shadowsocks::test
