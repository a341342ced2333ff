// Datagram dials and the listening side: ListenPacket and Listen.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "component/dialer/listen.h"
#include "peers.h"

namespace vornik::dialer::test {
namespace {

// A blocking UDP socket on 127.0.0.1 that answers each datagram with "re:"
// and the datagram.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    timeval tv{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpEcho() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // Answers one datagram; returns what it got.
  std::string EchoOne() {
    char buf[512];
    sockaddr_storage from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return "<none>";
    std::string got(buf, static_cast<std::size_t>(n));
    std::string reply = "re:" + got;
    // Replies to the address recvfrom filled in, with the length it reported, so the sender needs
    // no known port.
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    return got;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Unlike the dialer fixture, this one does not reset the process-wide switches. A test that sets
// one has to restore it before any assertion that may return early.
class ListenTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(ListenTest, UdpDialCarriesDatagrams) {
  UdpEcho echo;
  auto r = Await(io_, DialContext("udp", "127.0.0.1:" + std::to_string(echo.port())));
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "unfinished");
  net::StreamPtr s = **r;
  EXPECT_EQ(s->RemoteAddr().port, echo.port());
  // An error and an unfinished write both come back as 0, which no expected length here equals.
  auto send = [&](std::string d) {
    return Await(io_, [&]() -> asio::awaitable<std::size_t> {
             auto [ec, n] = co_await s->async_write_some(asio::buffer(d), asio::as_tuple(asio::use_awaitable));
             co_return ec ? 0 : n;
           }())
        .value_or(0);
  };
  auto recv = [&] {
    return Await(io_, [&]() -> asio::awaitable<std::string> {
             char buf[64];
             auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
             co_return ec ? "error: " + ec.message() : std::string(buf, n);
           }())
        .value_or("unfinished");
  };
  // Each write is one datagram and each read returns one.
  EXPECT_EQ(send("one"), 3u);
  // Sent before the echo reads anything, so both wait in its socket buffer; a stream would be free
  // to merge them, whereas datagrams must come out as "one" and "two".
  EXPECT_EQ(send("two"), 3u);
  EXPECT_EQ(echo.EchoOne(), "one");
  EXPECT_EQ(echo.EchoOne(), "two");
  // Both replies are already queued and the 64-byte buffer could hold the two together, so getting
  // only the first shows that message borders are kept.
  EXPECT_EQ(recv(), "re:one");
  EXPECT_EQ(recv(), "re:two");
}

TEST_F(ListenTest, ListenPacketChoosesItsFamily) {
  // Nothing is sent to these remotes. They only tell ListenPacket which family the socket will
  // have to reach.
  SocketAddr v4{*IpAddr::Parse("127.0.0.1"), 53};
  SocketAddr v6{*IpAddr::Parse("::1"), 53};
  struct Case {
    const char* network;
    const char* address;
    SocketAddr remote;
    std::vector<Option> options;
    std::string local;  // bound address, or the failure text
  };
  // With no host in the address, the remote's family picks the wildcard, and an unset remote gives
  // the IPv6 one. An explicit udp4 or the single-stack option overrides an IPv6 remote. A literal
  // host decides by itself but must agree with the network.
  const Case cases[] = {
      {"udp", ":0", v4, {}, "0.0.0.0"},
      {"udp", ":0", v6, {}, "::"},
      {"udp", ":0", {}, {}, "::"},
      {"udp4", ":0", v6, {}, "0.0.0.0"},
      {"udp", ":0", v6, {WithOnlySingleStack(true)}, "0.0.0.0"},
      {"udp", "127.0.0.1:0", {}, {}, "127.0.0.1"},
      {"udp6", "[::1]:0", {}, {}, "::1"},
      {"tcp", ":0", {}, {}, "listen tcp :0: invalided network stack"},
      {"udp4", "[::1]:0", {}, {}, "listen udp4 [::1]:0: ip version error"},
      {"udp", "localhost:0", {}, {}, "listen udp localhost:0: host is not an IP address"},
      {"udp", "127.0.0.1", {}, {}, "listen udp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto r = ListenPacket(io_.get_executor(), c.network, c.address, c.remote, c.options);
    // Failure rows keep their text in the same field as a bound address, so an unexpected success
    // fails on the address comparison below.
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.local);
      continue;
    }
    EXPECT_EQ(r->local_endpoint().address().to_string(), c.local);
    EXPECT_NE(r->local_endpoint().port(), 0);
  }
}

TEST_F(ListenTest, ListenPacketSocketExchangesDatagrams) {
  UdpEcho echo;
  SocketAddr target{*IpAddr::Parse("127.0.0.1"), echo.port()};
  auto r = ListenPacket(io_.get_executor(), "udp", ":0", target);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), echo.port());
  r->send_to(asio::buffer(std::string_view("hi")), to);
  // One thread plays both sides with blocking calls, so the order is fixed: send, let the echo
  // answer, and only then receive.
  EXPECT_EQ(echo.EchoOne(), "hi");
  char buf[16];
  asio::ip::udp::endpoint from;
  std::size_t n = r->receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "re:hi");
  EXPECT_EQ(from, to);
}

