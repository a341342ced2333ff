// The DNS server of a fake-ip profile, driven through core as the UI does:
// kdig over UDP and TCP, a connection to a fake address routed by its host
// name through the mixed port, the mappings kept across a restart, and
// hostile queries that must neither crash nor stall the server. Everything
// runs in a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

Process Dnsmasq(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                                "--port=" + std::to_string(port), "--pid-file=", "--user=root"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Process::Spawn(argv);
}

// With +short only record data is printed, so an answer without records yields "". +retry=0 keeps
// a lost query from being hidden by a second attempt. The trailing newline is trimmed so that
// results compare directly with an address.
std::string Kdig(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"kdig", "@127.0.0.1", "-p", std::to_string(port), "+short", "+time=3", "+retry=0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Spawn(argv);
  p.Wait(std::chrono::seconds(15));
  std::string out = p.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Despite its name it takes any IPv4 address, such as the stranger's 10.9.9.9. Port 0 leaves the
// choice of port to the kernel, which Udp uses for its source.
sockaddr_in Loopback(int port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// One datagram out, the answer back ("" when none came within the time).
Bytes Udp(int port, const Bytes& query, const char* from = "127.0.0.1", int wait_ms = 3000) {
  // A stranger talks to the address it shares the interface with.
  const char* to = std::string_view(from) == "127.0.0.1" ? "127.0.0.1" : from;
  // Binding before sending fixes the source address the server sees, and that is what tells a
  // local client from a stranger.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto src = Loopback(0, from);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  auto dst = Loopback(port, to);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  pollfd p{fd, POLLIN, 0};
  Bytes out;
  if (::poll(&p, 1, wait_ms) == 1) {
    // Larger than any UDP payload, so recv never cuts an answer and size checks see its real
    // length.
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends bytes on a TCP connection; returns what came back until the server
// closed it (closed = true) or wait_ms passed.
std::pair<Bytes, bool> Tcp(int port, const Bytes& data, int wait_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto dst = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    // A failed connect looks like a connection closed without data.
    return {"", true};
  }
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  Bytes out;
  bool closed = false;
  // The deadline is set once and each poll gets only the time left, so a server that sends a few
  // bytes at a time cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. Leaving the loop through a timeout keeps `closed` false.
    if (n <= 0) closed = true;
    else out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {out, closed};
}

// Encodes a name in DNS wire form, each label behind its length byte and a zero byte at the end:
// "site.test" becomes 4 "site" 4 "test" 0, 11 bytes in all. Labels must be 1 to 63 bytes long,
// since the length is written unchecked and its two top bits would mark a compression pointer. An
// empty string gives the root name, a single zero byte.
Bytes Name(std::string_view dotted) {
  Bytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    auto dot = dotted.find('.', start);
    // The last label has no dot after it, so the end of the string stands in. For "site.test" the
    // dots are found at 4 and 9, and start moves from 0 to 5 to 10, which ends the loop.
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// A query header: id 0x1234, RD, the given counts.
Bytes Header(int qd, int an = 0, int ns = 0, int ar = 0) {
  // Only the low byte of each count is written, so counts must stay below 256. The result is 12
  // bytes, an offset that the pointer cases below rely on.
  return Bytes{'\x12', '\x34', '\x01', '\x00', 0, static_cast<char>(qd), 0, static_cast<char>(an),
               0, static_cast<char>(ns), 0, static_cast<char>(ar)};
}
// The type also goes into one byte and must be below 256; the class is 1, IN. For "site.test" this
// is 11 + 4 = 15 bytes, or 27 with the header.
Bytes Question(std::string_view name, int type) {
  return Name(name) + Bytes{0, static_cast<char>(type), 0, 1};
}
// The response code is the low four bits of the fourth byte. A missing or too short answer gives
// -1, which matches no expected code.
int Rcode(const Bytes& m) { return m.size() >= 4 ? m[3] & 0x0F : -1; }
// 0x02 in the third byte is the TC flag.
bool Truncated(const Bytes& m) { return m.size() >= 3 && (m[2] & 0x02); }
// Compares with the fixed id that Header writes.
bool SameId(const Bytes& m) { return m.size() >= 2 && m[0] == '\x12' && m[1] == '\x34'; }

// Filled by position: mixed port, DNS listener port, dnsmasq port, then the optional extra keys.
struct Profile {
  int mixed, dns, upstream;
  std::string extra;  // more top-level keys, each followed by ","
  std::string Json() const {
    const std::string up = "127.0.0.1:" + std::to_string(upstream);
    // Rules are tried in order. Only site.test goes DIRECT, port 53 goes to the dns outbound and
    // everything else is rejected, so a successful fetch through a fake address proves that the
    // core recovered the name behind it. "+.real.test" exempts that domain and its subdomains from
    // fake answers.
    return "{" + extra + R"("mixed-port":)" + std::to_string(mixed) + R"(,"mode":"rule","log-level":"debug",)"
           R"("hosts":{"hosts.test":"10.0.0.1"},"profile":{"store-fake-ip":true},)"
           R"("proxies":[{"name":"hijack","type":"dns"}],)"
           R"("rules":["DOMAIN,site.test,DIRECT","DST-PORT,53,hijack","MATCH,REJECT"],)"
           R"("dns":{"enable":true,"ipv6":false,"listen":"0.0.0.0:)" + std::to_string(dns) +
           R"(","enhanced-mode":"fake-ip","fake-ip-range":"198.18.0.1/16","fake-ip-filter":["+.real.test"],)"
           R"("default-nameserver":[")" + up + R"("],"nameserver":[")" + up + R"("]}})";
  }
};

// Returns void because the ASSERT macros need it; a failed one leaves this function only, and the
// calling test carries on. The order is fixed: init names the home directory, setupConfig answers
// "" on success or else an error text, and the listeners start after that. The final wait keeps
// the first query from coming before the DNS port is open.
void LoadProfile(UiPeer& ui, const fs::path& home, const Profile& profile) {
  ui.Start();
  ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})")).at("data"),
            true);
  auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + profile.Json() + "}"));
  ASSERT_EQ(reply.at("data"), "") << json::Write(reply);
  ASSERT_EQ(ui.Call("startListener").at("data"), true);
  ASSERT_TRUE(WaitListening(profile.dns, std::chrono::seconds(10)));
}

class FakeIpProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dnsmasq", "kdig", "curl", "python3"})
      if (FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
    // Runs for each test, so each gets a network of its own. Processes spawned later inherit the
    // namespace, which puts the core, dnsmasq and curl on the same loopback. A new namespace
    // starts with lo down.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot create a network namespace";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // An address that is not loopback, to play a stranger on the network.
    ASSERT_EQ(std::system("ip addr add 10.9.9.9/32 dev lo"), 0);
    home_ = fs::temp_directory_path() / ("fakeip-home-" + std::to_string(::getpid()));
    // A cache.db left by an earlier process with the same pid would shift the expected addresses.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  // The core and servers are locals of the test body, so they are destroyed before the directory
  // is removed.
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(FakeIpProfile, ServesKdigRoutesByNameAndKeepsMappingsAcrossRestart) {
  const int http_port = FreePort();
  Profile profile{FreePort(), FreePort(), FreePort()};
  std::vector<std::string> records{"--address=/site.test/127.0.0.1", "--address=/other.test/127.0.0.1",
                                   "--address=/real.test/127.0.0.1"};
  // Twelve strings of 200 letters, "a" to "l", make 2400 bytes: too much for a 512-byte UDP answer
  // but no trouble over TCP. Each stays under the 255-byte limit of one TXT string.
  for (int i = 0; i < 12; ++i) records.push_back("--txt-record=big.test," + std::string(200, 'a' + i));
  auto upstream = Dnsmasq(profile.upstream, records);
  fs::path site = home_ / "site";
  fs::create_directories(site);
  std::ofstream(site / "hello.txt") << "hello";
  auto origin = Process::Spawn({"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                                "--directory", site.string()});
  ASSERT_TRUE(WaitListening(http_port, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitListening(profile.upstream, std::chrono::seconds(10)));

  const std::string port = std::to_string(http_port);
  // Optional, so that the first peer can be destroyed and a second one built on the same home
  // directory.
  std::optional<UiPeer> ui(std::in_place);
  LoadProfile(*ui, home_, profile);

  // Fake answers in order, over UDP and TCP alike; the filter and hosts give real ones.
  EXPECT_EQ(Kdig(profile.dns, {"site.test", "A"}), "198.18.0.4");
  EXPECT_EQ(Kdig(profile.dns, {"other.test", "A"}), "198.18.0.5");
  // Names are matched without regard to case: the upper-case spelling gets the address already
  // given to site.test.
  EXPECT_EQ(Kdig(profile.dns, {"+tcp", "SITE.test", "A"}), "198.18.0.4");
  // Neither this filtered name nor the hosts entry takes an address from the pool.
  EXPECT_EQ(Kdig(profile.dns, {"www.real.test", "A"}), "127.0.0.1");
  EXPECT_EQ(Kdig(profile.dns, {"hosts.test", "A"}), "10.0.0.1");
  // Only A queries get a fake address; for this name AAAA and type 65 come back without a record.
  EXPECT_EQ(Kdig(profile.dns, {"site.test", "AAAA"}), "");
  EXPECT_EQ(Kdig(profile.dns, {"site.test", "TYPE65"}), "");
  // Run without +short, because the header flags and the TTL are checked: an answer from hosts is
  // marked authoritative and lives 10 seconds.
  auto full = Process::Spawn({"kdig", "@127.0.0.1", "-p", std::to_string(profile.dns), "+time=3", "+retry=0",
                              "hosts.test", "A"});
  full.Wait(std::chrono::seconds(15));
  EXPECT_NE(full.Stdout().find(" aa "), std::string::npos) << full.Stdout();
  EXPECT_NE(full.Stdout().find("hosts.test.         \t10\tIN\tA\t10.0.0.1"), std::string::npos) << full.Stdout();

  // Loading the same profile again keeps every assignment and the position.
  auto again = ui->Call("setupConfig", json::string(R"({"config":)" + profile.Json() + "}"));
  ASSERT_EQ(again.at("data"), "") << json::Write(again);
  EXPECT_EQ(Kdig(profile.dns, {"other.test", "A"}), "198.18.0.5");

  // Truncation: without EDNS the answer fits 512 bytes; over TCP it is whole.
  Bytes big = Udp(profile.dns, Header(1) + Question("big.test", 16));
  EXPECT_TRUE(Truncated(big));
  EXPECT_LE(big.size(), 512u);
  EXPECT_EQ(Kdig(profile.dns, {"+tcp", "big.test", "TXT"}).size() > 2000, true);

  // A connection to a fake address is routed by the name behind it.
  const std::string mixed = "socks5://127.0.0.1:" + std::to_string(profile.mixed);
  // The socks5 scheme with a literal address means the core receives only 198.18.0.4. It maps that
  // back to site.test, matches the DIRECT rule and reaches the real server at 127.0.0.1.
  EXPECT_EQ(CurlVia("http://198.18.0.4:" + port + "/hello.txt", mixed), "hello");
  EXPECT_EQ(CurlVia("http://198.18.0.5:" + port + "/hello.txt", mixed), "");  // other.test: REJECT
  EXPECT_EQ(CurlVia("http://198.18.3.3:" + port + "/hello.txt", mixed), "");  // never handed out

  // Listening on every address is not an open resolver: strangers get nothing.
  EXPECT_EQ(Udp(profile.dns, Header(1) + Question("stranger.test", 1), "10.9.9.9", 1500), "");

  // Restart through the orderly exit: same names, same addresses, and the
  // pool goes on after the last one it handed out.
  ui->CloseChannel();
  // The first core must be gone before the second one opens the same home directory.
  EXPECT_EQ(ui->Core().Wait(std::chrono::seconds(15)), 0);
  EXPECT_NE(ui->Core().Stdout().find("Vornik shutting down"), std::string::npos);
  ui.reset();
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "cache.db").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ui.emplace();
  LoadProfile(*ui, home_, profile);
  EXPECT_EQ(Kdig(profile.dns, {"other.test", "A"}), "198.18.0.5");
  // The address right after other.test's .5, which shows that nothing in between used one up: not
  // the TXT queries for big.test, nor the stranger's A query, which would have taken .6 had it
  // been served.
  EXPECT_EQ(Kdig(profile.dns, {"new.test", "A"}), "198.18.0.6");
  EXPECT_EQ(CurlVia("http://198.18.0.4:" + port + "/hello.txt", mixed), "hello");

  // A query for the pool's own record names is just another name.
  EXPECT_EQ(Kdig(profile.dns, {"key-offset-fake-ip", "A"}), "198.18.0.7");
  // Getting .8 straight after .7 shows that the stored position was not disturbed by a host name
  // spelled like its key.
  EXPECT_EQ(Kdig(profile.dns, {"brand-new.test", "A"}), "198.18.0.8");
}

TEST_F(FakeIpProfile, HostileQueriesGetErrorsOrAClosedConnection) {
  Profile profile{FreePort(), FreePort(), FreePort()};
  auto upstream = Dnsmasq(profile.upstream, {"--address=/site.test/127.0.0.1"});
  ASSERT_TRUE(WaitListening(profile.upstream, std::chrono::seconds(10)));
  UiPeer ui;
  LoadProfile(ui, home_, profile);

  // The length is given explicitly because the bytes contain zeros. They are the root name, type
  // 41, a size of 1232, four zero bytes and a data length of 10 with nothing behind it.
  Bytes opt_short = Bytes("\0\0\x29\x04\xd0\0\0\0\0\0\x0a", 11);  // OPT claiming 10 bytes of data it lacks
  // Expected codes are 0 for no error, 1 for a format error and 2 for a server failure. 0xc00c
  // points to offset 12, the place right after the header where the pointer itself stands; 0xc040
  // points to offset 64, beyond the 18-byte message. The last case announces 160 entries and
  // supplies one.
  struct Case {
    std::string name;
    Bytes query;
    int rcode;
  } cases[] = {
      {"no question", Header(0), 2},
      {"two questions", Header(2) + Question("site.test", 1) + Question("x.test", 1), 0},
      {"bad OPT", Header(1, 0, 0, 1) + Question("site.test", 1) + opt_short, 1},
      {"pointer to itself", Header(1) + Bytes("\xc0\x0c\0\x01\0\x01", 6), 1},
      {"pointer forward", Header(1) + Bytes("\xc0\x40\0\x01\0\x01", 6), 1},
      {"counts past the end", Header(40, 40, 40, 40) + Question("site.test", 1), 1},
  };
  for (const auto& c : cases) {
    Bytes answer = Udp(profile.dns, c.query);
    EXPECT_EQ(Rcode(answer), c.rcode) << c.name;
    // Even an error reply has to repeat the id of the query, or a client could not match it.
    EXPECT_TRUE(SameId(answer)) << c.name;
  }
  EXPECT_EQ(Udp(profile.dns, "\x12\x34\x01", "127.0.0.1", 1000), "");  // not even a header: ignored

  // Stream: two queries, two answers; a 64 KiB frame and a half-sent one close it.
  Bytes q = Header(1) + Question("site.test", 1);
  // DNS over TCP puts a two-byte big-endian length before each message. The query is 27 bytes, so
  // the high byte can be 0.
  Bytes framed = Bytes{0, static_cast<char>(q.size())} + q;
  auto [two, closed_two] = Tcp(profile.dns, framed + framed, 2000);
  // Each answer repeats the question and adds a record, so two of them exceed 54 bytes. The server
  // keeps the connection open, so this call ends by its 2-second limit.
  EXPECT_GT(two.size(), 2 * q.size());
  EXPECT_FALSE(closed_two);
  // The frame is complete, with all 65535 announced bytes, but its content is no DNS message. It
  // must bring a close and no answer.
  auto [huge, closed_huge] = Tcp(profile.dns, Bytes("\xff\xff", 2) + Bytes(65535, 'x'), 5000);
  EXPECT_TRUE(closed_huge);
  EXPECT_EQ(huge, "");
  auto start = std::chrono::steady_clock::now();
  // Announces 40 bytes and sends 10. The 30-second limit here is longer than the 25 allowed below,
  // so a pass means the server gave up on its own.
  auto [half, closed_half] = Tcp(profile.dns, Bytes{0, 40} + Bytes(10, 'x'), 30000);
  EXPECT_TRUE(closed_half);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));

  // Still serving.
  EXPECT_EQ(Kdig(profile.dns, {"site.test", "A"}), "198.18.0.4");

  // A connection routed to the `dns` outbound is answered by the service.
  Bytes socks = Bytes("\x05\x01\x00", 3) + Bytes("\x05\x01\x00\x01\x01\x02\x03\x04\x00\x35", 10);
  Bytes other = Header(1) + Question("other.test", 1);
  auto [hijacked, closed] = Tcp(profile.mixed, socks + Bytes{0, static_cast<char>(other.size())} + other, 3000);
  // Ahead of the DNS answer come 2 bytes for the chosen method, 10 for the connect reply and 2 for
  // the frame length.
  ASSERT_GT(hijacked.size(), 12u + 2 + other.size()) << hijacked.size();
  EXPECT_EQ(hijacked.substr(0, 2), Bytes("\x05\x00", 2));
  Bytes answer = hijacked.substr(12 + 2);
  EXPECT_TRUE(SameId(answer));
  // The address is the last field of an A record, and that record ends the message. It is .5
  // because site.test took .4; x.test, the second question above, took none.
  EXPECT_EQ(answer.substr(answer.size() - 4), Bytes("\xc6\x12\x00\x05", 4));  // 198.18.0.5
}

// Returns the response body, a space and the status code, so a reply without a body reads " 204".
std::string CurlController(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "5", "-X", method, "-w", " %{http_code}",
                                "http://127.0.0.1:" + std::to_string(port) + path};
  if (!body.empty()) argv.insert(argv.end(), {"-d", body});
  auto p = Process::Spawn(argv);
  p.Wait(std::chrono::seconds(10));
  return p.Stdout();
}

