// The tunnel end to end: a test inbound hands real loopback connections and
// datagrams to it; origins echo; the kernel log and the statistics are read
// back as the UI would see them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "adapter/outbound/builtin.h"
#include "common/net/socket_stream.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "component/sniffer/sniffer.h"
#include "log/log.h"
#include "rules/rules.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel.h"

namespace vornik::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Collects every kernel log line from the start of the test program.
class LogTap {
 public:
  LogTap() : sub_(log::Subscribe(log::Level::Debug)), reader_([this] {
      while (auto e = sub_->Next()) {
        std::lock_guard lock(mu_);
        lines_.push_back(e->payload);
        cv_.notify_all();
      }
    }) {}
  ~LogTap() {
    log::Unsubscribe(sub_);
    reader_.join();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Waits until a line containing text arrives; returns it ("" on timeout).
  std::string WaitFor(const std::string& text, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return found = l, true;
      return false;
    });
    return found;
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<log::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

LogTap* tap;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    log::SetLevel(log::Level::Silent);
    tap = new LogTap();
    runner_ = std::thread([] { Runtime::Get().Run(); });
  }
  void TearDown() override {
    Runtime::Get().Stop();
    runner_.join();
  }

 private:
  std::thread runner_;
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

asio::any_io_executor Ex() { return Runtime::Get().Executor(); }

// Test servers accept on a strand of their own: closing the acceptor from the
// test thread while an accept is pending would race the I/O thread.
struct Acceptor {
  Acceptor() : strand(asio::make_strand(Ex())), acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  void Close() {
    asio::post(strand, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
  }
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
};

// A TCP origin on loopback that hands each connection to its own task.
// The accept loop holds the acceptor, so it outlives the origin object.
class Origin {
 public:
  using Handler = asio::awaitable<void> (*)(tcp::socket);
  explicit Origin(Handler handle) : a_(std::make_shared<Acceptor>()) {
    asio::co_spawn(a_->strand, Serve(a_, handle), asio::detached);
  }
  ~Origin() { a_->Close(); }
  std::uint16_t Port() const { return a_->acceptor.local_endpoint().port(); }

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<Acceptor> a, Handler handle) {
    for (;;) {
      auto [ec, s] = co_await a->acceptor.async_accept(Ex(), kTok);
      if (ec) co_return;
      asio::co_spawn(Ex(), handle(std::move(s)), asio::detached);
    }
  }
  std::shared_ptr<Acceptor> a_;
};

// Echoes everything back, closing its side on end of stream.
asio::awaitable<void> Echo(tcp::socket s) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    if (n) co_await asio::async_write(s, asio::buffer(buf, n), kTok);
    if (ec) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

struct EchoOrigin : Origin {
  EchoOrigin() : Origin(&Echo) {}
};

// The test-only inbound: every accepted connection goes to one fixed
// destination, as a SOCKS inbound would report it.
class TestInbound {
 public:
  TestInbound(Tunnel& t, Metadata dst) : a_(std::make_shared<Acceptor>()) {
    asio::co_spawn(a_->strand, Serve(a_, t, std::move(dst)), asio::detached);
  }
  ~TestInbound() { a_->Close(); }
  std::uint16_t Port() const { return a_->acceptor.local_endpoint().port(); }

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<Acceptor> a, Tunnel& tunnel, Metadata dst) {
    for (;;) {
      auto [ec, s] = co_await a->acceptor.async_accept(Ex(), kTok);
      if (ec) co_return;
      Metadata md = dst;
      boost::system::error_code rec;
      auto remote = s.remote_endpoint(rec);
      if (rec) continue;
      md.SrcIP = *IpAddr::Parse(remote.address().to_string());
      md.SrcPort = remote.port();
      auto stream = std::make_shared<net::SocketStream>(std::move(s));
      asio::co_spawn(Ex(), tunnel.HandleTCPConn(stream, std::move(md)), asio::detached);
    }
  }
  std::shared_ptr<Acceptor> a_;
};

