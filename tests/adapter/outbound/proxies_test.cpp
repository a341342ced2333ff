// The socks5 and http outbounds against real proxy programs on loopback
// (microsocks, Dante, tinyproxy), behind a TLS front, and against scripted
// servers that misbehave on purpose.
#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <future>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/http.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/socks5_client.h"
#include "component/dialer/dialer.h"
#include "tests/adapter/outbound/proxy_peers.h"

namespace vornik {
// Lets the assertions below print an Error. An empty Error tests as false and prints as <nil>, so
// Message() is asked only of an Error that holds something.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.Message() : "<nil>"); }
}  // namespace vornik

namespace vornik::outbound::test {
namespace {

using namespace asio::experimental::awaitable_operators;
// Operations given this token return a tuple that starts with the error code instead of throwing.
// Scripted peers can thus drop an error and run on to their next step, and tests can compare the
// code as a value.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Runs the test coroutine on a private io_context; a hang fails the test.
template <class F>
void RunCo(F&& f, std::chrono::milliseconds limit = 20s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  // f is called once to make the coroutine. The closure it came from must stay alive while the
  // coroutine is suspended, which holds because run_for below blocks inside the caller's full
  // expression. Stopping io on completion ends the run at once, even when timers or reads are
  // still queued.
  asio::co_spawn(io, std::forward<F>(f)(), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test coroutine did not finish in time";
  // The exception is carried out of the completion handler and thrown again here, so that it
  // reaches gtest from the test body itself.
  if (error) std::rethrow_exception(error);
}

// The operation, unless the deadline passes first (nullopt: it was cancelled).
template <class T>
asio::awaitable<std::optional<T>> Within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels the loser and waits until it has really ended, so an op that is slow to
  // react to cancellation holds this line past the limit. Index 0 is op and index 1 the timer. An
  // op that throws does not count as a winner: the timer runs on, and the result is nullopt.
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

Metadata Dest(const std::string& host, std::uint16_t port, NetWork network = NetWork::TCP) {
  Metadata md;
  md.NetWork = network;
  // A literal address goes into DstIP and anything else into Host, so "::1" makes an address
  // destination while "localhost" stays a name for the adapter to pass on.
  if (auto ip = IpAddr::Parse(host)) {
    md.DstIP = *ip;
  } else {
    md.Host = host;
  }
  md.DstPort = port;
  return md;
}

// UDP is switched on here, so a test that wants an adapter without it has to clear the flag. Empty
// credentials stand for a client that has none to offer.
Socks5Option Socks5At(std::uint16_t port, std::string user = {}, std::string pass = {}) {
  Socks5Option o;
  o.Name = "s5";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.UDP = true;
  return o;
}

HttpOption HttpAt(std::uint16_t port, std::string user = {}, std::string pass = {}) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  return o;
}

// A failed construction is recorded without ending the test, and the caller gets nullptr. A caller
// that has to stop there checks the pointer itself.
ProxyAdapterPtr Must(Result<ProxyAdapterPtr> r) {
  EXPECT_TRUE(r.ok()) << (r ? Error() : r.error());
  return r ? *r : nullptr;
}

// Sends message through conn and expects it back; "" when it came back.
asio::awaitable<std::string> Echo(Conn& conn, std::string message) {
  // The deadline turns a lost echo into a "read: ..." result after 5 seconds, well before RunCo
  // would give up with a less telling message.
  conn.SetReadDeadline(net::Clock::now() + 5s);
  auto [wec, w] = co_await asio::async_write(conn, asio::buffer(message), kTok);
  if (wec) co_return "write: " + wec.message();
  std::string back(message.size(), '\0');
  // Reads until back is full, so an echo that arrives in several pieces is still compared as a
  // whole.
  auto [rec, r] = co_await asio::async_read(conn, asio::buffer(back), kTok);
  if (rec) co_return "read: " + rec.message();
  co_return back == message ? "" : "echoed " + back;
}

// Dials md through the adapter and checks an echo round trip.
void ExpectTunnel(const ProxyAdapterPtr& adapter, Metadata md) {
  RunCo([&]() -> asio::awaitable<void> {
    // The 10 seconds here and the 5 second read deadline in Echo add up to less than RunCo's 20,
    // so either kind of stall is reported by its own message.
    auto conn = co_await Within(adapter->DialContext(md), 10s);
    // There are two layers to test: an empty optional means the time ran out, an empty Result
    // means the dial failed. ADD_FAILURE with co_return is used because the fatal ASSERT macros
    // contain a plain return, which a coroutine may not have.
    if (!conn || !*conn) {
      ADD_FAILURE() << md.RemoteAddress() << ": " << (conn ? conn->error() : Error::New("timed out"));
      co_return;
    }
    ConnPtr c = **conn;
    // The connection has to name the destination that was asked for, not the proxy it runs
    // through.
    EXPECT_EQ(c->RemoteDestination(), md.RemoteAddress());
    EXPECT_EQ(co_await Echo(*c, "hello through " + md.RemoteAddress()), "");
    c->Close();
  });
}

// Dials and expects a failure well before the caller's deadline.
Error ExpectFailure(const ProxyAdapterPtr& adapter, Metadata md) {
  Error out;
  RunCo([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    auto conn = co_await Within(adapter->DialContext(md), 5s);
    // The bound is tighter than the 5 second limit above, so a dial that returns its error after
    // 4.5 seconds still fails the test.
    EXPECT_LT(Clock::now() - start, 4s) << "did not fail fast";
    if (!conn) {
      ADD_FAILURE() << "still dialling at the caller's deadline";
    } else if (conn->ok()) {
      ADD_FAILURE() << "dialled unexpectedly";
      (*conn).value()->Close();
    } else {
      out = conn->error();
    }
  });
  // Stays an empty Error when the dial timed out or succeeded; the failure has been recorded by
  // then.
  return out;
}

// An empty Error contains nothing, not even an empty part, so a missing failure cannot pass for a
// match.
bool Contains(const Error& err, std::string_view part) {
  return err && err.Message().find(part) != std::string::npos;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// it would leave just the helper while the test went on without its program.
#define REQUIRE_PROGRAM(program)                    \
  do {                                              \
    if (!(program)->error.empty()) GTEST_SKIP() << (program)->error; \
  } while (0)

// ---- socks5 against microsocks ---------------------------------------------------------

class Socks5Microsocks : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order and both echo servers start on this
  // loop. It is also destroyed after them.
  PeerLoop loop;
  std::uint16_t echo4 = StartTcpEcho(loop, "127.0.0.1");
  std::uint16_t echo6 = StartTcpEcho(loop, "::1");
};

TEST_F(Socks5Microsocks, ConnectsToEveryAddressKind) {
  auto socks = StartMicrosocks();
  REQUIRE_PROGRAM(socks);
  auto adapter = Must(NewSocks5(Socks5At(socks->port)));
  ASSERT_TRUE(adapter);
  // One destination for each address form in SOCKS5: IPv4, domain name and IPv6. The last needs
  // its own echo server because that one listens on ::1.
  for (const auto& md : {Dest("127.0.0.1", echo4), Dest("localhost", echo4), Dest("::1", echo6)}) {
    SCOPED_TRACE(md.RemoteAddress());
    ExpectTunnel(adapter, md);
  }
}

TEST_F(Socks5Microsocks, UsernameAndPassword) {
  auto socks = StartMicrosocks("user", "secret");
  REQUIRE_PROGRAM(socks);
  ExpectTunnel(Must(NewSocks5(Socks5At(socks->port, "user", "secret"))), Dest("127.0.0.1", echo4));

  // A wrong password gets as far as the login and is refused there, and the error has to quote the
  // user name so that a reader can tell which account failed.
  Error wrong = ExpectFailure(Must(NewSocks5(Socks5At(socks->port, "user", "guess"))), Dest("127.0.0.1", echo4));
  EXPECT_TRUE(wrong.Is(socks5::ErrAuthFailed)) << wrong;
  EXPECT_TRUE(Contains(wrong, "\"user\"")) << wrong;

  // Without credentials the client does not offer the password method at all. The server then
  // refuses during method selection, which is a different error from a rejected login.
  Error none = ExpectFailure(Must(NewSocks5(Socks5At(socks->port))), Dest("127.0.0.1", echo4));
  EXPECT_TRUE(none.Is(socks5::ErrNoAcceptableMethod)) << none;
}

TEST_F(Socks5Microsocks, NamesTheServerReply) {
  auto socks = StartMicrosocks();
  REQUIRE_PROGRAM(socks);
  // The test relies on nothing listening on this port while it runs, so that the proxy's own
  // connect is refused and it sends back the matching reply code.
  std::uint16_t closed = FreeTcpPort();
  Error err = ExpectFailure(Must(NewSocks5(Socks5At(socks->port))), Dest("127.0.0.1", closed));
  EXPECT_TRUE(err.Is(socks5::ReplyError(static_cast<std::uint8_t>(socks5::Reply::ConnectionRefused)))) << err;
  // The whole message is compared, which fixes its form: the step, the destination and then the
  // reply in words.
  EXPECT_EQ(err.Message(), "socks5 connect 127.0.0.1:" + std::to_string(closed) + ": connection refused");
}

TEST_F(Socks5Microsocks, OverTls) {
  auto socks = StartMicrosocks();
  REQUIRE_PROGRAM(socks);
  // The front accepts TLS and passes the plain stream to microsocks, so the same proxy serves all
  // four cases and they differ just in how the client checks the certificate.
  TlsFront front = StartTlsFront(loop, socks->port);
  ASSERT_NE(front.port, 0);
  struct Case {
    std::string name;
    CertOption cert;
    std::string failure;  // "" when the tunnel works
  };
  // Made of valid hex digits, so the option gets through NewSocks5 and the refusal comes from
  // comparing certificates during the handshake.
  std::string wrong_pin(64, 'a');
  const Case cases[] = {
      {"skip-cert-verify", {.SkipCertVerify = true}, ""},
      {"pinned", {.Fingerprint = front.fingerprint}, ""},
      {"wrong pin", {.Fingerprint = wrong_pin}, "certificate fingerprints do not match"},
      {"untrusted", {}, "tls handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are built afresh for each case, so no certificate setting carries over. The
    // "untrusted" case leaves the defaults, under which the front's certificate has to be refused.
    Socks5Option o = Socks5At(front.port);
    o.TLS = true;
    o.Cert = c.cert;
    auto adapter = Must(NewSocks5(o));
    if (c.failure.empty()) {
      ExpectTunnel(adapter, Dest("127.0.0.1", echo4));
    } else {
      Error err = ExpectFailure(adapter, Dest("127.0.0.1", echo4));
      EXPECT_TRUE(Contains(err, c.failure)) << err;
    }
  }
}

// ---- socks5 UDP ---------------------------------------------------------------------------

// Sends one datagram and expects it back from the echo origin.
asio::awaitable<std::string> EchoDatagram(PacketConn& pc, SocketAddr origin, std::string payload) {
  auto [wec, w] = co_await pc.WriteTo(asio::buffer(payload), origin);
  if (wec) co_return "write: " + wec.message();
  std::array<char, 2048> buf;
  // Datagrams may be lost without any error, so the wait needs a limit of its own to end as "no
  // answer".
  auto got = co_await Within(pc.ReadFrom(asio::buffer(buf)), 5s);
  if (!got) co_return "no answer";
  auto [ec, n, from] = *got;
  if (ec) co_return "read: " + ec.message();
  // The sender must be the echo origin as the client reports it, not the address of the relay that
  // delivered the datagram.
  if (from != origin) co_return "from " + from.String();
  // Only the first 40 bytes go into the message, so a damaged 1200 byte payload does not flood the
  // test output.
  if (std::string_view(buf.data(), n) != payload) co_return "payload " + std::string(buf.data(), std::min<std::size_t>(n, 40));
  co_return "";
}

TEST(Socks5Dante, RelaysDatagramsUntilClosed) {
  auto dante = StartDante();
  REQUIRE_PROGRAM(dante);
  PeerLoop loop;
  SocketAddr origin{*IpAddr::Parse("127.0.0.1"), StartUdpEcho(loop, "127.0.0.1")};
  auto adapter = Must(NewSocks5(Socks5At(dante->port)));
  ASSERT_TRUE(adapter->SupportUDP());
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = Dest("127.0.0.1", origin.port, NetWork::UDP);
    auto pc = co_await adapter->ListenPacketContext(md);
    if (!pc) {
      ADD_FAILURE() << pc.error();
      co_return;
    }
    EXPECT_TRUE((*pc)->LocalAddr().Valid());
    EXPECT_EQ(co_await EchoDatagram(**pc, origin, "ping"), "");
    EXPECT_EQ(co_await EchoDatagram(**pc, origin, std::string(1200, 'x')), "");
    (*pc)->Close();
    std::array<char, 64> buf;
    // After Close a read has to finish with an error. An empty optional here means that it was
    // still waiting after 2 seconds.
    auto after = co_await Within((*pc)->ReadFrom(asio::buffer(buf)), 2s);
    EXPECT_TRUE(after && std::get<0>(*after)) << "reads go on after Close";
  });
}

// A server whose relay sits on its own address, given as 0.0.0.0, and that
// ends the association after the client says "bye".
TEST(Socks5Scripted, AssociationEndsWithControlConnection) {
  PeerLoop loop;
  // The relay is bound before the script starts, so its port is known for the reply and a datagram
  // sent early waits in the socket until the script reads it. Port 0 lets the system choose. The
  // script copies the shared pointer and so keeps the socket alive.
  auto relay = std::make_shared<asio::ip::udp::socket>(
      loop.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t relay_port = relay->local_endpoint().port();
  auto seen_header = std::make_shared<std::promise<std::string>>();
  std::uint16_t port = StartScripted(loop, [=](tcp::socket& s) -> asio::awaitable<void> {
    std::array<std::uint8_t, 64> in;
    co_await asio::async_read(s, asio::buffer(in, 3), kTok);  // 05 01 00
    co_await asio::async_write(s, asio::buffer(std::array<std::uint8_t, 2>{5, 0}), kTok);
    co_await asio::async_read(s, asio::buffer(in, 10), kTok);  // 05 03 00 01 0.0.0.0:0
    std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 0, 0, 0, 0, std::uint8_t(relay_port >> 8),
                                       std::uint8_t(relay_port)};
    co_await asio::async_write(s, asio::buffer(reply), kTok);
    std::array<std::uint8_t, 2048> d;
    asio::ip::udp::endpoint client;
    auto [ec, n] = co_await relay->async_receive_from(asio::buffer(d), client, kTok);
    // The first ten bytes are the whole header for an IPv4 target: two reserved, one fragment
    // number, one address type, four of address and two of port. The payload follows them and is
    // left out.
    seen_header->set_value(std::string(reinterpret_cast<char*>(d.data()), std::min<std::size_t>(n, 10)));
    // Answer from 127.0.0.1:9 with the header this relay puts on replies.
    std::array<std::uint8_t, 14> pong{0, 0, 0, 1, 127, 0, 0, 1, 0, 9, 'p', 'o', 'n', 'g'};
    co_await relay->async_send_to(asio::buffer(pong), client, kTok);
    // Waiting for this datagram puts the close after the client has read "pong", so the first
    // exchange cannot be cut short.
    co_await relay->async_receive_from(asio::buffer(d), client, kTok);  // "bye"
    // Closes the TCP control connection while the UDP socket stays open, so the loss of control is
    // the one thing that tells the client the association is over.
    s.close();
  });
  auto adapter = Must(NewSocks5(Socks5At(port)));
  SocketAddr target{*IpAddr::Parse("127.0.0.1"), 9};
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = Dest("127.0.0.1", 9, NetWork::UDP);
    auto pc = co_await adapter->ListenPacketContext(md);
    if (!pc) {
      ADD_FAILURE() << pc.error();
      co_return;
    }
    std::string ping = "ping";
    co_await (*pc)->WriteTo(asio::buffer(ping), target);
    std::array<char, 64> buf;
    auto got = co_await Within((*pc)->ReadFrom(asio::buffer(buf)), 5s);
    if (!got) {
      ADD_FAILURE() << "no reply through the relay";
      co_return;
    }
    EXPECT_FALSE(std::get<0>(*got));
    EXPECT_EQ(std::string_view(buf.data(), std::get<1>(*got)), "pong");
    EXPECT_EQ(std::get<2>(*got), target);

    std::string bye = "bye";
    co_await (*pc)->WriteTo(asio::buffer(bye), target);
    auto ended = co_await Within((*pc)->ReadFrom(asio::buffer(buf)), 5s);
    EXPECT_TRUE(ended) << "a read outlived the control connection";
    // The end of the control connection shows up as end of file on a pending read. The write below
    // is tried after that, when the client must already know, and fails with broken_pipe.
    if (ended) EXPECT_EQ(std::get<0>(*ended), asio::error::eof);
    auto [wec, w] = co_await (*pc)->WriteTo(asio::buffer(bye), target);
    EXPECT_EQ(wec, asio::error::broken_pipe);
    (*pc)->Close();
  });
  auto header = seen_header->get_future();
  // Checked before get(), which would block forever if the script had never seen a datagram.
  ASSERT_EQ(header.wait_for(1s), std::future_status::ready);
  // The length is given because the text holds zero bytes, at the first of which a plain C string
  // would end. 0x7f is 127 and the last two bytes are port 9.
  EXPECT_EQ(header.get(), std::string("\0\0\0\x01\x7f\0\0\x01\0\x09", 10));
}

