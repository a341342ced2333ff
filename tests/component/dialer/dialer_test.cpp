// Resolution, strategies, the dual-stack race and failure texts, against
// real loopback listeners. An address that never answers is a loopback
// listener whose accept queue is full: its SYNs are dropped.
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/format.h"
#include "peers.h"

namespace vornik::dialer::test {
namespace {

// Dereferences the parse result unchecked, so pass only literals known to be valid.
IpAddr Ip(const char* text) { return *IpAddr::Parse(text); }

// Fixture for tests that dial for real. The dialer's switches are process-wide and outlive a test,
// so each one is put back both before and after every test body; a newly used switch belongs in
// ResetSwitches too.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSwitches(); }
  void TearDown() override { ResetSwitches(); }

  static void ResetSwitches() {
    SetTcpConcurrent(false);
    SetDefaultInterface("");
    SetDefaultInterfaceFinder(nullptr);
    SetDefaultRoutingMark(0);
    SetSocketHook(nullptr);
    SetTfoSupported(true);
    SetIP4PEnabled(false);
    SetKeepAlive({});
  }

  // Runs one dial to its end on io_ and flattens two layers of result. An empty Await means the
  // coroutine never finished and becomes an ordinary error, so callers check a single Result and
  // the text still tells a hang from a failed dial.
  Result<net::StreamPtr> Dial(std::string network, std::string address, std::vector<Option> options = {},
                              net::Deadline deadline = net::kNoDeadline) {
    auto r = Await(io_, DialContext(std::move(network), std::move(address), std::move(options), deadline));
    if (!r) return Error::New("test: dial did not finish");
    return std::move(*r);
  }

  // The dial's connection reached this listener: bytes cross both ways.
  void ExpectConnected(net::Stream& stream, TcpListener& listener) {
    // Races and parallel attempts may leave other connections in the same queue, so the right one
    // is found by the dial's local port and not by taking the first.
    int peer = listener.AcceptFrom(stream.LocalAddr().port);
    // A fatal assertion here returns from this helper only; the calling test carries on.
    ASSERT_GE(peer, 0) << "no connection reached the listener";
    // The ping sits in the kernel's buffers before the coroutine starts to read, which lets one
    // thread play both ends without a deadlock.
    ASSERT_TRUE(SendAll(peer, "ping"));
    auto got = Await(io_, [&]() -> asio::awaitable<std::string> {
      std::string buf(4, '\0');
      auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return "error: " + ec.message();
      std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(std::string_view("pong")),
                                                   asio::as_tuple(asio::use_awaitable));
      co_return ec ? "error: " + ec.message() : buf;
    }());
    EXPECT_EQ(got.value_or("unfinished"), "ping");
    EXPECT_EQ(RecvSome(peer), "pong");
  }

  asio::io_context io_;
  std::shared_ptr<StubResolver> resolver_ = std::make_shared<StubResolver>();
};