Metadata To(std::string host, std::uint16_t port, NetWork network = NetWork::TCP) {
  Metadata md;
  md.NetWork = network;
  md.Type = InboundType::SOCKS5;
  EXPECT_FALSE(md.SetRemoteAddress(JoinHostPort(host, std::to_string(port))));
  return md;
}

ProxyPtr Builtin(ProxyAdapterPtr a) { return adapter::NewProxy(std::move(a)); }

ProxyPtr ParsedProxy(const std::string& yaml) {
  auto p = adapter::ParseProxy(YAML::Load(yaml));
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

Proxies BaseProxies() {
  Proxies p;
  p["DIRECT"] = Builtin(outbound::NewDirect());
  p["REJECT"] = Builtin(outbound::NewReject());
  p["PASS"] = Builtin(outbound::NewPass());
  p["GLOBAL"] = p["DIRECT"];
  return p;
}

std::vector<RulePtr> Rules(const std::vector<std::string>& lines, std::shared_ptr<const SubRules> subs = nullptr) {
  std::vector<RulePtr> out;
  for (const auto& line : lines) {
    RuleLine l = ParseRulePayload(line, true);
    auto r = ParseRule(l.type, l.payload, l.target, l.params, subs);
    EXPECT_TRUE(r.ok()) << line << ": " << r.error().Message();
    if (r.ok()) out.push_back(*r);
  }
  return out;
}

// One round trip through the inbound; "" when the connection was closed.
// Without half_close the client waits for the whole echo before it ends
// (its socket stays established, as process lookup needs).
std::string RoundTrip(std::uint16_t port, const std::string& payload, bool half_close = true) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  asio::write(s, asio::buffer(payload), ec);
  if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string got(payload.size(), '\0');
  std::size_t n = asio::read(s, asio::buffer(got), ec);
  got.resize(n);
  if (half_close && !ec) asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tap->Clear();
    t.SetStatus(TunnelStatus::Running);
    t.SetMode(TunnelMode::Rule);
    t.SetFindProcessMode(FindProcessMode::Strict);
    t.UpdateProxies(BaseProxies(), {});
  }
  // Flows outlive a test by their idle time; the tunnel must outlive them,
  // as the process's one tunnel does.
  Tunnel& t = Default();
  EchoOrigin origin;
};

// An inbound that talks to the remote itself: the sniffer reads what it
// will send (and only reads it), rules see the found name, and the tracked
// connection carries the bytes.
TEST_F(TunnelTest, DialTCPConnSniffsWhatTheInboundWillSend) {
  sniffer::Config cfg;
  cfg.Enable = true;
  cfg.Sniffers[sniffer::Type::HTTP] = {false, *IntRanges<std::uint16_t>::Parse(std::to_string(origin.Port()))};
  auto dispatcher = sniffer::NewDispatcher(cfg);
  ASSERT_TRUE(dispatcher.ok());
  t.UpdateSniffer(*dispatcher);
  t.SetSniffing(true);
  t.UpdateRules(Rules({"DOMAIN,sniffed.test,DIRECT", "MATCH,REJECT"}), nullptr);
  Metadata md = To("127.0.0.1", origin.Port());
  md.Type = InboundType::HTTP;
  const std::string head = "GET / HTTP/1.1\r\nHost: sniffed.test\r\n\r\n";
  auto echoed = asio::co_spawn(
                    Ex(),
                    [&]() -> asio::awaitable<std::string> {
                      std::span<const std::uint8_t> first(reinterpret_cast<const std::uint8_t*>(head.data()),
                                                          head.size());
                      net::StreamPtr conn = co_await t.DialTCPConn(md, first);
                      if (!conn) co_return "no connection";
                      auto tok = asio::as_tuple(asio::use_awaitable);
                      co_await asio::async_write(*conn, asio::buffer(head), tok);
                      std::string got(head.size(), '\0');
                      co_await asio::async_read(*conn, asio::buffer(got), tok);
                      conn->Close();
                      co_return got;
                    },
                    asio::use_future)
                    .get();
  t.SetSniffing(false);
  t.UpdateSniffer(nullptr);
  EXPECT_EQ(echoed, head);  // once, as sent: nothing went ahead of it
  EXPECT_NE(tap->WaitFor("match Domain(sniffed.test) using DIRECT"), "");
}