// ---- scripted failures ----------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// Reads n bytes, then writes answer; n 0 reads whatever comes.
asio::awaitable<void> Step(tcp::socket& s, std::size_t n, Bytes answer) {
  // Errors are dropped on purpose of the flow: when the client has gone, the script moves on and
  // ends. A counted read must fit this buffer, so n may be at most 1024.
  std::array<std::uint8_t, 1024> in;
  if (n == 0) {
    // Takes whatever one read delivers, for requests whose length depends on the user name or the
    // destination.
    co_await s.async_read_some(asio::buffer(in), kTok);
  } else {
    co_await asio::async_read(s, asio::buffer(in, n), kTok);
  }
  if (!answer.empty()) co_await asio::async_write(s, asio::buffer(answer), kTok);
}

// Keeps the connection until the client lets go.
asio::awaitable<void> Drain(tcp::socket& s) {
  // Any read error, end of file included, ends the loop. Until then the server stays open but
  // silent, so a client that wrongly waits for more runs into its deadline instead of being
  // rescued by a close.
  std::array<char, 256> in;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(in), kTok);
    if (ec) co_return;
  }
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Socks5Scripted, BadServersFailFast) {
  struct Case {
    std::string name;
    bool with_user;
    Script script;
    // An empty Error means that the failure has no sentinel and just the message is checked.
    Error sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"garbage", false,
       [](tcp::socket& s) -> asio::awaitable<void> {
         // The client expects a version byte of 5 and gets 'H', which is 72, hence the number in
         // the expected message.
         co_await Step(s, 3, Text("HTTP/1.1 400 Bad Request\r\n\r\n"));
         co_await Drain(s);
       },
       socks5::ErrBadReply, "version 72"},
      {"closes mid-handshake", false,
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await Step(s, 3, {5, 0});
         // The greeting has been accepted by now, so the close falls in the connect step and the
         // message has to name that step.
         co_await Step(s, 0, {});
         s.close();
       },
       Error(), "socks5 connect: server closed the connection"},
      {"auth rejected", true,
       [](tcp::socket& s) -> asio::awaitable<void> {
         // A client with credentials sends four bytes, because it offers two methods instead of
         // one. The answer picks method 2, username and password; in the next one a status other
         // than 0 means the login is refused.
         co_await Step(s, 4, {5, 2});
         co_await Step(s, 0, {1, 1});
         co_await Drain(s);
       },
       socks5::ErrAuthFailed, "socks5 authentication failed for user \"u\""},
      {"no acceptable method", false,
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await Step(s, 3, {5, 0xFF});
         co_await Drain(s);
       },
       socks5::ErrNoAcceptableMethod, "no acceptable authentication method"},
      {"request refused", false,
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await Step(s, 3, {5, 0});
         co_await Step(s, 0, {5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
         co_await Drain(s);
       },
       socks5::ReplyError(2), "socks5 connect 127.0.0.1:80: connection not allowed by ruleset"},
      {"unknown address type", false,
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await Step(s, 3, {5, 0});
         // The length of an address of unknown type cannot be known, so the client has to give up
         // on seeing type 9 and not wait for more bytes.
         co_await Step(s, 0, {5, 0, 0, 9, 0, 0});
         co_await Drain(s);
       },
       socks5::ErrBadReply, "address type 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLoop loop;
    std::uint16_t port = StartScripted(loop, c.script);
    auto adapter = Must(NewSocks5(c.with_user ? Socks5At(port, "u", "p") : Socks5At(port)));
    Error err = ExpectFailure(adapter, Dest("127.0.0.1", 80));
    if (c.sentinel) EXPECT_TRUE(err.Is(c.sentinel)) << err;
    EXPECT_TRUE(Contains(err, c.message)) << err;
  }
}

