// What the dialer does to each socket, read back with getsockopt: keep-alive,
// routing mark, MPTCP, Fast Open, the socket hook and interface binding.
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/net/socket_stream.h"
#include "component/dialer/listen.h"
#include "peers.h"

#ifndef IPPROTO_MPTCP
// Older libc headers lack this name. 262 is the Linux protocol number for MPTCP, and a kernel
// without support refuses it in socket(), which is how the MPTCP test below finds out.
#define IPPROTO_MPTCP 262
#endif

namespace vornik::dialer::test {
namespace {

// Yields -1 when the stream is not a plain socket stream, so the getsockopt checks that follow
// fail instead of reading some other descriptor. The stream keeps ownership: nobody may close the
// result, and it is valid only while the stream is open.
int FdOf(const net::StreamPtr& s) {
  auto* socket = dynamic_cast<net::SocketStream*>(s.get());
  return socket ? socket->native_handle() : -1;
}

// Linux reports a length of 0 for a socket bound to no device, so "" means unbound. A failed call
// yields "<error>" instead, which keeps it from passing for an unbound socket.
std::string BoundDevice(int fd) {
  char name[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  // Bounded by len as well as by the terminator, so the result is right whether or not the kernel
  // counts the trailing zero.
  return std::string(name, strnlen(name, len));
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // These settings belong to the process, not to a dialer object, so one test's hook, mark or
  // interface would change the dials of the next. Running this before and after each test also
  // covers a test that stops early on an ASSERT. A new process-wide setting used in these tests
  // needs its reset here.
  static void Reset() {
    SetKeepAlive({});
    SetDefaultRoutingMark(0);
    SetSocketHook(nullptr);
    SetTfoSupported(true);
    SetDefaultInterface("");
    SetDefaultInterfaceFinder(nullptr);
  }

  Result<net::StreamPtr> Dial(std::string network, std::string address, std::vector<Option> options = {}) {
    // Two failures are folded into one Result: an empty optional means the coroutine did not
    // finish within Await's limit, while a dial that finished with an error passes through
    // unchanged for the test to compare.
    auto r = Await(io_, DialContext(std::move(network), std::move(address), std::move(options)));
    if (!r) return Error::New("test: dial did not finish");
    return std::move(*r);
  }

  // Writes then reads on the stream; "error: ..." on failure.
  std::string Write(net::Stream& s, std::string data) {
    // as_tuple makes a failure come back as an error code instead of an exception, so tests can
    // compare its text. "unfinished" stands for a write that outlasted Await's limit.
    return Await(io_, [&]() -> asio::awaitable<std::string> {
             auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
             co_return ec ? "error: " + ec.message() : "ok";
           }())
        .value_or("unfinished");
  }
  std::string Read(net::Stream& s) {
    // A single read of at most 64 bytes: it returns what has arrived first and does not gather a
    // longer message. A stream that ends shows up as "error: End of file".
    return Await(io_, [&]() -> asio::awaitable<std::string> {
             char buf[64];
             auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
             co_return ec ? "error: " + ec.message() : std::string(buf, n);
           }())
        .value_or("unfinished");
  }

  asio::io_context io_;
};

TEST_F(SocketTest, KeepAliveSettingsReachTheSocket) {
  TcpListener listener("127.0.0.1");
  struct Case {
    KeepAlive set;
    int on, idle, interval;
  };
  // An unset KeepAlive gives 15 seconds for both times. In the last row the flag turns keep-alive
  // off although times are set. Its -1 values are placeholders, since the times are compared only
  // when keep-alive is on.
  const Case cases[] = {
      {{}, 1, 15, 15},
      {{std::chrono::seconds(30), std::chrono::seconds(10), false}, 1, 30, 10},
      {{std::chrono::seconds(30), std::chrono::seconds(10), true}, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.idle.count());
    SetKeepAlive(c.set);
    // No Accept is needed here: the kernel completes the handshake into the listener's queue, and
    // three connections fit easily in the default backlog of 64.
    auto r = Dial("tcp", "127.0.0.1:" + std::to_string(listener.port()));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    int fd = FdOf(*r);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.on);
    if (c.on) {
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    }
  }
}

TEST_F(SocketTest, RoutingMarkOfTheOptionOrTheDefault) {
  // The right to set a mark is tried on a throwaway socket first, so an unprivileged run skips the
  // test instead of reporting a dialer failure.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  int mark = 1;
  bool allowed = setsockopt(probe, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  close(probe);
  if (!allowed) GTEST_SKIP() << "setting SO_MARK needs CAP_NET_ADMIN";

  TcpListener listener("127.0.0.1");
  std::string address = "127.0.0.1:" + std::to_string(listener.port());
  struct Case {
    int by_default;
    std::vector<Option> options;
    int want;
  };
  // The option wins over the default: with 7 as default, a dial without options carries 7 and one
  // with WithRoutingMark(42) carries 42. With neither set the mark stays 0, the kernel's own
  // default.
  const Case cases[] = {{0, {}, 0}, {0, {WithRoutingMark(42)}, 42}, {7, {}, 7}, {7, {WithRoutingMark(42)}, 42}};
  for (const auto& c : cases) {
    SetDefaultRoutingMark(c.by_default);
    auto r = Dial("tcp", address, c.options);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(IntOption(FdOf(*r), SOL_SOCKET, SO_MARK), c.want);
  }
}

TEST_F(SocketTest, MultipathTcpWhereTheKernelHasIt) {
  // Creating the socket is the probe: it fails when MPTCP is not built in or is switched off, and
  // the expectation below then changes to plain TCP.
  int probe = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  bool kernel_has_it = probe >= 0;
  if (probe >= 0) close(probe);

  TcpListener listener("127.0.0.1");
  std::string address = "127.0.0.1:" + std::to_string(listener.port());
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    auto r = Dial("tcp", address, {WithMPTCP(on)});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // SO_PROTOCOL tells which protocol the socket was created with. Asking for MPTCP on a kernel
    // without it must still give a working TCP connection, not an error.
    EXPECT_EQ(IntOption(FdOf(*r), SOL_SOCKET, SO_PROTOCOL), on && kernel_has_it ? IPPROTO_MPTCP : IPPROTO_TCP);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(Write(**r, "mp"), "ok");
    EXPECT_EQ(RecvSome(peer), "mp");
  }
}

TEST_F(SocketTest, SocketHookReplacesInterfaceBinding) {
  TcpListener listener("127.0.0.1");
  std::string address = "127.0.0.1:" + std::to_string(listener.port());
  std::vector<std::string> seen;
  // The hook sees the network name, the address and the raw descriptor. An empty Error lets the
  // dial go on, so a missing descriptor would surface as a failed dial. The lambda refers to the
  // local vector, so it must not be called after this test ends; the second hook below replaces
  // it.
  SetSocketHook(std::make_shared<const SocketHook>([&](std::string_view network, std::string_view addr, int fd) {
    seen.push_back(std::string(network) + " " + std::string(addr));
    return fd >= 0 ? Error() : Error::New("no descriptor");
  }));
  // An unknown interface would fail the dial; the hook takes its place.
  auto r = Dial("tcp4", address, {WithInterface("nosuch0")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Comparing the whole vector also proves that the hook ran exactly once, with the network as the
  // caller spelled it, "tcp4".
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4 " + address});

  SetSocketHook(std::make_shared<const SocketHook>(
      [](std::string_view, std::string_view, int) { return Error::New("hook says no"); }));
  // The hook's error ends the dial and comes back behind the usual "dial network address: "
  // prefix.
  r = Dial("tcp", address);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp " + address + ": hook says no");
}

TEST_F(SocketTest, FastOpenCarriesTheFirstWrite) {
  TcpListener listener("127.0.0.1");
  SocketAddr target{*IpAddr::Parse("127.0.0.1"), listener.port()};
  auto r = Dial("tcp", target.String(), {WithTFO(true)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The remote address must be known straight after the dial, even if the handshake is still
  // waiting for the first write.
  EXPECT_EQ((*r)->RemoteAddr(), target);
  EXPECT_EQ(Write(**r, "hello"), "ok");
  // Accepting comes after the write because, with Fast Open, the write may be what makes the
  // connection.
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(RecvSome(peer), "hello");
  ASSERT_TRUE(SendAll(peer, "world"));
  EXPECT_EQ(Read(**r), "world");
}

TEST_F(SocketTest, FastOpenWriteToARefusingPortFails) {
  // The holder takes a port number on another loopback address, which gives the test a number that
  // is refused on 127.0.0.1.
  TcpListener holder("127.0.0.2");  // nothing listens on 127.0.0.1 at this port
  auto r = Dial("tcp", "127.0.0.1:" + std::to_string(holder.port()), {WithTFO(true)});
  // The dial succeeds although nobody listens, because connecting is left to the first write. The
  // refusal that an ordinary dial would report therefore appears in Write.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Write(**r, "hello"), "error: Connection refused");
}

// The kernel defers the handshake only once it holds the server's Fast Open
// cookie, which takes a server with Fast Open on: a private namespace with
// both sides of Fast Open enabled, and one dial to fetch the cookie.
TEST_F(SocketTest, FastOpenDefersTheHandshakeToTheFirstWrite) {
  // Declared before the listener and the streams, so it is destroyed after them and the thread
  // leaves the namespace only once they are closed.
  NetnsScope ns;
  if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
  // The value is a bit mask: 1 enables Fast Open for clients and 2 for servers, so 3 enables both.
  ASSERT_TRUE(ns.Sh("echo 3 > /proc/sys/net/ipv4/tcp_fastopen"));
  TcpListener listener("127.0.0.1");
  ASSERT_TRUE(listener.EnableFastOpen());
  std::string address = "127.0.0.1:" + std::to_string(listener.port());
  auto prime = Dial("tcp", address, {WithTFO(true)});
  ASSERT_TRUE(prime.ok()) << prime.error().Message();
  EXPECT_EQ(Write(**prime, "cookie"), "ok");
  // Taking the priming connection off the queue matters: left there, it would make the Pending
  // check below report a connection that the second dial never made.
  ASSERT_GE(listener.Accept(), 0);

  auto r = Dial("tcp", address, {WithTFO(true)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(listener.Pending(200ms)) << "connected before anything was written";
  EXPECT_EQ(Write(**r, "hello"), "ok");
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(RecvSome(peer), "hello");

  // Never written to: a read gives up after five seconds, and no
  // connection ever reached the server.
  r = Dial("tcp", address, {WithTFO(true)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto start = net::Clock::now();
  // The read has no connection to read from and ends as an end of file once its wait is over. The
  // bounds around five seconds leave room for timer slack below and a slow machine above.
  EXPECT_EQ(Read(**r), "error: End of file");
  auto elapsed = net::Clock::now() - start;
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 8s);
  EXPECT_FALSE(listener.Pending());
  (*r)->Close();
  EXPECT_EQ(Write(**r, "late"), "error: Operation canceled");

  // Without system support the handshake happens at once.
  SetTfoSupported(false);
  r = Dial("tcp", address, {WithTFO(true)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The option is the same as before and nothing has been written, so a waiting connection can
  // only come from the dial itself.
  EXPECT_TRUE(listener.Pending(1s));
}

// Inside a private namespace: a veth pair whose ends carry a documentation
// (globally routed) prefix, a private one and an IPv6 one.
TEST_F(SocketTest, InterfaceBinding) {
  NetnsScope ns;
  if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
  ASSERT_TRUE(ns.Sh("ip link add v0 type veth peer name v1")) << "veth pairs are not available";
  // nodad skips duplicate address detection. Without it the IPv6 address would stay tentative for
  // a moment and the listener on it could fail to bind.
  ASSERT_TRUE(ns.Sh("ip addr add 198.51.100.1/24 dev v0 && ip addr add 10.9.0.1/24 dev v0 && "
                    "ip -6 addr add 2001:db8::1/64 dev v0 nodad && ip addr add 198.51.100.2/24 dev v1 && "
                    "ip link set v0 up && ip link set v1 up"));
  TcpListener global("198.51.100.1"), priv("10.9.0.1"), global6("2001:db8::1");
  ASSERT_TRUE(global.ok() && priv.ok() && global6.ok());
  // IPv6 hosts must be passed with their brackets, since the port is simply appended after a
  // colon.
  auto at = [](TcpListener& l, const std::string& host) { return host + ":" + std::to_string(l.port()); };

  struct Case {
    const char* name;
    std::vector<Option> options;
    TcpListener* listener;
    std::string host;
    std::string device;  // SO_BINDTODEVICE afterwards
    std::string local;   // local address, "" when any
  };
  std::vector<Case> cases;
  cases.push_back({"device for a global destination", {WithInterface("v0")}, &global, "198.51.100.1", "v0", ""});
  cases.push_back({"no binding for a private destination", {WithInterface("v0")}, &priv, "10.9.0.1", "", ""});
  cases.push_back({"device for IPv6", {WithInterface("v0")}, &global6, "[2001:db8::1]", "v0", ""});
  cases.push_back({"fallback binds the interface address",
                   {WithInterface("v1"), WithFallbackBind(true)},
                   &global,
                   "198.51.100.1",
                   "",
                   "198.51.100.2"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Dial("tcp", at(*c.listener, c.host), c.options);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(BoundDevice(FdOf(*r)), c.device);
    if (!c.local.empty()) EXPECT_EQ((*r)->LocalAddr().ip.String(), c.local);
    // Reaching the listener matters as much as the option: a binding that was set but broke the
    // route would show here.
    EXPECT_GE(c.listener->Accept(), 0);
  }

  // No IPv6 address was added to v1, so the fallback has nothing to bind for this destination. It
  // must fail rather than dial unbound.
  auto r = Dial("tcp", at(global6, "[2001:db8::1]"), {WithInterface("v1"), WithFallbackBind(true)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp " + at(global6, "[2001:db8::1]") + ": addr not found");

  // The process-wide default and the finder apply the same way.
  SetDefaultInterface("v0");
  r = Dial("tcp", at(global, "198.51.100.1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(BoundDevice(FdOf(*r)), "v0");
  // The default is cleared first, so that the "v0" seen next can only have come from the finder.
  SetDefaultInterface("");
  SetDefaultInterfaceFinder(std::make_shared<const InterfaceFinder>([](const IpAddr&) { return std::string("v0"); }));
  r = Dial("tcp", at(global, "198.51.100.1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(BoundDevice(FdOf(*r)), "v0");

  // Listeners bind whatever their peer.
  auto udp = ListenPacket(io_.get_executor(), "udp", ":0", SocketAddr{}, {WithInterface("v0")});
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  EXPECT_EQ(BoundDevice(udp->native_handle()), "v0");
  // The remote address is only a hint for the fallback bind and nothing is sent to it. It is IPv4,
  // so ":0" turns into v1's IPv4 address instead of the wildcard.
  SocketAddr remote{*IpAddr::Parse("198.51.100.1"), 53};
  udp = ListenPacket(io_.get_executor(), "udp", ":0", remote, {WithInterface("v1"), WithFallbackBind(true)});
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  EXPECT_EQ(udp->local_endpoint().address().to_string(), "198.51.100.2");
}

}  // namespace
}  // namespace vornik::dialer::test