TEST_F(ListenTest, ListenSetsReuseAndKeepAlive) {
  SetKeepAlive({std::chrono::seconds(20), std::chrono::seconds(5), false});
  auto r = Listen(io_.get_executor(), "tcp", "127.0.0.1:0", {WithAddrReuse(true)});
  // Restored before the first assertion. It also means the later checks see settings stored in the
  // listening socket itself and not read from the switch afterwards.
  SetKeepAlive({});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  int fd = r->native_handle();
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);

  // The kernel completes the handshake from the listen queue, so this dial can finish before
  // accept is called on the same thread.
  auto dialed = Await(io_, DialContext("tcp", "127.0.0.1:" + std::to_string(r->local_endpoint().port())));
  ASSERT_TRUE(dialed && dialed->ok());
  // A plain Asio accept sets no keep-alive options, so the values checked next can only be
  // inherited from the listener.
  auto accepted = r->accept();
  EXPECT_EQ(IntOption(accepted.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(accepted.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 20);

  // The first listener is still open on this port, so the second must report the address as taken,
  // without hiding the system code.
  auto refused = Listen(io_.get_executor(), "tcp", "127.0.0.1:" + std::to_string(r->local_endpoint().port()));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(std::errc::address_in_use)) << refused.error().Message();
}

// The profile's interface-name binds what goes out, not the local ports:
// listeners keep their address and a datagram socket towards loopback is
// not bound to the outside interface.
TEST_F(ListenTest, DefaultInterfaceLeavesListenersAndLoopbackAlone) {
  std::string outside;
  if (auto* names = if_nameindex()) {
    // The list ends with an entry whose index is 0. The first name other than lo is copied into
    // the string, so it outlives the freeing of the list.
    for (auto* n = names; n->if_index != 0 && outside.empty(); ++n)
      if (std::string_view(n->if_name) != "lo") outside = n->if_name;
    if_freenameindex(names);
  }
  if (outside.empty()) GTEST_SKIP() << "no interface besides loopback";
  SetDefaultInterface(outside);
  auto listener = Listen(io_.get_executor(), "tcp", "127.0.0.1:0");
  UdpEcho echo;
  SocketAddr target{*IpAddr::Parse("127.0.0.1"), echo.port()};
  auto udp = ListenPacket(io_.get_executor(), "udp", ":0", target);
  // Both sockets exist by now, so the default can be cleared before the assertions, and the client
  // below connects without it.
  SetDefaultInterface("");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  asio::ip::tcp::socket client(io_);
  net::error_code ec;
  // A listener bound to the outside interface would not see a connection that arrives over
  // loopback.
  client.connect({asio::ip::make_address("127.0.0.1"), listener->local_endpoint().port()}, ec);
  EXPECT_FALSE(ec) << ec.message();

  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), echo.port());
  udp->send_to(asio::buffer(std::string_view("hi")), to, 0, ec);
  EXPECT_EQ(echo.EchoOne(), "hi");
}

}  // namespace
}  // namespace vornik::dialer::test