// A server that accepts and never answers: the caller's deadline ends the
// handshake, and the server sees the connection go.
void ExpectCancelled(const std::function<ProxyAdapterPtr(std::uint16_t)>& make) {
  // The promise is set when Drain returns, which happens once the client's side of the connection
  // has gone. That shows that cancelling the dial also lets go of its socket.
  PeerLoop loop;
  auto gone = std::make_shared<std::promise<void>>();
  std::uint16_t port = StartScripted(loop, [gone](tcp::socket& s) -> asio::awaitable<void> {
    co_await Drain(s);
    gone->set_value();
  });
  auto adapter = make(port);
  RunCo([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    Metadata md = Dest("example.com", 443);
    auto conn = co_await Within(adapter->DialContext(md), 300ms);
    EXPECT_FALSE(conn.has_value()) << "a silent server answered";
    // Within returns after the cancelled dial has unwound, so this measures how fast the handshake
    // reacts and not just the 300 ms timer.
    EXPECT_LT(Clock::now() - start, 2s);
  });
  EXPECT_EQ(gone->get_future().wait_for(2s), std::future_status::ready) << "the server connection stayed open";
}

TEST(Socks5Scripted, CallerDeadlineCancelsHandshake) {
  ExpectCancelled([](std::uint16_t port) { return Must(NewSocks5(Socks5At(port))); });
}