TEST_F(TunnelTest, ModesAndRulesPickTheProxyAndLogIt) {
  const std::string port = std::to_string(origin.Port());
  struct Case {
    TunnelMode mode;
    std::vector<std::string> rules;
    std::string logged;  // what follows the destination in the log line
    bool echoed;
  } cases[] = {
      {TunnelMode::Direct, {"MATCH,REJECT"}, " using DIRECT", true},
      {TunnelMode::Global, {"MATCH,REJECT"}, " using GLOBAL", true},
      {TunnelMode::Rule, {}, " doesn't match any rule using DIRECT", true},
      {TunnelMode::Rule, {"DST-PORT," + port + ",DIRECT"}, " match DstPort(" + port + ") using DIRECT", true},
      {TunnelMode::Rule, {"MATCH,REJECT"}, " match Match using REJECT", false},
      // PASS goes on with the next rule; a missing proxy is passed over.
      {TunnelMode::Rule, {"DST-PORT," + port + ",PASS", "DST-PORT," + port + ",NOWHERE", "MATCH,DIRECT"},
       " match Match using DIRECT", true},
      // An IP rule makes the tunnel resolve the name once, lazily.
      {TunnelMode::Rule, {"IP-CIDR,127.0.0.0/8,DIRECT", "MATCH,REJECT"}, " match IPCIDR(127.0.0.0/8) using DIRECT",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    tap->Clear();
    t.SetMode(c.mode);
    t.UpdateRules(Rules(c.rules), nullptr);
    TestInbound in(t, To("localhost", origin.Port()));
    EXPECT_EQ(RoundTrip(in.Port(), "hello"), c.echoed ? "hello" : "");
    std::string line = tap->WaitFor("--> localhost:" + port);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.substr(0, 6), "[TCP] ");
    EXPECT_NE(line.find("--> localhost:" + port + c.logged), std::string::npos) << line;
  }
}

TEST_F(TunnelTest, StatusGatesUserTrafficButLetsKernelTrafficPassWhileInner) {
  TestInbound user(t, To("127.0.0.1", origin.Port()));
  Metadata inner_md = To("127.0.0.1", origin.Port());
  inner_md.Type = InboundType::INNER;
  TestInbound inner(t, inner_md);

  t.SetStatus(TunnelStatus::Suspend);
  EXPECT_EQ(RoundTrip(user.Port(), "x"), "");
  EXPECT_EQ(RoundTrip(inner.Port(), "x"), "");
  t.SetStatus(TunnelStatus::Inner);
  EXPECT_EQ(RoundTrip(user.Port(), "x"), "");
  EXPECT_EQ(RoundTrip(inner.Port(), "x"), "x");
  EXPECT_NE(tap->WaitFor("vornik --> 127.0.0.1"), "");
  EXPECT_EQ(tap->Count("[TCP] 127.0.0.1:"), 0) << "closed connections log nothing";
}

