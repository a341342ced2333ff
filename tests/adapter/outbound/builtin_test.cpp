// The adapters that speak no protocol, and dialing through another proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "tests/support/await.h"

namespace vornik::outbound {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::Await;

asio::awaitable<net::error_code> ReadOnce(ConnPtr c) {
  char b[16];
  auto [ec, n] = co_await c->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Whether a read finishes before the timer; the read's error when it does.
asio::awaitable<std::optional<net::error_code>> ReadWithin(ConnPtr c, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (ReadOnce(c) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return std::nullopt;
}

TEST(Builtin, RejectEndsAtOnceDropWaits) {
  // Connections live on the executor that dialed them: one coroutine for all.
  Await([]() -> asio::awaitable<void> {
    Metadata md;
    md.Host = "example.com";
    md.DstPort = 443;
    auto reject = (co_await NewReject()->DialContext(md)).value();
    EXPECT_EQ(co_await ReadWithin(reject, 1s), net::error_code(asio::error::eof));
    auto [wec, wn] = co_await reject->async_write_some(asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(wec);
    EXPECT_EQ(wn, 0u);

    auto drop = (co_await NewRejectDrop()->DialContext(md)).value();
    EXPECT_FALSE((co_await ReadWithin(drop, 300ms)).has_value());  // silent for 60 s

    auto udp = (co_await NewReject()->ListenPacketContext(md)).value();
    Metadata no_ip;
    no_ip.Host = "example.com";
    EXPECT_FALSE(co_await udp->ResolveUDP(no_ip));
    EXPECT_EQ(no_ip.DstIP.String(), "0.0.0.0");
  }());
}

TEST(Builtin, RematchStampsTheTargets) {
  EXPECT_EQ(NewRematch(RematchOption{"r", "", "", {}}).error().Message(),
            "rematch r requires at least one of target-rematch-name or target-sub-rule");
  auto r = NewRematch(RematchOption{"r", "again", "sub", {}}).value();
  Metadata md;
  auto conn = Await(r->DialContext(md));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(md.RematchName, "again");
  EXPECT_EQ(md.SpecialRules, "sub");
}

TEST(Builtin, DirectRefusesItsOwnConnectionsComingBack) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto port = acceptor.local_endpoint().port();
  SetLoopbackDetector(true);
  auto direct = NewDirect();
  // One coroutine, so every connection closes before its io_context goes.
  Await([&]() -> asio::awaitable<void> {
    auto dials = [&](Metadata m) -> asio::awaitable<Result<ConnPtr>> { co_return co_await direct->DialContext(m); };
    Metadata md;
    md.DstIP = *IpAddr::Parse("127.0.0.1");
    md.DstPort = port;
    auto conn = co_await dials(md);
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) co_return;
    EXPECT_EQ((*conn)->RemoteDestination(), "127.0.0.1:" + std::to_string(port));

    // The same connection arriving at an inbound: its source is our socket.
    Metadata looped = md;
    looped.SrcIP = (*conn)->LocalAddr().ip;
    looped.SrcPort = (*conn)->LocalAddr().port;
    auto refused = co_await dials(looped);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(ErrRejectLoopback));
    EXPECT_EQ(refused.error().Message(), "reject loopback connection to: 127.0.0.1:" + std::to_string(port));
    // Where the inbound knows its own address: arriving where our connection
    // went is a loop; the same source arriving elsewhere is another client
    // that the kernel gave the same local port for another destination.
    looped.InIP = md.DstIP;
    looped.InPort = port;
    EXPECT_FALSE((co_await dials(looped)).ok());
    Metadata elsewhere = looped;
    elsewhere.InPort = static_cast<std::uint16_t>(port + 1);
    EXPECT_TRUE((co_await dials(elsewhere)).ok());

    SetLoopbackDetector(false);
    EXPECT_TRUE((co_await dials(looped)).ok());
    SetLoopbackDetector(true);
    conn = Error::New("closed");  // forgotten once closed
    EXPECT_TRUE((co_await dials(looped)).ok());
  }());
}

// Proxies by name, as the tunnel will serve them.
struct Registry : ProxyLookup {
  std::map<std::string, ProxyPtr, std::less<>> proxies;
  ProxyPtr FindProxy(std::string_view name) const override {
    auto it = proxies.find(name);
    return it == proxies.end() ? nullptr : it->second;
  }
};

TEST(DialerProxy, ChainsThroughTheNamedProxyAndStopsLoops) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto port = acceptor.local_endpoint().port();
  auto registry = std::make_shared<Registry>();
  auto make = [&](const std::string& name, const std::string& via) {
    DirectOption o;
    o.Name = name;
    o.Basic.DialerProxy = via;
    o.Basic.Tunnel = registry;
    return adapter::NewProxy(NewDirectWithOption(o));
  };
  registry->proxies["hop"] = adapter::NewProxy(NewDirect());
  registry->proxies["chained"] = make("chained", "hop");
  registry->proxies["a"] = make("a", "b");
  registry->proxies["b"] = make("b", "a");
  registry->proxies["lost"] = make("lost", "nowhere");

  Metadata md;
  md.DstIP = *IpAddr::Parse("127.0.0.1");
  md.DstPort = port;
  // A direct adapter dials its destination through its dialer, here "hop".
  EXPECT_TRUE(Await(registry->proxies["chained"]->DialContext(md)).ok());
  auto loop = Await(registry->proxies["a"]->DialContext(md));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "dialer-proxy loop: b -> a -> b");
  EXPECT_EQ(Await(registry->proxies["lost"]->DialContext(md)).error().Message(), "proxyName[nowhere] not found");
}

}  // namespace
}  // namespace vornik::outbound