TEST(HttpScripted, CallerDeadlineCancelsHandshake) {
  ExpectCancelled([](std::uint16_t port) { return Must(NewHttp(HttpAt(port))); });
}

// A stream that reports the caller's cancellation right after its first read
// completed, before the reader resumes: the window between two steps of a
// handshake, where no operation is pending to receive it.
class CancelAfterFirstRead final : public net::Stream {
 public:
  CancelAfterFirstRead(net::StreamPtr inner, std::shared_ptr<asio::cancellation_signal> signal)
      : inner_(std::move(inner)), signal_(std::move(signal)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, net::IoHandler h) override {
    if (fired_) return inner_->AsyncReadSome(b, std::move(h));
    // Set before the read starts, so exactly one read is wrapped and the later ones go straight
    // through.
    fired_ = true;
    inner_->AsyncReadSome(b, net::IoHandler([h = std::move(h), signal = signal_](net::error_code ec, std::size_t n) mutable {
      // Emitted before the reader's handler is called: the read is already complete, so the
      // cancellation can only be remembered by the coroutine, which has to notice it at its next
      // step. Terminal is the type that a spawned coroutine reacts to by default.
      signal->emit(asio::cancellation_type::terminal);
      std::move(h)(ec, n);
    }));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> b, net::IoHandler h) override {
    inner_->AsyncWriteSome(b, std::move(h));
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }

 private:
  net::StreamPtr inner_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  bool fired_ = false;
};

class CancellingDialer final : public dialer::NetDialer {
 public:
  explicit CancellingDialer(std::shared_ptr<asio::cancellation_signal> signal) : signal_(std::move(signal)) {}
  asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address) override {
    auto s = co_await dialer::DialContext(network, address);
    // A failed dial is passed on as it is; there is no stream to wrap.
    if (!s) co_return s;
    co_return net::StreamPtr(std::make_shared<CancelAfterFirstRead>(std::move(s).value(), signal_));
  }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
};

TEST(Cancellation, BetweenStepsEndsAsAValue) {
  struct Case {
    std::string name;
    Script server;  // answers its first step, then waits
    std::function<Result<ProxyAdapterPtr>(std::uint16_t, dialer::NetDialerPtr)> make;
  };
  const Case cases[] = {
      {"socks5",
       [](tcp::socket& s) -> asio::awaitable<void> {
         // A valid answer to the greeting lets the handshake go on to the connect request. The
         // server never answers that one, so without the cancellation the dial would hang.
         co_await Step(s, 3, {5, 0});
         co_await Drain(s);
       },
       [](std::uint16_t port, dialer::NetDialerPtr d) {
         Socks5Option o = Socks5At(port);
         o.Basic.DialerForAPI = std::move(d);
         return NewSocks5(o);
       }},
      {"http",
       [](tcp::socket& s) -> asio::awaitable<void> {
         // The status line is complete but the blank line that ends the head is missing, so the
         // client needs a second read, and that is where the cancellation has to be noticed.
         co_await Step(s, 0, Text("HTTP/1.1 200 Connection established\r\n"));
         co_await Drain(s);
       },
       [](std::uint16_t port, dialer::NetDialerPtr d) {
         HttpOption o = HttpAt(port);
         o.Basic.DialerForAPI = std::move(d);
         return NewHttp(o);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLoop loop;
    std::uint16_t port = StartScripted(loop, c.server);
    // A new signal for each case. The dialer and its stream share ownership of it, and the spawned
    // dial listens on its slot, so the stream can cancel the very dial that is reading from it.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto adapter = Must(c.make(port, std::make_shared<CancellingDialer>(signal)));
    asio::io_context io;
    std::optional<Result<ConnPtr>> got;
    std::exception_ptr thrown;
    Metadata md = Dest("127.0.0.1", 80);
    // The handler takes the exception and the result separately, so the test can tell an error
    // returned as a value from one that was thrown.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<Result<ConnPtr>> { co_return co_await adapter->DialContext(md); },
        asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr e, Result<ConnPtr> r) {
          thrown = e;
          got = std::move(r);
        }));
    // Returns as soon as the dial has finished and no work is left. After 5 seconds it returns
    // anyway, and got is then still empty.
    io.run_for(5s);
    EXPECT_FALSE(thrown) << "the cancellation escaped as an exception";
    ASSERT_TRUE(got) << "the dial went on after the cancellation";
    EXPECT_FALSE(got->ok());
    if (!got->ok()) EXPECT_TRUE(got->error().Is(std::errc::operation_canceled)) << got->error();
  }
}