TEST_F(TunnelTest, RefusedDestinationIsRetriedTenTimesWithinTheBudget) {
  tcp::acceptor probe(Ex(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t closed = probe.local_endpoint().port();
  probe.close();
  t.UpdateRules(Rules({"MATCH,DIRECT"}), nullptr);
  TestInbound in(t, To("127.0.0.1", closed));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RoundTrip(in.Port(), "x"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);
  std::string expect = "[TCP] dial DIRECT (match Match/) 127.0.0.1:";
  EXPECT_NE(tap->WaitFor(expect), "");
  EXPECT_EQ(tap->Count(expect), 10);
  EXPECT_NE(tap->WaitFor("--> 127.0.0.1:" + std::to_string(closed) + " error: "), "");
}

TEST(TunnelRetry, BackoffStaysWithinItsBoundsAndHardFailuresStopAtOnce) {
  for (unsigned n = 0; n < 12; ++n) {
    auto d = RetryBackoff(n);
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, std::min<std::chrono::milliseconds>(1000ms, 10ms * (1 << std::min(n, 10u))));
  }
  EXPECT_TRUE(IsHardDialError(Errorf("dial: %w", outbound::ErrRejectLoopback)));
  EXPECT_TRUE(IsHardDialError(Errorf("x: %w", Errorf("y: %w", Error::New("couldn't find ip")))) == false)
      << "only the resolver's own failure counts, not a look-alike text";
  EXPECT_FALSE(IsHardDialError(Error::New("connection refused")));
}

TEST_F(TunnelTest, StatisticsCountWhatActuallyCrossed) {
  auto& m = statistic::Manager::Default();
  m.ResetStatistic();
  t.UpdateRules(Rules({"MATCH,DIRECT"}), nullptr);
  TestInbound in(t, To("127.0.0.1", origin.Port()));
  std::string payload(3 << 20, 'q');  // large enough to cross many reads
  EXPECT_EQ(RoundTrip(in.Port(), payload).size(), payload.size());
  // The tracker leaves once both directions are done.
  for (int i = 0; i < 100 && !m.Snapshot().Connections.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(m.Snapshot().Connections.empty());
  auto [up, down] = m.Total();
  EXPECT_EQ(up, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(down, static_cast<std::int64_t>(payload.size()));
}

// Reads a little of each connection and then resets it.
asio::awaitable<void> ReadThenReset(tcp::socket s) {
  std::vector<char> buf(256 << 10);
  co_await asio::async_read(s, asio::buffer(buf), kTok);
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

struct ResettingOrigin : Origin {
  ResettingOrigin() : Origin(&ReadThenReset) {}
};

// The relay moves a bulk flow inside the kernel, where a destination that is
// gone raises SIGPIPE on this thread: the connection must end, the program
// (which leaves SIGPIPE at its default) must not.
TEST_F(TunnelTest, BulkFlowToADestinationThatResetsEndsOnlyThatConnection) {
  ResettingOrigin resetting;
  t.UpdateRules(Rules({"MATCH,DIRECT"}), nullptr);
  TestInbound in(t, To("127.0.0.1", resetting.Port()));
  std::string chunk(1 << 20, 'b');
  // The signal comes only when the reset is first seen by the other
  // direction's read: a few rounds make that likely.
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), in.Port()));
    boost::system::error_code ec;
    for (int i = 0; i < 64 && !ec; ++i) asio::write(s, asio::buffer(chunk), ec);
    EXPECT_TRUE(ec) << "the proxy should have closed the client side";
  }
  // Still serving.
  TestInbound again(t, To("127.0.0.1", origin.Port()));
  EXPECT_EQ(RoundTrip(again.Port(), "alive"), "alive");
}

// Takes the connection, then neither reads nor answers nor closes.
asio::awaitable<void> Silent(tcp::socket s) {
  asio::steady_timer hold(co_await asio::this_coro::executor, 60s);
  co_await hold.async_wait(kTok);
}

struct SilentOrigin : Origin {
  SilentOrigin() : Origin(&Silent) {}
};

std::size_t OpenConnections() {
  std::size_t n = 0;
  statistic::Manager::Default().Range([&](const statistic::TrackerPtr&) {
    ++n;
    return true;
  });
  return n;
}