// Covers how network, host form and options choose the lookup kind and the address family. The
// stub resolver hands back both addresses whatever kind is asked, so the tcp4 and single-stack
// cases also prove that the dialer filters the answer itself.
TEST_F(DialerTest, ConnectsByLiteralAndByResolvedName) {
  std::uint16_t port = DualStackPort();
  ASSERT_NE(port, 0);
  // Both families share one port, so the address alone decides which listener a dial reaches.
  TcpListener v4("127.0.0.1", port), v6("::1", port);
  resolver_->Answer("both.test", {Ip("::1"), Ip("::ffff:127.0.0.1")});
  struct Case {
    const char* network;
    std::string host;
    std::vector<Option> options;
    int family;          // 0: either, both answer
    const char* lookup;  // expected resolver query, "" for none
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1", {}, 4, ""},
      {"tcp6", "[::1]", {}, 6, ""},
      {"tcp", "[::ffff:127.0.0.1]", {}, 4, ""},
      {"tcp", "both.test", {WithResolver(resolver_)}, 0, "ip both.test"},
      {"tcp4", "both.test", {WithResolver(resolver_)}, 4, "ip4 both.test"},
      {"tcp", "both.test", {WithResolver(resolver_), WithOnlySingleStack(true)}, 4, "ip4 both.test"},
      {"tcp", "both.test", {WithResolver(resolver_), WithOnlySingleStack(false)}, 6, "ip6 both.test"},
      {"tcp", "both.test", {WithResolver(resolver_), WithPreferIPv4()}, 4, "ip both.test"},
  };
  for (const auto& c : cases) {
    // The index, taken by pointer difference, separates the four cases that share "tcp both.test".
    SCOPED_TRACE(std::string(c.network) + " " + c.host + " " + std::to_string(&c - cases));
    // The resolver's log grows across all cases, so each case compares against the count before
    // its own dial: one more for a name, unchanged for a literal.
    std::size_t asked = resolver_->asked().size();
    auto r = Dial(c.network, c.host + ":" + std::to_string(port), c.options);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // With no expected family either address may win the race, so the family is read from the
    // connection and only then checked against the matching listener.
    int family = c.family != 0 ? c.family : (*r)->RemoteAddr().ip.Is4() ? 4 : 6;
    EXPECT_EQ((*r)->RemoteAddr(), (SocketAddr{family == 4 ? Ip("127.0.0.1") : Ip("::1"), port}));
    ExpectConnected(**r, family == 4 ? v4 : v6);
    if (*c.lookup) {
      ASSERT_EQ(resolver_->asked().size(), asked + 1);
      EXPECT_EQ(resolver_->asked().back(), c.lookup);
    } else {
      EXPECT_EQ(resolver_->asked().size(), asked);
    }
  }
}

TEST_F(DialerTest, SystemResolverAnswersLocalhost) {
  // The blocking pool lets go of the caller's executor only after resuming
  // it, so that executor must outlive the test.
  static auto* io = new asio::io_context();
  TcpListener v4("127.0.0.1");
  // The tcp4 network keeps a localhost that also resolves to ::1 from leading the dial away from
  // the IPv4 listener.
  auto r = Await(*io, DialContext("tcp4", "localhost:" + std::to_string(v4.port())));
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "unfinished");
  int peer = v4.AcceptFrom((**r)->LocalAddr().port);
  EXPECT_GE(peer, 0);
}