TEST(HttpScripted, ConnectRequestAndEarlyBytes) {
  PeerLoop loop;
  auto request = std::make_shared<std::promise<std::string>>();
  std::uint16_t port = StartScripted(loop, [request](tcp::socket& s) -> asio::awaitable<void> {
    std::string head;
    // The read may take in more than the head. n counts up to and including the blank line, and
    // just that part is handed to the test.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTok);
    request->set_value(head.substr(0, n));
    // The destination's first bytes arrive together with the answer.
    std::string answer = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nhello";
    // Head and payload go out in one write, so the client is likely to receive "hello" while it
    // still looks for the end of the head. It has to keep those bytes for the first read on the
    // tunnel.
    co_await asio::async_write(s, asio::buffer(answer), kTok);
    std::array<char, 256> buf;
    for (;;) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf), kTok);
      if (rec) co_return;
      co_await asio::async_write(s, asio::buffer(buf.data(), r), kTok);
    }
  });
  HttpOption o = HttpAt(port, "user", "pass");
  o.Headers = {{"X-Trace", "1"}, {"User-Agent", "quorvex-test"}};
  auto adapter = Must(NewHttp(o));
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = Dest("example.com", 443);
    auto conn = co_await adapter->DialContext(md);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      co_return;
    }
    EXPECT_EQ((*conn)->RemoteDestination(), "example.com:443");
    std::string early(5, '\0');
    (*conn)->SetReadDeadline(net::Clock::now() + 5s);
    auto [ec, n] = co_await asio::async_read(**conn, asio::buffer(early), kTok);
    // Checked before the echo: if the early bytes were dropped, this read would find nothing and
    // run into the deadline.
    EXPECT_EQ(early, "hello") << ec.message();
    EXPECT_EQ(co_await Echo(**conn, "after the early bytes"), "");
    (*conn)->Close();
  });
  auto sent = request->get_future();
  ASSERT_EQ(sent.wait_for(1s), std::future_status::ready);
  // Comparing the complete text also fixes the order of the lines and rules out extra ones.
  // User-Agent comes before X-Trace although the options list them the other way round.
  EXPECT_EQ(sent.get(),
            "CONNECT example.com:443 HTTP/1.1\r\n"
            "Host: example.com:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
            "User-Agent: quorvex-test\r\n"
            "X-Trace: 1\r\n"
            "\r\n");
}

