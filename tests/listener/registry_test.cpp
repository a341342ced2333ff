// Listener management: listen addresses and re-creation, LAN admission from
// another namespace, named listeners, port forwards and the inner entry.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/runtime.h"
#include "listener/listener.h"
#include "log/log.h"
#include "peers.h"
#include "tests/support/process.h"

namespace vornik::listener_test {
namespace {

// Exercises the process-wide listener functions through real sockets: a test picks a port, starts
// a listener on it with a ReCreate, Patch or Listen call, connects as a client, and checks both
// the bytes that come back and the metadata the tunnel received. Most tests pair a DirectTunnel
// with an Origin that echoes the request, so finding the request path in a reply proves the whole
// route. Listeners, LAN settings and the default authenticator outlive a single test, so they are
// put back at the end: port 0 or an empty set closes listeners, and LanGuard resets the LAN
// settings. Log subscriptions must be opened before the call whose messages are wanted.
std::string At(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Restores the LAN settings a test changed.
class LanGuard {
 public:
  // Runs on an early ASSERT return too. It sets fixed values instead of saved ones, and takes the
  // allowed list from a default-constructed LanSettings so that the default is not spelled out
  // again here.
  ~LanGuard() {
    SetAllowLan(false);
    SetBindAddress("*");
    SetLanAllowedIPs(LanSettings{}.lan_allowed_ips);
    SetLanDisallowedIPs({});
    SetSkipAuthPrefixes({});
  }
};

// Each text must be a valid prefix, because the parse result is dereferenced unchecked.
std::vector<IpPrefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<IpPrefix> out;
  for (auto t : texts) out.push_back(*IpPrefix::Parse(t));
  return out;
}

TEST(LanTest, ListenAddressFollowsAllowLanAndBindAddress) {
  LanGuard guard;
  EXPECT_EQ(ListenAddress(7890), "127.0.0.1:7890");
  SetAllowLan(true);
  // The bind address "*" becomes an empty host, which means every interface.
  EXPECT_EQ(ListenAddress(7890), ":7890");
  SetBindAddress("192.168.1.2");
  EXPECT_EQ(ListenAddress(7890), "192.168.1.2:7890");
  SetAllowLan(false);
  EXPECT_EQ(ListenAddress(7890), "127.0.0.1:7890");
}

TEST(LanTest, Admission) {
  LanGuard guard;
  struct Case {
    const char* client;
    std::vector<IpPrefix> allowed;
    std::vector<IpPrefix> disallowed;
    bool admitted;
  };
  // Covers both address families, so a refusal in a case that uses it comes from the disallowed
  // list or from the address itself, not from a gap in the allowed list.
  auto all = Prefixes({"0.0.0.0/0", "::/0"});
  const Case cases[] = {
      {"10.0.0.5", all, {}, true},
      {"10.0.0.5", all, Prefixes({"10.0.0.0/8"}), false},
      {"::ffff:10.0.0.5", all, Prefixes({"10.0.0.0/8"}), false},  // mapped counts as IPv4
      {"::ffff:10.0.0.5", Prefixes({"10.0.0.0/8"}), {}, true},
      {"192.168.1.9", Prefixes({"10.0.0.0/8"}), {}, false},
      {"2001:db8::1", all, Prefixes({"10.0.0.0/8"}), true},
      {"", all, {}, false},  // unreadable address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    SetLanAllowedIPs(c.allowed);
    SetLanDisallowedIPs(c.disallowed);
    auto ip = IpAddr::Parse(c.client);
    // The empty text does not parse, so a default IpAddr goes in; it must be refused even when all
    // prefixes are allowed.
    EXPECT_EQ(IsLanAllowed(SocketAddr{ip ? *ip : IpAddr(), 1234}), c.admitted);
  }
  SetSkipAuthPrefixes(Prefixes({"127.0.0.0/8"}));
  EXPECT_TRUE(IsSkipAuth({*IpAddr::Parse("::ffff:127.0.0.1"), 1}));
  EXPECT_FALSE(IsSkipAuth({}));
}

TEST(SocksAddrTest, TextAndWire) {
  struct Case {
    const char* text;
    AddrType type;
    std::size_t size;
    const char* back;
  };
  // Sizes follow the SOCKS5 wire form: one type byte, the address, two port bytes. IPv4 gives
  // 1+4+2 = 7 and IPv6 gives 1+16+2 = 19. A domain adds a length byte, so the 11 letters of
  // example.com give 1+1+11+2 = 15. A mapped IPv6 address is stored as IPv4, hence 7 and the
  // shorter text.
  const Case cases[] = {
      {"1.2.3.4:80", AddrType::IPv4, 7, "1.2.3.4:80"},
      {"[2001:db8::1]:443", AddrType::IPv6, 19, "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:53", AddrType::IPv4, 7, "1.2.3.4:53"},
      {"example.com:8080", AddrType::DomainName, 4 + 11, "example.com:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocksAddr::Parse(c.text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Type(), c.type);
    EXPECT_EQ(a->Size(), c.size);
    EXPECT_EQ(a->String(), c.back);
    auto again = SocksAddr::Read(a->Bytes());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->String(), c.back);
    // One byte short cuts into the port, and Read must report failure instead of returning a
    // partial address.
    EXPECT_FALSE(SocksAddr::Read(a->Bytes().first(a->Size() - 1)));
  }
  // A port is required, must be numeric and must fit 16 bits; 65536 is the first value past the
  // range.
  EXPECT_FALSE(SocksAddr::Parse("example.com"));
  EXPECT_FALSE(SocksAddr::Parse("example.com:http"));
  EXPECT_FALSE(SocksAddr::Parse("example.com:65536"));
  Metadata m;
  // The trailing dot of a fully qualified name is dropped on the way into the metadata, so both
  // spellings give the same Host.
  SocksAddr::Parse("example.com.:80")->ApplyTo(m);
  EXPECT_EQ(m.Host, "example.com");
}

// ---- re-creation --------------------------------------------------------------------------

// Opens a SOCKS5 CONNECT to the origin; the socket or -1.
int SocksConnect(std::uint16_t proxy, std::uint16_t target) {
  int fd = ConnectTcp("127.0.0.1", proxy);
  if (fd < 0) return -1;
  // The greeting offers one method, 0 for no authentication, and the reply 05 00 accepts it. The
  // explicit length is needed because the bytes contain a NUL, which would end a plain literal
  // early.
  SendAll(fd, std::string("\x05\x01\x00", 3));
  if (RecvExactly(fd, 2) != std::string("\x05\x00", 2)) return close(fd), -1;
  SendAll(fd, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(target >> 8) + char(target & 0xff));
  // A reply with an IPv4 bound address is 4 header bytes, 4 address bytes and 2 port bytes.
  if (RecvExactly(fd, 10).size() != 10) return close(fd), -1;
  return fd;
}

// Relies on the origin echoing the request line, and reads byte by byte only until the path shows
// up. The rest of the reply stays in the socket and is skipped by the next call, which looks for
// its own path; calls on one connection therefore use different paths.
bool Exchange(int fd, const std::string& path) {
  if (!SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  std::string got;
  char c;
  while (got.find(path) == std::string::npos && recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got.find(path) != std::string::npos;
}

TEST(RegistryTest, ReCreateKeepsAnUnchangedListener) {
  LanGuard guard;
  auto tunnel = std::make_shared<DirectTunnel>();
  Origin origin;
  std::uint16_t port = FreePort();
  ReCreateMixed(port, tunnel);
  ASSERT_EQ(GetPorts().mixed_port, port);
  // This connection stays open through the whole test and shows after each step whether
  // established relays were disturbed.
  int fd = SocksConnect(port, origin.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Exchange(fd, "/one"));

  ReCreateMixed(port, tunnel);  // same address: nothing happens
  EXPECT_TRUE(Exchange(fd, "/two"));
  EXPECT_EQ(GetPorts().mixed_port, port);

  // allow-lan changes the address: a new listener, old connections live on.
  SetAllowLan(true);
  ReCreateMixed(port, tunnel);
  EXPECT_EQ(GetPorts().mixed_port, port);
  EXPECT_TRUE(Exchange(fd, "/three"));
  int fresh = SocksConnect(port, origin.port());
  EXPECT_GE(fresh, 0);
  EXPECT_TRUE(Exchange(fresh, "/four"));
  close(fresh);

  ReCreateMixed(0, tunnel);
  EXPECT_EQ(GetPorts().mixed_port, 0);
  // Closing stops new connections only; the next check shows that the relay opened at the start
  // still works.
  EXPECT_LT(ConnectTcp("127.0.0.1", port), 0);
  EXPECT_TRUE(Exchange(fd, "/five"));
  close(fd);
}

// A port that cannot be listened on says why instead of vanishing.
TEST(RegistryTest, ListenerThatCannotStartSaysWhy) {
  auto tunnel = std::make_shared<DirectTunnel>();
  // Subscribed before the calls so that their errors are queued. The queue is read after
  // unsubscribing, when Next hands out what is left and then ends the loop.
  auto events = log::Subscribe();
  // Both numbers lie outside the 16-bit port range, one above and one below. Each call must log
  // exactly one error, in call order.
  ReCreateMixed(70000, tunnel);
  ReCreateHTTP(-1, tunnel);
  log::Unsubscribe(events);
  std::vector<std::string> said;
  while (auto e = events->Next())
    if (e->level == log::Level::Error) said.push_back(e->payload);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("Start Mixed(http+socks) server error: listen tcp"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("70000: invalid port"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("Start HTTP server error:"), std::string::npos) << said[1];
  EXPECT_EQ(GetPorts().mixed_port, 0);
}

// The whole process runs short of descriptors, so every peer it holds must
// survive that too (the origin's accept thread retries as the listener does).
TEST(RegistryTest, AcceptSurvivesRunningOutOfDescriptors) {
  auto tunnel = std::make_shared<DirectTunnel>();
  Origin origin;
  std::uint16_t port = FreePort();
  ReCreateHTTP(port, tunnel);
  std::vector<int> clients;
  // The client sockets must exist before the limit drops, since socket() would fail afterwards.
  for (int i = 0; i < 2; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

  // No descriptor left for accept: lower the limit and fill the holes.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again later.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto events = log::Subscribe(log::Level::Debug);
  std::vector<int> fillers;
  // dup returns the lowest free descriptor and fails once every number below the soft limit is
  // taken, so this also fills gaps between descriptors already open.
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listener takes a connection from the kernel once the client has
  // spoken, so the requests start while descriptors are short. They end
  // only later: a connection that slips through early must not dial yet.
  for (int c : clients) {
    // The kernel completes the handshake from the listen backlog, so connect succeeds although the
    // listener cannot accept.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The blank line that ends the headers is held back; it is sent once descriptors are available
    // again.
    SendAll(c, "GET http://" + At(origin.port()) + "/after HTTP/1.1\r\nHost: x\r\n");
  }
  // Gives the accept loop time to run into the shortage while the fillers still hold the
  // descriptors.
  std::this_thread::sleep_for(400ms);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  log::Unsubscribe(events);
  // Proves that the shortage really reached accept. Without this check the test would also pass if
  // both connections had been taken before the descriptors ran out.
  bool ran_out = false;
  while (auto e = events->Next()) ran_out |= e->payload.find("Too many open files") != std::string::npos;
  EXPECT_TRUE(ran_out) << "accept never failed for want of descriptors";

  // The loop went on: both waiting clients are served.
  for (int c : clients) {
    // With a receive timeout, a listener that stopped accepting fails the test instead of hanging
    // it.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SendAll(c, "\r\n");
    EXPECT_NE(RecvAll(c).find("GET /after HTTP/1.1"), std::string::npos);
    close(c);
  }
  ReCreateHTTP(0, tunnel);
}

// Listeners are closed from whatever thread re-creates them, while their
// accept loop may be starting the next accept on an I/O thread.
TEST(RegistryTest, ClosingAListenerWhileItAcceptsIsSafe) {
  auto tunnel = std::make_shared<DirectTunnel>();
  // The outcome depends on timing, so a single round would prove little.
  for (int i = 0; i < 100; ++i) {
    std::uint16_t port = FreePort();
    ReCreateSocks(port, tunnel);
    // Clients keep arriving, so the loop keeps starting accepts.
    std::atomic<bool> stop{false};
    std::thread clients([&] {
      while (!stop) {
        int fd = ConnectTcp("127.0.0.1", port);
        // Once the listener is closed, connecting fails and the thread ends by itself; the stop
        // flag covers a round where it is still between connections.
        if (fd < 0) break;
        SendAll(fd, std::string("\x05\x01\x00", 3));
        close(fd);
      }
    });
    // Sleeps 0 to 4 ms, for example 2 ms in round 7, so that the close lands at different moments
    // of the accept loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    ReCreateSocks(0, tunnel);
    stop = true;
    // The thread holds references to port and stop, so it must end before they go out of scope.
    clients.join();
  }
  // Sockets made afterwards work: no reactor state was handed out twice.
  Origin origin;
  std::uint16_t port = FreePort();
  ReCreateMixed(port, tunnel);
  int fd = SocksConnect(port, origin.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Exchange(fd, "/after-closing"));
  close(fd);
  ReCreateMixed(0, tunnel);
}

TEST(RegistryTest, RedirClosesAndTProxyIsUnavailable) {
  auto tunnel = std::make_shared<DirectTunnel>();
  std::uint16_t port = FreePort();
  ReCreateRedir(port, tunnel);
  EXPECT_EQ(GetPorts().redir_port, port);
  int fd = ConnectTcp("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // The redir port accepts the connection and then closes it without sending a byte.
  EXPECT_EQ(RecvAll(fd), "");
  close(fd);
  ReCreateRedir(0, tunnel);
  ReCreateTProxy(FreePort(), tunnel);
  // A port still at 0 means that no listener was started, even though a free port was asked for.
  EXPECT_EQ(GetPorts().tproxy_port, 0);
}

TEST(RegistryTest, LanClientsAreAdmittedByPrefix) {
  if (test::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  LanPeer peer;
  if (!peer.unavailable().empty()) GTEST_SKIP() << peer.unavailable();
  LanGuard guard;
  auto tunnel = std::make_shared<DirectTunnel>();
  Origin origin;
  std::uint16_t port = FreePort();
  SetAllowLan(true);
  ReCreateMixed(port, tunnel);
  std::string proxy = "http://10.200.0.1:" + std::to_string(port);
  // The loopback address here is dialled by the proxy, not by curl, so it reaches the origin in
  // this namespace although the client runs in another one.
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/lan";

  auto served = Curl({"-x", proxy, url}, peer.name());
  EXPECT_EQ(served.exit, 0) << served.err;
  auto m = tunnel->WaitFor(1);
  ASSERT_TRUE(m);
  // The tunnel must see the peer's own address, since that is what the prefixes below are matched
  // against.
  EXPECT_EQ(m->SrcIP.String(), "10.200.0.2");

  SetLanDisallowedIPs(Prefixes({"10.0.0.0/8"}));
  auto refused = Curl({"-x", proxy, url}, peer.name());
  EXPECT_NE(refused.exit, 0);
  SetLanDisallowedIPs({});
  SetLanAllowedIPs(Prefixes({"192.168.0.0/16"}));
  auto outside = Curl({"-x", proxy, url}, peer.name());
  EXPECT_NE(outside.exit, 0);
  // Still one entry: both refused clients were turned away before the tunnel heard of them.
  EXPECT_EQ(tunnel->Seen().size(), 1u);

  // Without allow-lan the port is on loopback only.
  SetAllowLan(false);
  // Admits every IPv4 client again, so the failure below can come only from the listen address.
  SetLanAllowedIPs(Prefixes({"0.0.0.0/0"}));
  ReCreateMixed(port, tunnel);
  auto unreachable = Curl({"-x", proxy, url}, peer.name());
  EXPECT_NE(unreachable.exit, 0);
  ReCreateMixed(0, tunnel);
}

// ---- named listeners ----------------------------------------------------------------------

YAML::Node Yaml(const std::string& text) { return YAML::Load(text); }

TEST(NamedTest, ParseFailures) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Parsing rejects each of these before any socket is opened, and the exact message is compared.
  const Case cases[] = {
      {"{name: a, port: 1}", "missing type"},
      {"{name: a, type: carrier-pigeon}", "unsupport proxy type: carrier-pigeon"},
      {"{name: a, type: mixed, port: 7-x}", "invalid port range: 7-x"},
      {"{name: a, type: tunnel, port: 1, target: nowhere}", "invalid target address nowhere"},
      {"{name: a, type: mixed, port: 1, certificate: c, reality-config: {dest: x}}",
       "certificate is unavailable in reality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto l = ParseListener(Yaml(c.yaml));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.error);
  }
  // Other kinds parse, and say why they cannot listen.
  auto vmess = ParseListener(Yaml("{name: v, type: vmess, port: 1, listen: 127.0.0.1}"));
  ASSERT_TRUE(vmess);
  // Listen returns an error value: parsing this type succeeds, and the refusal comes only when it
  // is started.
  EXPECT_EQ((*vmess)->Listen(nullptr).Message(), "vmess listener is not available in this build");
  EXPECT_EQ((*vmess)->RawAddress(), "127.0.0.1:1");

  // Listen hosts are IP literals or localhost.
  auto named = ParseListener(Yaml("{name: n, type: socks, listen: example.com, port: 0}"));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->Listen(nullptr).Message(), "invalid network address: example.com:0");
  auto local = ParseListener(Yaml("{name: n, type: socks, listen: localhost, port: 0}"));
  ASSERT_TRUE(local);
  ASSERT_FALSE((*local)->Listen(std::make_shared<DirectTunnel>()));
  EXPECT_EQ((*local)->Address().substr(0, 10), "127.0.0.1:");
  (*local)->Close();
}

TEST(NamedTest, MixedListenerWithUsersAndPatching) {
  if (test::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  auto tunnel = std::make_shared<DirectTunnel>();
  Origin origin;
  std::uint16_t p1 = FreePort(), p2 = FreePort();
  // The port list is quoted because an unquoted comma would end the entry inside a YAML flow
  // mapping.
  std::string yaml = "{name: in-a, type: mixed, listen: 127.0.0.1, port: '" + std::to_string(p1) + "," +
                     std::to_string(p2) + "', rule: sub, proxy: DIRECT, users: [{username: u, password: p}]}";
  auto parsed = ParseListener(Yaml(yaml));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  PatchInboundListeners({{"in-a", *parsed}}, tunnel, true);
  auto running = NamedListeners();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]->Address(), At(p1) + "," + At(p2));

  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/named";
  // Tries the second port without credentials, while the next request uses the first port with
  // them; the one user list has to guard both.
  auto denied = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + At(p2), url});
  EXPECT_EQ(denied.out, "407");
  auto ok = Curl({"--socks5", At(p1), "--proxy-user", "u:p", url});
  EXPECT_EQ(ok.exit, 0) << ok.err;
  auto m = tunnel->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InName, "in-a");
  EXPECT_EQ(m->InUser, "u");
  EXPECT_EQ(m->SpecialRules, "sub");
  EXPECT_EQ(m->SpecialProxy, "DIRECT");

  // An equal config (keys in another order) keeps the running listener.
  auto same = ParseListener(Yaml("{users: [{password: p, username: u}], port: '" + std::to_string(p1) + "," +
                                 std::to_string(p2) + "', proxy: DIRECT, rule: sub, type: mixed, listen: 127.0.0.1, "
                                 "name: in-a}"));
  ASSERT_TRUE(same);
  PatchInboundListeners({{"in-a", *same}}, tunnel, true);
  ASSERT_EQ(NamedListeners().size(), 1u);
  // Compares the listener objects, not their settings, so an equal replacement would fail too.
  EXPECT_EQ(NamedListeners()[0], running[0]);

  // A changed one replaces it; dropping removes it.
  auto changed = ParseListener(Yaml("{name: in-a, type: http, listen: 127.0.0.1, port: " + std::to_string(p1) + "}"));
  ASSERT_TRUE(changed);
  PatchInboundListeners({{"in-a", *changed}}, tunnel, true);
  ASSERT_EQ(NamedListeners().size(), 1u);
  EXPECT_NE(NamedListeners()[0], running[0]);
  // The new config names only the first port, so the second must no longer be listened on.
  EXPECT_LT(ConnectTcp("127.0.0.1", p2), 0);
  PatchInboundListeners({}, tunnel, true);
  EXPECT_TRUE(NamedListeners().empty());
  EXPECT_LT(ConnectTcp("127.0.0.1", p1), 0);
}

TEST(NamedTest, UsersAbsentEmptyOrGiven) {
  if (test::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  // Sets a process-wide user first; otherwise a listener without a users entry would have nothing
  // to fall back on and the first case could not give 407.
  DefaultAuthStore()->SetAuthenticator(NewAuthenticator({{"root", "pw"}}));
  auto tunnel = std::make_shared<DirectTunnel>();
  Origin origin;
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/users";
  struct Case {
    const char* users;  // the users entry of the listener
    const char* code;   // without credentials
  };
  const Case cases[] = {
      {"", "407"},                                         // the profile's authentication
      {", users: []", "200"},                              // nobody: no authentication
      {", users: [{username: a, password: b}]", "407"},  // its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.users);
    std::uint16_t port = FreePort();
    auto l = ParseListener(
        Yaml("{name: u, type: http, listen: 127.0.0.1, port: " + std::to_string(port) + c.users + "}"));
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_FALSE((*l)->Listen(tunnel));
    auto r = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + At(port), url});
    EXPECT_EQ(r.out, c.code) << r.err;
    (*l)->Close();
  }
  // Removes the process-wide user again, so that later listeners without their own users do not
  // ask for credentials.
  DefaultAuthStore()->SetAuthenticator(nullptr);
}

// ---- port forwards ------------------------------------------------------------------------

TEST(ForwardTest, PatchTunnelOpensAndClosesOnlyWhatChanged) {
  if (test::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  auto tunnel = std::make_shared<DirectTunnel>();
  Origin origin;
  UdpEcho echo;
  std::uint16_t tcp_port = FreePort(), udp_port = FreePort();
  // An entry holds the networks, the listen address, the target and the proxy name; the last one
  // may be empty.
  std::vector<TunnelEntry> entries{
      {{"tcp"}, At(tcp_port), At(origin.port()), "DIRECT"},
      {{"udp"}, At(udp_port), At(echo.port()), ""},
  };
  PatchTunnel(entries, tunnel);
  auto running = RunningTunnels();
  ASSERT_EQ(running.size(), 2u);

  // No proxy option: curl talks to the forwarded port as if it were the origin itself.
  auto r = Curl({"http://" + At(tcp_port) + "/fwd"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("GET /fwd HTTP/1.1"), std::string::npos);
  auto m = tunnel->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, InboundType::TUNNEL);
  EXPECT_EQ(m->SpecialProxy, "DIRECT");
  EXPECT_EQ(m->DstPort, origin.port());

  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(u, "raw", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[64];
  ssize_t n = recv(u, buf, sizeof buf, 0);
  close(u);
  // recv returns -1 on timeout; without the guard the cast would turn that into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "raw");

  PatchTunnel(entries, tunnel);
  EXPECT_EQ(RunningTunnels(), running);
  // An entry with no networks left opens nothing, so the UDP forward must go while the TCP one
  // stays.
  entries[1].network.clear();
  PatchTunnel(entries, tunnel);
  EXPECT_EQ(RunningTunnels(), std::vector<std::string>{"tcp/" + At(tcp_port) + "/" + At(origin.port()) + "/DIRECT"});
  PatchTunnel({}, tunnel);
  EXPECT_TRUE(RunningTunnels().empty());
}

// ---- inner entry --------------------------------------------------------------------------

// Answers every datagram with many replies at once.
class FloodTunnel final : public Tunnel {
 public:
  boost::asio::awaitable<void> HandleTCPConn(net::StreamPtr conn, Metadata) override {
    conn->Close();
    co_return;
  }
  boost::asio::awaitable<net::StreamPtr> DialTCPConn(Metadata, std::span<const std::uint8_t>) override {
    co_return nullptr;
  }
  // Sends all 200 replies before it returns, so they pile up in the connection's queue with no
  // reader draining it. The result of each write is ignored because the surplus is expected to be
  // dropped.
  void HandleUDPPacket(UDPPacketPtr packet, Metadata m) override {
    last = m;
    std::string reply = "r";
    for (int i = 0; i < 200; ++i) {
      (void)packet->WriteBackTo({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()},
                                {*IpAddr::Parse("127.0.0.1"), 53});
    }
  }
  Metadata last;
};

// Blocks the calling thread until the coroutine finishes and rethrows its exception, if any. Call
// it from the test thread, not from work running on the runtime, which would hold up an I/O
// thread.
template <class T>
T RunOnRuntime(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(Runtime::Get().Executor(), std::move(a), boost::asio::use_future).get();
}

TEST(InnerTest, TcpGoesThroughTheTunnelAsInner) {
  auto tunnel = std::make_shared<DirectTunnel>();
  Origin origin;
  // A null tunnel is reported as an error instead of being dereferenced.
  EXPECT_EQ(HandleTcp(nullptr, "a:1", "").error().Message(), "tunnel uninitialized");
  auto conn = HandleTcp(tunnel, At(origin.port()), "PROXY-A");
  ASSERT_TRUE(conn) << conn.error().Message();
  // The stream comes in as a parameter, so the coroutine frame keeps its own reference to it while
  // it is suspended.
  std::string got = RunOnRuntime([](net::StreamPtr s) -> boost::asio::awaitable<std::string> {
    std::string req = "GET /inner HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto [wec, w] = co_await boost::asio::async_write(*s, boost::asio::buffer(req),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    std::string out;
    char buf[1024];
    for (;;) {
      // With as_tuple the error arrives as a value instead of an exception, so bytes already
      // received can be appended before the loop looks at it.
      auto [ec, n] = co_await s->async_read_some(boost::asio::buffer(buf),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      out.append(buf, n);
      if (ec || out.find("GET /inner") != std::string::npos) break;
    }
    s->Close();
    co_return out;
  }(*conn));
  EXPECT_NE(got.find("GET /inner HTTP/1.1"), std::string::npos);
  auto m = tunnel->WaitFor(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, InboundType::INNER);
  EXPECT_EQ(m->Process, "vornik");
  EXPECT_EQ(m->SpecialProxy, "PROXY-A");
  EXPECT_EQ(m->SourceDetail(), "vornik");
}

TEST(InnerTest, UdpRepliesQueueUpTo128) {
  auto tunnel = std::make_shared<FloodTunnel>();
  EXPECT_EQ(HandleUdp(tunnel, "tcp", "1.1.1.1:53", "").error().Message(), "unsupported network tcp");
  EXPECT_EQ(HandleUdp(tunnel, "udp", "nowhere", "").error().Message(), "invalid target address nowhere");
  auto pc = HandleUdp(tunnel, "udp", "127.0.0.1:53", "P");
  ASSERT_TRUE(pc) << pc.error().Message();
  auto conn = pc->first;
  // The target given to HandleUdp is no default for writes: each datagram has to name its own.
  EXPECT_EQ(conn->WriteTo({}, "").Message(), "missing target address");
  std::string q = "query";
  ASSERT_FALSE(conn->WriteTo({reinterpret_cast<const std::uint8_t*>(q.data()), q.size()}, "127.0.0.1:53"));
  // Read right after WriteTo without waiting, which works because the tunnel handles the datagram
  // within that call.
  EXPECT_EQ(tunnel->last.Type, InboundType::INNER);
  EXPECT_EQ(tunnel->last.NetWork, NetWork::UDP);
  EXPECT_EQ(tunnel->last.SpecialProxy, "P");
  // The loop below ends only on an error. Once the queue is empty, this deadline makes ReadFrom
  // return one instead of waiting forever.
  conn->SetReadDeadline(net::Clock::now() + 300ms);
  int replies = RunOnRuntime([](InnerPacketConnPtr c) -> boost::asio::awaitable<int> {
    int n = 0;
    std::array<std::uint8_t, 16> buf;
    for (;;) {
      auto r = co_await c->ReadFrom(buf);
      if (r.err) co_return n;
      ++n;
    }
  }(conn));
  // Of the 200 replies, 128 fit the queue and the other 72 are dropped without an error to the
  // reader.
  EXPECT_EQ(replies, 128);
  conn->Close();
  // True means an error: a closed connection refuses further writes.
  EXPECT_TRUE(conn->WriteTo({reinterpret_cast<const std::uint8_t*>(q.data()), q.size()}, "127.0.0.1:53"));
}

}  // namespace
}  // namespace vornik::listener_test
