// The SSH session against OpenSSH's sshd: many channels on one login, both
// directions and half-close; the ways a session can be refused; and a
// server that goes away under open channels.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/socket_stream.h"
#include "tests/transport/ssh/sshd_peer.h"
#include "transport/ssh/ssh.h"

namespace vornik::ssh {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using outbound::test::PeerLoop;
using namespace ssh::test;
using tcp = asio::ip::tcp;
// Each awaited operation yields its error code as the first tuple element instead of throwing, so
// a helper can turn it into text.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Runs f on its own io_context in the calling thread. The coroutine keeps using the closure f,
// which lives in the caller's expression; io is destroyed before RunCo returns, so no frame
// outlives it.
template <class F>
void RunCo(F&& f, std::chrono::seconds limit = 30s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::forward<F>(f)(io), [&](std::exception_ptr e) {
    done = true;
    error = e;
    // Without the stop, run_for would go on while other work is still pending on io, such as reads
    // of a live session.
    io.stop();
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "did not finish in time";
  // An exception that escaped the coroutine surfaces here, in the test's own thread of control,
  // instead of vanishing in the completion handler.
  if (error) std::rethrow_exception(error);
}

asio::awaitable<Result<SessionPtr>> Login(std::uint16_t port, Config config) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTok);
  if (ec) co_return Errorf("connect: %s", ec.message());
  co_return co_await Connect(std::make_shared<net::SocketStream>(std::move(socket)), std::move(config));
}

// n patterned bytes out through the channel while reading their echo;
// then a half-close, which the origin answers by closing: "" when all of
// it came back and the read ended there.
asio::awaitable<std::string> Echo(net::StreamPtr s, std::size_t n) {
  // async_read fills exactly the buffer it is given, so back needs its full size up front.
  std::string sent(n, '\0'), back(n, '\0');
  // The i / 7 term breaks the 256-byte period of i * 31: byte 0 is 0 but byte 256 is 36, so a lost
  // or shifted block shows up in the comparison.
  for (std::size_t i = 0; i < n; ++i) sent[i] = static_cast<char>(i * 31 + i / 7);
  // Writing runs alongside reading: the origin echoes as it goes, and with nobody reading, full
  // buffers on the way back could stall the write.
  auto writer = [&]() -> asio::awaitable<std::string> {
    auto [ec, w] = co_await asio::async_write(*s, asio::buffer(sent), kTok);
    if (ec) co_return "write: " + ec.message();
    s->ShutdownWrite();
    co_return "";
  };
  auto reader = [&]() -> asio::awaitable<std::string> {
    auto [ec, r] = co_await asio::async_read(*s, asio::buffer(back), kTok);
    if (ec) co_return "read after " + std::to_string(r) + ": " + ec.message();
    char extra;
    // One read past the n bytes has to report eof. A surplus byte leaves the error code clear and
    // so fails here too.
    auto [eec, e] = co_await s->async_read_some(asio::buffer(&extra, 1), kTok);
    if (eec != asio::error::eof) co_return "no end of stream after the echo: " + eec.message();
    co_return back == sent ? "" : "the echo differs";
  };
  // Waits for both sides. A failure returned as text does not cancel the other side, so a stuck
  // one is cut off only by RunCo's limit.
  auto [w, r] = co_await (writer() && reader());
  co_return w.empty() ? r : w;
}