TEST(HttpScripted, BadServersFailFast) {
  struct Case {
    std::string name;
    std::string answer;  // sent after the request; "" closes instead
    std::string message;
  };
  // Each answer that is not empty ends with a blank line, so the client has a full head to judge.
  // Even a redirect counts as a failure, and an answer without a reason phrase has to work too.
  const Case cases[] = {
      {"proxy auth required", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "http CONNECT 127.0.0.1:80: 407 Proxy Authentication Required"},
      {"forbidden, no reason", "HTTP/1.0 403\r\n\r\n", "http CONNECT 127.0.0.1:80: 403"},
      {"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n\r\n", ": 301 Moved Permanently"},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed response \"SSH-2.0-OpenSSH_9.2\""},
      {"closes", "", "http CONNECT 127.0.0.1:80: server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLoop loop;
    std::uint16_t port = StartScripted(loop, [answer = c.answer](tcp::socket& s) -> asio::awaitable<void> {
      std::string head;
      co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTok);
      // Closing after the whole request has been read makes the client see an end of file where it
      // expects the status line.
      if (answer.empty()) {
        s.close();
        co_return;
      }
      co_await asio::async_write(s, asio::buffer(answer), kTok);
      co_await Drain(s);
    });
    Error err = ExpectFailure(Must(NewHttp(HttpAt(port))), Dest("127.0.0.1", 80));
    EXPECT_TRUE(Contains(err, c.message)) << err;
  }
}