// Pins the exact text of each failure, from parsing through lookup to connect, because the
// messages show which stage gave up and what prefix it adds.
TEST_F(DialerTest, FailureTexts) {
  TcpListener v4("127.0.0.1");
  std::string port = std::to_string(v4.port());
  // A known name with no addresses differs from an unknown one: this gives "no ip address",
  // whereas nowhere.test makes the lookup itself fail and gets the "dns resolve failed" prefix.
  resolver_->Answer("empty.test", {});
  resolver_->Answer("v6only.test", {Ip("::1")});
  struct Case {
    const char* network;
    std::string address;
    std::vector<Option> options;
    std::string text;
  };
  // For v6only.test the stub returns ::1 even to an ip4 lookup; filtering then leaves nothing,
  // hence "no ip address". A literal of the wrong family is reported as a version error instead.
  const Case cases[] = {
      {"quic", "127.0.0.1:" + port, {}, "invalided network stack"},
      {"tcp", "127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:http", {}, "address 127.0.0.1:http: invalid port"},
      {"tcp", "nowhere.test:80", {WithResolver(resolver_)}, "dns resolve failed: lookup nowhere.test: no such host"},
      {"tcp", "empty.test:80", {WithResolver(resolver_)}, "no ip address"},
      {"tcp4", "v6only.test:80", {WithResolver(resolver_)}, "no ip address"},
      {"tcp4", "[::1]:80", {}, "dns resolve failed: ip version error"},
      {"tcp", "127.0.0.1:" + port, {WithInterface("nosuch0")}, "dial tcp 127.0.0.1:" + port + ": interface not found"},
      {"tcp4", "127.0.0.2:" + port, {}, "dial tcp4 127.0.0.2:" + port + ": connect: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = Dial(c.network, c.address, c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // Callers branch on error identity as well as text, so the sentinel or system code must survive
  // the wrapping that added the prefixes.
  EXPECT_TRUE(Dial("quic", "127.0.0.1:1").error().Is(ErrInvalidNetworkStack));
  EXPECT_TRUE(Dial("tcp", "empty.test:80", {WithResolver(resolver_)}).error().Is(ErrNoIPAddress));
  EXPECT_TRUE(Dial("tcp", "127.0.0.2:" + port).error().Is(std::errc::connection_refused));
  EXPECT_FALSE(v4.Pending()) << "a failed dial reached the listener";
}

TEST_F(DialerTest, DefaultInterfaceSwitchAppliesToTheNextDial) {
  TcpListener v4("127.0.0.1");
  std::string address = "127.0.0.1:" + std::to_string(v4.port());
  // The interface does not exist, so a dial that picks up the default must fail; that makes the
  // switch visible without needing a second real interface.
  SetDefaultInterface("nosuch0");
  EXPECT_TRUE(Dial("tcp", address).error().Is(ErrInterfaceNotFound));
  // The dial's own option wins over the process-wide default.
  EXPECT_TRUE(Dial("tcp", address, {WithInterface("lo")}).ok());
  SetDefaultInterface("");
  EXPECT_TRUE(Dial("tcp", address).ok());
  // The finder is asked only when no name is configured.
  std::vector<IpAddr> asked;
  // The finder holds a reference to the local vector, so it must be uninstalled before this test
  // body returns; the second swap below does that.
  SetDefaultInterfaceFinder(std::make_shared<const InterfaceFinder>([&](const IpAddr& dst) {
    asked.push_back(dst);
    return std::string("nosuch1");
  }));
  EXPECT_TRUE(Dial("tcp", address).error().Is(ErrInterfaceNotFound));
  // Exactly one call, with the destination address, for one dial.
  EXPECT_EQ(asked, std::vector<IpAddr>{Ip("127.0.0.1")});
  auto finder = DefaultInterfaceFinder();
  // The swap takes effect only if the first argument is the finder now installed. Expecting
  // nullptr fails while one is set; passing the current finder succeeds and removes it, after
  // which the dial connects again.
  EXPECT_FALSE(SwapDefaultInterfaceFinder(nullptr, nullptr));
  EXPECT_TRUE(SwapDefaultInterfaceFinder(finder, nullptr));
  EXPECT_TRUE(Dial("tcp", address).ok());
}

// Every address refuses: one line per address, in the order they were given,
// for serial and parallel attempts alike.
TEST_F(DialerTest, JoinsTheErrorsOfEveryAddress) {
  TcpListener v4("127.0.0.1");  // keeps the port taken; nothing listens on .2 or .3
  std::string port = std::to_string(v4.port());
  resolver_->Answer("refusing.test", {Ip("127.0.0.2"), Ip("127.0.0.3")});
  // Parallel attempts can fail in any order, so this pass shows that the joined text follows the
  // resolver's order and not the order of completion.
  for (bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "parallel" : "serial");
    SetTcpConcurrent(concurrent);
    auto r = Dial("tcp4", "refusing.test:" + port, {WithResolver(resolver_)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), Sprintf("dial tcp4 127.0.0.2:%s: connect: Connection refused\n"
                                           "dial tcp4 127.0.0.3:%s: connect: Connection refused",
                                           port, port));
    // The joined error still matches a code carried by its parts.
    EXPECT_TRUE(r.error().Is(std::errc::connection_refused));
  }
}

// Both families refuse: the preferred family's failure comes first.
TEST_F(DialerTest, DualStackPutsThePrimaryFamilysErrorFirst) {
  TcpListener holder("127.0.0.2");  // a port that 127.0.0.1 and ::1 refuse
  std::string port = std::to_string(holder.port());
  resolver_->Answer("both.test", {Ip("127.0.0.1"), Ip("::1")});
  // In a dual-stack dial each family's failure gets its own "connect failed: " prefix, which the
  // single-family tcp4 texts do not have.
  std::string v4 = "connect failed: dial tcp 127.0.0.1:" + port + ": connect: Connection refused";
  std::string v6 = "connect failed: dial tcp [::1]:" + port + ": connect: Connection refused";
  // The answer lists IPv4 first for both dials, so only the preference can explain why the two
  // lines change places.
  auto r = Dial("tcp", "both.test:" + port, {WithResolver(resolver_), WithPreferIPv6()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), v6 + "\n" + v4);
  r = Dial("tcp", "both.test:" + port, {WithResolver(resolver_), WithPreferIPv4()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), v4 + "\n" + v6);
}

// Serial attempts wait on a silent first address; parallel ones do not. The
// concurrent switch is read by every dial.
TEST_F(DialerTest, SerialWaitsOnASilentAddressParallelDoesNot) {
  TcpListener good("127.0.0.1");
  // Takes the same port as the good listener, since one dial uses one port for all its addresses.
  // The backlog of 0 is what lets BlackHole fill the queue with a single connection.
  TcpListener silent("127.0.0.2", good.port(), 0);
  ASSERT_TRUE(silent.ok());
  silent.BlackHole();
  resolver_->Answer("mixed.test", {Ip("127.0.0.2"), Ip("127.0.0.1")});
  std::string address = "mixed.test:" + std::to_string(good.port());

  // The deadline is what ends this dial: the first attempt never gets an answer, and the second
  // address must not be tried while it waits.
  auto r = Dial("tcp4", address, {WithResolver(resolver_)}, net::Clock::now() + 400ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "i/o timeout");
  EXPECT_FALSE(good.Pending()) << "serial attempts went past the first address";

  // Flipped between two dials to the same name, so the different outcome comes from the switch
  // alone. The silent address is still first in the answer.
  SetTcpConcurrent(true);
  r = Dial("tcp4", address, {WithResolver(resolver_)}, net::Clock::now() + 2s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->RemoteAddr().ip, Ip("127.0.0.1"));
  ExpectConnected(**r, good);
}

TEST_F(DialerTest, SerialMovesPastARefusingAddress) {
  TcpListener good("127.0.0.1");
  resolver_->Answer("mixed.test", {Ip("127.0.0.2"), Ip("127.0.0.1")});
  auto r = Dial("tcp4", "mixed.test:" + std::to_string(good.port()), {WithResolver(resolver_)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ExpectConnected(**r, good);
}

// How one family behaves: Absent leaves its address out of the DNS answer, Refuse lists the
// address with no listener behind it, Good accepts, and Silent lists an address whose connection
// attempts get no reply.
enum class Peer { Absent, Good, Refuse, Silent };

// One row of the race table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. A prefer of 0 means no preference; 4 and 6 name the
// favoured family.
struct RaceCase {
  const char* name;
  int prefer;
  bool concurrent;
  Peer v4, v6;
  int winner;    // family of the connection returned
  bool at_tick;  // returned at the 300 ms tick rather than at once
};

class DualStackRace : public DialerTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(DualStackRace, PicksTheFamilyAtTheRightTime) {
  const RaceCase& c = GetParam();
  std::uint16_t port = DualStackPort();
  ASSERT_NE(port, 0);
  // Left empty for Absent and Refuse, so the row's winner must be a Good peer or the final
  // dereference has nothing to point at.
  std::optional<TcpListener> v4, v6;
  Addrs addrs;
  // The order of the early returns matters: Absent leaves before the address is recorded, Refuse
  // after it but before a listener exists.
  auto setup = [&](Peer peer, const char* ip, std::optional<TcpListener>& listener) {
    if (peer == Peer::Absent) return;
    addrs.push_back(Ip(ip));
    if (peer == Peer::Refuse) return;
    listener.emplace(ip, port, peer == Peer::Silent ? 0 : 64);
    ASSERT_TRUE(listener->ok()) << ip << " port " << port;
    if (peer == Peer::Silent) listener->BlackHole();
  };
  setup(c.v4, "127.0.0.1", v4);
  setup(c.v6, "::1", v6);
  // The assertion inside the lambda only leaves the lambda, so a failed setup has to be noticed
  // here before dialling.
  if (HasFatalFailure()) return;
  resolver_->Answer("race.test", addrs);
  SetTcpConcurrent(c.concurrent);
  std::vector<Option> options{WithResolver(resolver_)};
  if (c.prefer == 4) options.push_back(WithPreferIPv4());
  if (c.prefer == 6) options.push_back(WithPreferIPv6());

  auto start = net::Clock::now();
  auto r = Dial("tcp", "race.test:" + std::to_string(port), options);
  auto elapsed = net::Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->RemoteAddr().ip, c.winner == 4 ? Ip("127.0.0.1") : Ip("::1"));
  // The tick is checked as a lower bound only, so a slow machine cannot fail a held case. The
  // immediate cases must come in under the same 300 ms.
  if (c.at_tick) {
    EXPECT_GE(elapsed, 300ms);
  } else {
    EXPECT_LT(elapsed, 300ms);
  }
  ExpectConnected(**r, c.winner == 4 ? *v4 : *v6);
}

// The fields after the name are prefer, concurrent, v4, v6, winner and at_tick. For example, with
// IPv6 preferred but silent, the IPv4 connection succeeds at once, is held back, and is returned
// at 300 ms. If the preferred family refuses instead, as in SecondaryReturnedOncePrimaryRefuses,
// there is nothing left to wait for and the other family is returned without the tick.
INSTANTIATE_TEST_SUITE_P(
    Cases, DualStackRace,
    ::testing::Values(
        RaceCase{"NoPreferenceIPv4WinsWhileIPv6IsSilent", 0, false, Peer::Good, Peer::Silent, 4, false},
        RaceCase{"NoPreferenceIPv6WinsWhileIPv4IsSilent", 0, false, Peer::Silent, Peer::Good, 6, false},
        RaceCase{"PreferredFamilyWinsAtOnce", 4, false, Peer::Good, Peer::Silent, 4, false},
        RaceCase{"PreferIPv6HoldsIPv4UntilTheTick", 6, false, Peer::Good, Peer::Silent, 4, true},
        RaceCase{"PreferIPv4HoldsIPv6UntilTheTick", 4, false, Peer::Silent, Peer::Good, 6, true},
        RaceCase{"PreferredFamilyBeatsAHeldSuccess", 6, false, Peer::Good, Peer::Good, 6, false},
        RaceCase{"SecondaryReturnedOncePrimaryRefuses", 4, false, Peer::Refuse, Peer::Good, 6, false},
        RaceCase{"SingleFamilyNeedsNoRace", 4, false, Peer::Absent, Peer::Good, 6, false},
        RaceCase{"ConcurrentWithPreferenceRacesFamilies", 6, true, Peer::Good, Peer::Silent, 4, true},
        RaceCase{"ConcurrentWithoutPreferenceDialsAllAtOnce", 0, true, Peer::Silent, Peer::Good, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections that succeed after the race is decided are closed, and so is
// a held fallback that a primary success overtakes.
TEST_F(DialerTest, ClosesConnectionsTheRaceDidNotUse) {
  struct Case {
    const char* name;
    std::vector<Option> prefer;
    std::string slow, fast;  // slow answers after 100 ms whatever happens
    std::string winner, loser;
  };
  // In the first row IPv4 wins at once and the IPv6 connection turns up 100 ms later with nobody
  // waiting for it. In the second, IPv4 succeeds at once but is held for the preferred IPv6, which
  // arrives at 100 ms, before the 300 ms tick, and takes its place.
  const Case cases[] = {
      {"late winner", {}, "[::1]:80", "127.0.0.1:80", "127.0.0.1:80", "[::1]:80"},
      {"overtaken fallback", {WithPreferIPv6()}, "[::1]:80", "127.0.0.1:80", "[::1]:80", "127.0.0.1:80"},
  };
  resolver_->Answer("both.test", {Ip("127.0.0.1"), Ip("::1")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = std::make_shared<StubDialer>();
    stub->Delay(c.slow, 100ms);
    std::vector<Option> options = c.prefer;
    options.push_back(WithResolver(resolver_));
    options.push_back(WithNetDialer(stub));
    auto r = Dial("tcp", "both.test:80", options);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(stub->dialed().size(), 2u);
    // The context may have stopped when the dial finished, and a stopped context runs no handlers
    // until it is restarted.
    io_.restart();
    // In the first row the dial returns before the slow attempt ends, so the loop is pumped until
    // that attempt has registered its far end, with two seconds as the limit.
    for (auto until = net::Clock::now() + 2s; !stub->Peer(c.slow) && net::Clock::now() < until;)
      io_.run_one_for(50ms);
    auto winner = stub->Peer(c.winner), loser = stub->Peer(c.loser);
    ASSERT_TRUE(winner && loser);
    auto read = [&](net::StreamPtr s) {
      return Await(io_, [s]() -> asio::awaitable<std::string> {
        char b[8];
        auto [ec, n] = co_await s->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        co_return ec ? ec.message() : std::string(b, n);
      }());
    };
    // End of file at the far end proves that the dialer closed its own end; a leaked connection
    // would leave this read waiting.
    EXPECT_EQ(read(loser).value_or("unfinished"), "End of file");
    (*r)->ShutdownWrite();
    EXPECT_EQ(read(winner).value_or("unfinished"), "End of file");
    (*r)->Close();
  }
}

// Cancelling the dialling coroutine stops every attempt at once, whether the
// dial runs in the caller's coroutine (a literal, no deadline) or in tasks of
// its own; either way it reports the cancellation as a value.
TEST_F(DialerTest, CallerCancellationAbortsTheDial) {
  TcpListener silent("127.0.0.1", 0, 0);
  silent.BlackHole();
  std::string port = std::to_string(silent.port());
  resolver_->Answer("silent.test", {Ip("127.0.0.1")});
  struct Case {
    const char* name;
    std::string address;
    std::vector<Option> options;
    net::Deadline deadline;
  };
  // The 30 s deadline lies far beyond the 2 s limit below, so only the cancellation can end that
  // case in time.
  const Case cases[] = {
      {"literal", "127.0.0.1:" + port, {}, net::kNoDeadline},
      {"literal with a deadline", "127.0.0.1:" + port, {}, net::Clock::now() + 30s},
      {"resolved name", "silent.test:" + port, {WithResolver(resolver_)}, net::kNoDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if the cancellation escapes as an exception, because the detached handler drops
    // it and the emplace is never reached.
    std::optional<Result<net::StreamPtr>> out;
    asio::cancellation_signal stop;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto r = co_await DialContext("tcp", c.address, c.options, c.deadline);
          out.emplace(std::move(r));
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // Gives the dial 100 ms to get its attempts under way, so the signal arrives while a connect
    // is pending.
    asio::steady_timer timer(io_, 100ms);
    timer.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
    auto start = net::Clock::now();
    io_.restart();
    // Returns early only when no work is left on the context. The elapsed check therefore covers
    // every attempt and timer the dial started, not just the moment its result came back.
    io_.run_for(10s);
    EXPECT_LT(net::Clock::now() - start, 2s);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_TRUE(out->error().Is(std::errc::operation_canceled)) << out->error().Message();
  }
}

// A dial that runs in the caller's coroutine hands back the caller's own
// choice about cancellation exceptions.
TEST_F(DialerTest, LeavesTheCallersCancellationModeAsItWas) {
  TcpListener v4("127.0.0.1");
  for (bool mode : {true, false}) {
    auto r = Await(io_, [&]() -> asio::awaitable<std::string> {
      // The mode belongs to the calling coroutine, so a dial running inside it could change it for
      // everything that follows. Both values are tried because one of them is the default and
      // would hide a plain reset.
      co_await asio::this_coro::throw_if_cancelled(mode);
      auto dialed = co_await DialContext("tcp", "127.0.0.1:" + std::to_string(v4.port()));
      if (!dialed) co_return dialed.error().Message();
      // Without an argument this reads the current mode and changes nothing.
      bool after = co_await asio::this_coro::throw_if_cancelled();
      co_return after == mode ? "kept" : "changed";
    }());
    EXPECT_EQ(r.value_or("unfinished"), "kept") << mode;
  }
}

TEST_F(DialerTest, IP4PAddressesCarryTheirIPv4Target) {
  // 2001:0:0:0:0:<port 0x1f90>:<127.0.0.1>
  auto stub = std::make_shared<StubDialer>();
  for (bool on : {true, false}) {
    SetIP4PEnabled(on);
    auto r = Dial("tcp", "[2001::1f90:7f00:1]:443", {WithNetDialer(stub)});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_EQ(stub->dialed(), (std::vector<std::string>{"127.0.0.1:8080", "[2001::1f90:7f00:1]:443"}));

  TcpListener v4("127.0.0.1");
  SetIP4PEnabled(true);
  // Puts the listener's port into the address in hex: port 40000 would give [2001::9c40:7f00:1]:1.
  // The trailing port 1 must be ignored for the dial to arrive.
  auto r = Dial("tcp", Sprintf("[2001::%x:7f00:1]:1", v4.port()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ExpectConnected(**r, v4);
}

}  // namespace
}  // namespace vornik::dialer::test