// Gives each test its own sshd and a config_ that logs in to it. Tests that need a bad login alter
// a copy, so config_ stays the working baseline.
class Ssh : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = StartSshd(keys_);
    // Covers every start-up failure StartSshd reports, not only a missing program; the test body
    // is then not run.
    if (!sshd_->error.empty()) GTEST_SKIP() << sshd_->error;
    config_.username = UserName();
    config_.private_key = ReadFile(keys_.user_key_file);
    config_.passphrase = kSshPassphrase;
    config_.host_keys = {keys_.host_public};
  }
  std::size_t Logins() const {
    std::string log = sshd_->process->Stderr();
    std::size_t n = 0;
    // Stepping at past the start of the match is what lets find move on to the next login; without
    // it the same line would be found forever.
    for (std::size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  PeerLoop loop_;
  SshKeys keys_;
  std::unique_ptr<outbound::test::Program> sshd_;
  Config config_;
};

TEST_F(Ssh, ChannelsShareOneLoginBothWaysWithHalfClose) {
  std::uint16_t origin = outbound::test::StartTcpEcho(loop_, "127.0.0.1");
  RunCo([&](asio::io_context&) -> asio::awaitable<void> {
    auto session = co_await Login(sshd_->port, config_);
    // The ASSERT macros contain a plain return, which a coroutine may not have, so the failure is
    // recorded and the coroutine left with co_return before *session is touched.
    if (!session) co_return ADD_FAILURE() << session.error().Message();
    // Eight at once, each opened while the others move data.
    std::vector<std::string> results(8, "not run");
    // Each channel writes only its own slot, and "not run" in a slot fails the comparison below.
    // Sizes run from 300000 to 307000 bytes, so the channels end at different points.
    auto one = [&](std::size_t i) -> asio::awaitable<void> {
      auto s = co_await (*session)->Open("127.0.0.1", origin);
      results[i] = s ? co_await Echo(*s, 300000 + i * 1000) : "open: " + s.error().Message();
    };
    co_await ((one(0) && one(1) && one(2) && one(3)) && (one(4) && one(5) && one(6) && one(7)));
    for (const auto& r : results) EXPECT_EQ(r, "");
    EXPECT_TRUE((*session)->Alive());
  });
  // Eight channels with a single accepted key show that Open reused the login.
  EXPECT_EQ(Logins(), 1u);
}

TEST_F(Ssh, RefusedSessionsAndChannelsSayWhy) {
  // The user's public key is a well-formed key that is not the host's, so pinning it tests the
  // comparison and not the parsing.
  std::string other_key = ReadFile(keys_.user_key_file + ".pub");
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string failure;
  };
  // An empty failure means the login must succeed; otherwise the text need only occur somewhere in
  // the message. For the bare base64, cutting after the first space drops the 12 characters of
  // "ssh-ed25519 ".
  const Case cases[] = {
      {"another host key pinned", [&](Config& c) { c.host_keys = {other_key}; },
       "ssh: the server's host key is not one of host-key"},
      {"the bare base64 of the host key",
       [&](Config& c) { c.host_keys = {keys_.host_public.substr(keys_.host_public.find(' ') + 1)}; }, ""},
      {"the host key as known_hosts has it, after another",
       [&](Config& c) { c.host_keys = {other_key, "[127.0.0.1]:22 " + keys_.host_public}; }, ""},
      {"a host key algorithm the server lacks", [](Config& c) { c.host_key_algorithms = {"ecdsa-sha2-nistp256"}; },
       "ssh: handshake: "},
      {"a wrong passphrase", [](Config& c) { c.passphrase = "not it"; }, "ssh: authentication: "},
      {"no key, a password the server does not take",
       [](Config& c) {
         // With the key gone the password is the only credential left, and the sshd configuration
         // turns password logins off.
         c.private_key.clear();
         c.password = "pw";
       },
       "ssh: authentication: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_;
    c.change(config);
    RunCo([&](asio::io_context&) -> asio::awaitable<void> {
      auto session = co_await Login(sshd_->port, config);
      if (c.failure.empty()) {
        EXPECT_TRUE(session.ok()) << session.error().Message();
      } else {
        if (session.ok()) co_return ADD_FAILURE() << "logged in";
        EXPECT_NE(session.error().Message().find(c.failure), std::string::npos) << session.error().Message();
      }
    });
  }
  // A destination nobody listens on fails that channel, not the session.
  RunCo([&](asio::io_context&) -> asio::awaitable<void> {
    auto session = co_await Login(sshd_->port, config_);
    if (!session) co_return ADD_FAILURE() << session.error().Message();
    // Nothing is started on this port, so sshd's own connect to it fails and the refusal comes
    // back for the channel.
    std::uint16_t closed = outbound::test::FreeTcpPort();
    auto s = co_await (*session)->Open("127.0.0.1", closed);
    if (s.ok()) co_return ADD_FAILURE() << "opened";
    EXPECT_NE(s.error().Message().find("ssh: open channel to 127.0.0.1:" + std::to_string(closed)), std::string::npos)
        << s.error().Message();
    std::uint16_t origin = outbound::test::StartTcpEcho(loop_, "127.0.0.1");
    // Opening on the same session after the refusal proves that the login survived it.
    auto good = co_await (*session)->Open("127.0.0.1", origin);
    if (!good) co_return ADD_FAILURE() << good.error().Message();
    EXPECT_EQ(co_await Echo(*good, 1000), "");
  });
}

// The server goes away: a read waiting on a channel ends with an error, the
// session says it is over, and opening on it fails at once.
TEST_F(Ssh, ServerGoneEndsChannelsAndSession) {
  std::uint16_t origin = outbound::test::StartTcpEcho(loop_, "127.0.0.1");
  RunCo([&](asio::io_context& io) -> asio::awaitable<void> {
    auto session = co_await Login(sshd_->port, config_);
    if (!session) co_return ADD_FAILURE() << session.error().Message();
    auto s = co_await (*session)->Open("127.0.0.1", origin);
    if (!s) co_return ADD_FAILURE() << s.error().Message();
    // The children die by SIGKILL, so the connection ends without any SSH farewell. Nothing was
    // written to the channel, so the read below has no echo to return.
    DropSessions(*sshd_);
    char buf[16];
    auto [ec, n] = co_await (*s)->async_read_some(asio::buffer(buf), kTok);
    EXPECT_TRUE(ec) << "read " << n;
    // Checked only after the read has failed, the point from which the session has to know that
    // its connection is lost.
    EXPECT_FALSE((*session)->Alive());
    auto again = co_await (*session)->Open("127.0.0.1", origin);
    EXPECT_FALSE(again.ok());
  });
}

}  // namespace
}  // namespace vornik::ssh