bool ConnectionsEndWithin(std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (OpenConnections() == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return OpenConnections() == 0;
}

// A relay whose bytes stop moving must end: a client that filled the
// remote's buffers and left, a half-closed client whose remote never
// answers, and a connection where nobody says anything.
TEST_F(TunnelTest, RelaysThatStopMovingEnd) {
  SetRelayTimeouts({.drain = 400ms, .idle = 2s});
  struct Restore {
    ~Restore() { SetRelayTimeouts({}); }
  } restore;
  SilentOrigin silent;
  t.UpdateRules(Rules({"MATCH,DIRECT"}), nullptr);
  TestInbound in(t, To("127.0.0.1", silent.Port()));
  ASSERT_TRUE(ConnectionsEndWithin(5s));
  auto connect = [&] {
    auto s = std::make_unique<tcp::socket>(Runtime::Get().Io());
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), in.Port()));
    return s;
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  {
    // Writes until nothing more fits anywhere, then goes.
    auto s = connect();
    int fd = s->native_handle();
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(64 * 1024, 'x');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    s->close();
  }
  for (int i = 0; i < 5; ++i) {
    auto s = connect();
    asio::write(*s, asio::buffer("hello", 5));
    s->shutdown(tcp::socket::shutdown_send);
    held.push_back(std::move(s));
  }
  for (int i = 0; i < 5; ++i) held.push_back(connect());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(OpenConnections(), 11u);
  auto start = std::chrono::steady_clock::now();
  // The half-closed ones go after the drain time, the others after the idle time.
  EXPECT_TRUE(ConnectionsEndWithin(6s)) << OpenConnections() << " still open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "the idle ones went too early";
}

// A server that runs a script on each connection.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&)>;
  explicit ScriptedServer(Script script) : a_(std::make_shared<Acceptor>()) {
    asio::co_spawn(a_->strand, Serve(a_, std::move(script)), asio::detached);
  }
  ~ScriptedServer() { a_->Close(); }
  std::uint16_t Port() const { return a_->acceptor.local_endpoint().port(); }

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<Acceptor> a, Script script) {
    for (;;) {
      auto [ec, s] = co_await a->acceptor.async_accept(Ex(), kTok);
      if (ec) co_return;
      asio::co_spawn(
          Ex(), [s = std::move(s), script]() mutable -> asio::awaitable<void> { co_await script(s); }, asio::detached);
    }
  }
  std::shared_ptr<Acceptor> a_;
};

// An outbound whose protocol would send its request with the first data,
// here over a plain TCP connection to one server wherever the connection
// was meant to go: the relay between two sockets serves it.
class FirstWriteOutbound final : public outbound::Base {
 public:
  explicit FirstWriteOutbound(std::uint16_t server)
      : Base(outbound::BaseOption{"first-write", "127.0.0.1:" + std::to_string(server), AdapterType::Socks5, false,
                                  false, {}}),
        server_(server) {}
  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_), kTok);
    if (ec) co_return Error::FromCode(ec);
    co_return NewConn(std::make_shared<net::SocketStream>(std::move(s)), md.RemoteAddress(), true);
  }

 private:
  std::uint16_t server_;
};

asio::awaitable<void> Reset(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
  co_return;
}