TEST_F(FakeIpProfile, SelectionsAndPoolPositionSurviveSigterm) {
  const int controller = FreePort();
  // The controller port and the selector group go in through `extra`, which Json places ahead of
  // the fixed keys.
  Profile profile{FreePort(), FreePort(), FreePort(),
                  R"("external-controller":"127.0.0.1:)" + std::to_string(controller) + R"(",)"
                  R"("proxy-groups":[{"name":"G","type":"select","proxies":["DIRECT","REJECT"]}],)"};
  auto upstream = Dnsmasq(profile.upstream, {"--address=/site.test/127.0.0.1"});
  ASSERT_TRUE(WaitListening(profile.upstream, std::chrono::seconds(10)));
  std::optional<UiPeer> ui(std::in_place);
  LoadProfile(*ui, home_, profile);
  ASSERT_TRUE(WaitListening(controller, std::chrono::seconds(10)));
  EXPECT_EQ(CurlController(controller, "PUT", "/proxies/G", R"({"name":"REJECT"})"), " 204");
  EXPECT_EQ(Kdig(profile.dns, {"a.test", "A"}), "198.18.0.4");

  ::kill(ui->Core().Pid(), SIGTERM);
  // SIGTERM has to end in the same orderly exit as a closed channel: status 0 and the shutdown
  // message.
  EXPECT_EQ(ui->Core().Wait(std::chrono::seconds(15)), 0);
  EXPECT_NE(ui->Core().Stdout().find("Vornik shutting down"), std::string::npos);
  ui.reset();

  ui.emplace();
  LoadProfile(*ui, home_, profile);
  ASSERT_TRUE(WaitListening(controller, std::chrono::seconds(10)));
  EXPECT_NE(CurlController(controller, "GET", "/proxies/G").find(R"("now":"REJECT")"), std::string::npos);
  // A pool started afresh would give .4 again; .5 shows that the position after a.test was
  // restored.
  EXPECT_EQ(Kdig(profile.dns, {"b.test", "A"}), "198.18.0.5");
}

TEST_F(FakeIpProfile, DamagedCacheFileIsReplaced) {
  Profile profile{FreePort(), FreePort(), FreePort()};
  auto upstream = Dnsmasq(profile.upstream, {"--address=/site.test/127.0.0.1"});
  ASSERT_TRUE(WaitListening(profile.upstream, std::chrono::seconds(10)));
  // Has to be written before LoadProfile starts the core that will open it.
  std::ofstream(home_ / "cache.db", std::ios::binary) << std::string(8192, '\x42');
  UiPeer ui;
  LoadProfile(ui, home_, profile);
  // The first address of an empty pool: nothing was taken over from the damaged file.
  EXPECT_EQ(Kdig(profile.dns, {"site.test", "A"}), "198.18.0.4");
  ui.CloseChannel();
  ui.Core().Wait(std::chrono::seconds(15));
  EXPECT_NE(ui.Core().Stdout().find("[CacheFile] remove invalid cache file and create new one"), std::string::npos);
}

}  // namespace
}  // namespace vornik::test