// ---- http against tinyproxy -------------------------------------------------------------------

class HttpTinyproxy : public ::testing::Test {
 protected:
  PeerLoop loop;
  std::uint16_t echo = StartTcpEcho(loop, "127.0.0.1");
};

TEST_F(HttpTinyproxy, ConnectWithBasicAuth) {
  auto proxy = StartTinyproxy("user", "secret");
  REQUIRE_PROGRAM(proxy);
  ExpectTunnel(Must(NewHttp(HttpAt(proxy->port, "user", "secret"))), Dest("127.0.0.1", echo));
  ExpectTunnel(Must(NewHttp(HttpAt(proxy->port, "user", "secret"))), Dest("localhost", echo));

  // Wrong credentials and none at all both have to be refused. The expected text stops at ": 40",
  // so it accepts 401, 403 or 407, whichever the proxy picks.
  for (auto [user, pass] : {std::pair{"user", "guess"}, std::pair{"", ""}}) {
    SCOPED_TRACE(user);
    Error err = ExpectFailure(Must(NewHttp(HttpAt(proxy->port, user, pass))), Dest("127.0.0.1", echo));
    EXPECT_TRUE(Contains(err, "http CONNECT 127.0.0.1:" + std::to_string(echo) + ": 40")) << err;
  }
}

TEST_F(HttpTinyproxy, OverTlsWithServerName) {
  auto proxy = StartTinyproxy("user", "secret");
  REQUIRE_PROGRAM(proxy);
  TlsFront front = StartTlsFront(loop, proxy->port);
  ASSERT_NE(front.port, 0);
  HttpOption o = HttpAt(front.port, "user", "secret");
  o.TLS = true;
  // The server is given as an IP address, so the name seen by the front can come from this option
  // alone.
  o.SNI = "proxy.example";
  o.Cert.Fingerprint = front.fingerprint;
  ExpectTunnel(Must(NewHttp(o)), Dest("127.0.0.1", echo));
  // One dial makes one handshake, so the list holds the name exactly once.
  EXPECT_EQ(front.ServerNames(), std::vector<std::string>{"proxy.example"});
}

// ---- construction ------------------------------------------------------------------------------

TEST(Construction, OptionsAndCapabilities) {
  Socks5Option s = Socks5At(1080, "u", "p");
  s.Server = "::1";
  auto socks = Must(NewSocks5(s));
  EXPECT_EQ(socks->Type(), AdapterType::Socks5);
  // An IPv6 server address needs brackets, or its last colon could not be told from the one before
  // the port.
  EXPECT_EQ(socks->Addr(), "[::1]:1080");
  EXPECT_TRUE(socks->SupportUDP());
  s.UDP = false;
  EXPECT_FALSE(Must(NewSocks5(s))->SupportUDP());

  auto http = Must(NewHttp(HttpAt(8080)));
  EXPECT_EQ(http->Type(), AdapterType::Http);
  EXPECT_FALSE(http->SupportUDP());
  RunCo([&]() -> asio::awaitable<void> {
    Metadata md = Dest("127.0.0.1", 53, NetWork::UDP);
    auto pc = co_await http->ListenPacketContext(md);
    // The result is tested first because error() is meant for a failed one.
    EXPECT_TRUE(!pc && pc.error().Is(ErrNotSupport));
  });

  HttpOption bad = HttpAt(8080);
  // The line break inside the value would start a header line of its own in the CONNECT request,
  // so construction has to refuse it.
  bad.Headers = {{"X-A", "1\r\nX-Injected: 1"}};
  EXPECT_FALSE(NewHttp(bad).ok());
  // SOCKS5 sends the length of the user name in one byte, which ends at 255, so 256 is the first
  // length that does not fit.
  Socks5Option long_user = Socks5At(1080, std::string(256, 'u'), "p");
  EXPECT_FALSE(NewSocks5(long_user).ok());
  Socks5Option bad_pin = Socks5At(1080);
  bad_pin.TLS = true;
  // A browser name is not a certificate hash. The error has to point the user to the
  // client-fingerprint option, where such a name belongs.
  bad_pin.Cert.Fingerprint = "chrome";
  EXPECT_TRUE(Contains(NewSocks5(bad_pin).error(), "client-fingerprint"));
}

}  // namespace
}  // namespace vornik::outbound::test