TEST_F(TunnelTest, AServerThatFailsBeforeAnsweringTheFirstWriteGetsTheDialFailureLineOnce) {
  using Script = ScriptedServer::Script;
  struct Case {
    std::string name;
    Script script;
    bool client_leaves;  // the client closes right after its request
    bool logged;
  } cases[] = {
      {"reset before answering",
       [](tcp::socket& s) -> asio::awaitable<void> {
         char buf[64];
         co_await s.async_read_some(asio::buffer(buf), kTok);
         co_await Reset(s);
       },
       false, true},
      // What a working server does when the destination behind it closes
      // without a word.
      {"clean close before answering",
       [](tcp::socket& s) -> asio::awaitable<void> {
         char buf[64];
         co_await s.async_read_some(asio::buffer(buf), kTok);
         s.shutdown(tcp::socket::shutdown_send);
         co_await s.async_read_some(asio::buffer(buf), kTok);
       },
       false, false},
      {"reset after answering",
       [](tcp::socket& s) -> asio::awaitable<void> {
         char buf[64];
         co_await s.async_read_some(asio::buffer(buf), kTok);
         co_await asio::async_write(s, asio::buffer("!", 1), kTok);
         asio::steady_timer wait(s.get_executor(), 50ms);
         co_await wait.async_wait(kTok);
         co_await Reset(s);
       },
       false, false},
      {"reset after the client left",
       [](tcp::socket& s) -> asio::awaitable<void> {
         char buf[64];
         for (;;) {
           auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
           if (ec) break;
         }
         co_await Reset(s);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tap->Clear();
    ScriptedServer server(c.script);
    auto proxies = BaseProxies();
    proxies["first-write"] = Builtin(std::make_shared<FirstWriteOutbound>(server.Port()));
    t.UpdateProxies(proxies, {});
    t.UpdateRules(Rules({"MATCH,first-write"}), nullptr);
    TestInbound in(t, To("127.0.0.1", origin.Port()));
    if (c.client_leaves) {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), in.Port()));
      asio::write(s, asio::buffer(std::string("hello")));
    } else {
      RoundTrip(in.Port(), "hello", false);
    }
    EXPECT_NE(tap->WaitFor(" using first-write"), "") << tap->Dump();
    const std::string line = "[TCP] dial first-write (match Match/) ";
    if (c.logged) {
      std::string found = tap->WaitFor(line);
      EXPECT_NE(found.find("--> 127.0.0.1:" + std::to_string(origin.Port()) +
                           " error: server reset the connection before answering: "),
                std::string::npos)
          << tap->Dump();
    }
    // The relay has ended once the tracker is gone; a line would follow at
    // once.
    auto& m = statistic::Manager::Default();
    for (int i = 0; i < 300 && !m.Snapshot().Connections.empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m.Snapshot().Connections.empty());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tap->Count(line), c.logged ? 1 : 0) << tap->Dump();
  }
}

TEST_F(TunnelTest, ProcessRulesFindThisVeryProgram) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  t.UpdateRules(Rules({"PROCESS-NAME," + self + ",REJECT", "MATCH,DIRECT"}), nullptr);
  TestInbound in(t, To("127.0.0.1", origin.Port()));
  EXPECT_EQ(RoundTrip(in.Port(), "x", false), "");
  std::string line = tap->WaitFor("match ProcessName(" + self + ") using REJECT");
  EXPECT_NE(line.find("(" + self), std::string::npos) << tap->Dump();

  tap->Clear();
  t.SetFindProcessMode(FindProcessMode::Off);
  EXPECT_EQ(RoundTrip(in.Port(), "x", false), "x");
  EXPECT_NE(tap->WaitFor("match Match using DIRECT"), "");
}

TEST_F(TunnelTest, RematchSwitchesToTheSubRulesAndStopsOnACycle) {
  auto proxies = BaseProxies();
  proxies["to-sub"] = ParsedProxy("{name: to-sub, type: rematch, target-sub-rule: sub}");
  proxies["loop-a"] = ParsedProxy("{name: loop-a, type: rematch, target-sub-rule: a}");
  proxies["loop-b"] = ParsedProxy("{name: loop-b, type: rematch, target-sub-rule: b}");
  t.UpdateProxies(proxies, {});
  auto subs = std::make_shared<SubRules>();
  (*subs)["sub"] = Rules({"MATCH,DIRECT"});
  (*subs)["a"] = Rules({"MATCH,loop-b"});
  (*subs)["b"] = Rules({"MATCH,loop-a"});
  const std::string port = std::to_string(origin.Port());

  t.UpdateRules(Rules({"DST-PORT," + port + ",to-sub", "MATCH,REJECT"}), subs);
  TestInbound in(t, To("127.0.0.1", origin.Port()));
  EXPECT_EQ(RoundTrip(in.Port(), "x"), "x");

  t.UpdateRules(Rules({"MATCH,loop-a"}), subs);
  RoundTrip(in.Port(), "x");
  EXPECT_NE(tap->WaitFor("[Rule] rematch cycle detected on loop-a"), "");
}

// A datagram from a test client, answered through the inbound's socket.
class TestPacket final : public UDPPacket {
 public:
  TestPacket(std::shared_ptr<udp::socket> s, udp::endpoint client, std::string data)
      : s_(std::move(s)), client_(client), data_(std::move(data)) {}
  std::span<const std::uint8_t> Data() const override {
    return {reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()};
  }
  void Drop() override { data_.clear(); }
  SocketAddr LocalAddr() const override {
    return {*IpAddr::Parse(client_.address().to_string()), client_.port()};
  }
  Error WriteBackTo(std::span<const std::uint8_t> data, const SocketAddr& from) override {
    // The reply carries who it is from in front, as a SOCKS5 relay would.
    std::string framed = from.String() + "|" + std::string(data.begin(), data.end());
    boost::system::error_code ec;
    s_->send_to(asio::buffer(framed), client_, 0, ec);
    return ec ? Error::FromCode(ec) : Error();
  }

 private:
  std::shared_ptr<udp::socket> s_;
  udp::endpoint client_;
  std::string data_;
};

// Fake-IP style mapping for one address, so replies can be checked to come
// back from what the client asked for.
class OneFakeIP final : public resolver::Enhancer {
 public:
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const IpAddr& ip) const override { return ip == Fake(); }
  std::optional<std::string> FindHostByIP(const IpAddr& ip) const override {
    if (ip == Fake()) return "localhost";
    return std::nullopt;
  }
  static IpAddr Fake() { return *IpAddr::Parse("198.18.0.5"); }
};

TEST_F(TunnelTest, UdpFallsThroughToAProxyThatCarriesItAndRepliesComeFromTheRequestedAddress) {
  auto echo = std::make_shared<udp::socket>(Ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      Ex(),
      [echo]() -> asio::awaitable<void> {
        char buf[2048];
        udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await echo->async_receive_from(asio::buffer(buf), from, kTok);
          if (ec) co_return;
          co_await echo->async_send_to(asio::buffer(buf, n), from, kTok);
        }
      },
      asio::detached);
  auto proxies = BaseProxies();
  proxies["tcp-only"] = ParsedProxy("{name: tcp-only, type: http, server: 127.0.0.1, port: 9}");
  t.UpdateProxies(proxies, {});
  t.UpdateRules(Rules({"MATCH,tcp-only"}), nullptr);
  resolver::SetEnhancer(std::make_shared<OneFakeIP>());

  auto inbound = std::make_shared<udp::socket>(Ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct timeval tv{3, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::uint16_t port = echo->local_endpoint().port();
  const int kPackets = 20;
  for (int i = 0; i < kPackets; ++i) {
    Metadata md = To(OneFakeIP::Fake().String(), port, NetWork::UDP);
    md.SrcIP = *IpAddr::Parse("127.0.0.1");
    md.SrcPort = client.local_endpoint().port();
    t.HandleUDPPacket(std::make_shared<TestPacket>(inbound, client.local_endpoint(), std::to_string(i)), md);
  }
  std::vector<std::string> got;
  for (int i = 0; i < kPackets; ++i) {
    char buf[256];
    // Asio's own receive would wait past SO_RCVTIMEO.
    ssize_t n = ::recv(client.native_handle(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "reply " << i << " missing; log:\n" << tap->Dump();
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
  resolver::SetEnhancer(nullptr);
  for (int i = 0; i < kPackets; ++i)  // one flow, one worker: in order
    EXPECT_EQ(got[i], "198.18.0.5:" + std::to_string(port) + "|" + std::to_string(i));
  EXPECT_NE(tap->WaitFor("tcp-only UDP is not supported"), "");
  EXPECT_NE(tap->WaitFor("[UDP] 127.0.0.1:"), "");
  EXPECT_NE(tap->WaitFor("--> localhost:" + std::to_string(port) + " doesn't match any rule using DIRECT"), "");
}

}  // namespace
}  // namespace vornik::tunnel
