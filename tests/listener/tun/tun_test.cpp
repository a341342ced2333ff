// The TUN inbound end to end: core runs in a network namespace of the
// test's own whose only way out is a veth pair to a second namespace with
// the servers (web, UDP echo, TLS, DNS). With auto-route every program in
// the first namespace goes through the device and core: curl, ping, a UDP
// client and plain DNS queries, which are hijacked. The host's own routes
// are never touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/component/sniffer/quic_packets.h"
#include "tests/support/process.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWeb = "203.0.113.10", kDns = "203.0.113.53", kWeb6 = "2001:db8:77::10";

std::string Output(const std::vector<std::string>& argv, int seconds = 15) {
  auto p = Process::Spawn(argv);
  p.Wait(std::chrono::seconds(seconds));
  return p.Stdout();
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Sh2(const std::string& cmd) { return Output({"sh", "-c", cmd}); }

// Rules at the TUN's priorities, as the kernel lists them.
std::string OurRules() { return Sh2("ip rule show | grep -E '^900[0-3]:' || true"); }
bool DeviceExists() { return Sh("ip link show Quorvex >/dev/null 2>&1") == 0; }

// Sends one datagram to each port from a single socket and prints the
// replies with the port that answered: flows from one source port to two
// destinations must stay apart.
const char* kUdpClient = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
out = []
for port, word in ((9000, 'alpha'), (9001, 'beta')):
    s.sendto(word.encode(), (sys.argv[1], port))
for _ in range(2):
    data, addr = s.recvfrom(2048)
    out.append('%d=%s' % (addr[1], data.decode()))
print(' '.join(sorted(out)))
)";

const char* kUdpEcho = R"(
import socket, sys, threading
def serve(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], port))
    while True:
        d, a = s.recvfrom(2048)
        s.sendto(d, a)
def digest():
    import hashlib
    l = socket.socket()
    l.bind((sys.argv[1], 9100))
    l.listen(8)
    while True:
        c, _ = l.accept()
        h = hashlib.sha256()
        while True:
            d = c.recv(65536)
            if not d:
                break
            h.update(d)
        c.sendall(h.hexdigest().encode())
        c.close()
for p in (9000, 9001, 443):
    threading.Thread(target=serve, args=(p,), daemon=True).start()
threading.Thread(target=digest, daemon=True).start()
threading.Event().wait()
)";

// Sends a file over TCP and prints the digest the server computed of it.
const char* kUpload = R"(
import socket, sys
s = socket.create_connection((sys.argv[1], 9100), timeout=20)
s.sendall(open(sys.argv[2], 'rb').read())
s.shutdown(socket.SHUT_WR)
print(s.recv(128).decode(), ' -', sep=' ')
)";

// One A query over UDP (or TCP with a third argument); prints the first A
// record.
const char* kDnsQuery = R"(
import socket, struct, sys
q = struct.pack('>HHHHHH', 0x1234, 0x0100, 1, 0, 0, 0)
for label in sys.argv[2].split('.'):
    q += bytes([len(label)]) + label.encode()
q += b'\x00' + struct.pack('>HH', 1, 1)
if len(sys.argv) > 3:
    s = socket.create_connection((sys.argv[1], 53), timeout=6)
    s.sendall(struct.pack('>H', len(q)) + q)
    n = struct.unpack('>H', s.recv(2))[0]
    r = b''
    while len(r) < n:
        r += s.recv(n - len(r))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(6)
    s.sendto(q, (sys.argv[1], 53))
    r, _ = s.recvfrom(4096)
ident, flags, qd, an = struct.unpack('>HHHH', r[:8])
i = 12
while r[i]:
    i += r[i] + 1
i += 5
ip = ''
for _ in range(an):
    i += 2 if r[i] & 0xc0 == 0xc0 else r.index(b'\x00', i) + 1 - i
    rtype, _, _, rdlen = struct.unpack('>HHIH', r[i:i + 10])
    i += 10
    if rtype == 1 and not ip:
        ip = '.'.join(str(b) for b in r[i:i + 4])
    i += rdlen
print('id=%04x' % ident, ip)
)";

// Sends each datagram from one socket to ip:port and collects as many
// echoes; returns them with the time the first one took.
std::pair<int, std::chrono::milliseconds> Echoes(const std::string& ip, std::uint16_t port,
                                                 const std::vector<std::vector<std::uint8_t>>& datagrams) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds first{-1};
  int got = 0;
  for (const auto& d : datagrams) ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    char buf[2048];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    if (got++ == 0)
      first = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  ::close(fd);
  return {got, first};
}

class TunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (FindProgram("ip").empty() || FindProgram("dnsmasq").empty() || FindProgram("ping").empty() ||
        FindProgram("openssl").empty()) {
      skip_ = "ip, dnsmasq, ping or openssl is not installed";
      return;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      skip_ = "no /dev/net/tun";
      return;
    }
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot create a network namespace";
    peer_ = "qvx-tun-" + std::to_string(::getpid());
    const std::string n = "ip netns exec " + peer_ + " ";
    ASSERT_EQ(Sh("ip link set lo up && ip netns add " + peer_ + " && ip link add qa type veth peer name qb netns " +
                 peer_ + " && ip addr add 10.77.0.1/24 dev qa && ip link set qa up && ip route add default via "
                 "10.77.0.2 && ip addr add fd00:77::1/64 dev qa nodad && ip -6 route add default via fd00:77::2"),
              0);
    ASSERT_EQ(Sh(n + "sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev qb && ip link set qb up && "
                     "ip addr add " + kWeb + "/32 dev lo && ip addr add " + kDns + "/32 dev lo && "
                     "ip addr add fd00:77::2/64 dev qb nodad && ip addr add " + kWeb6 + "/128 dev lo'"),
              0);
    dir_ = fs::temp_directory_path() / ("tun-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "hello.txt") << "hello";
    ASSERT_EQ(Sh("head -c 3000000 /dev/urandom > " + (dir_ / "www" / "big.bin").string()), 0);
    ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=web.test -days 1 -keyout " +
                 (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1"),
              0);
    auto in_peer = [](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", peer_});
      return new Process(Process::Spawn(argv));
    };
    servers_.emplace_back(in_peer({"python3", "-m", "http.server", "8080", "--bind", kWeb, "--directory",
                                   (dir_ / "www").string()}));
    servers_.emplace_back(in_peer({"python3", "-c", kUdpEcho, kWeb}));
    servers_.emplace_back(in_peer({"python3", "-m", "http.server", "8081", "--bind", kWeb6, "--directory",
                                   (dir_ / "www").string()}));
    servers_.emplace_back(in_peer({"openssl", "s_server", "-accept", kWeb + ":8443", "-www", "-cert",
                                   (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string()}));
    servers_.emplace_back(in_peer({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                   "--conf-file=/dev/null", "--listen-address=" + kDns, "--bind-interfaces",
                                   "--pid-file=", "--user=root", "--address=/web.test/" + kWeb,
                                   "--address=/quic.example.test/" + kWeb}));
    // The servers answer over the veth before core starts.
    for (int i = 0; i < 50 && Sh2("curl -s --max-time 1 http://" + kWeb + ":8080/hello.txt") != "hello"; ++i)
      std::this_thread::sleep_for(200ms);
  }

  static void TearDownTestSuite() {
    for (auto* p : servers_) delete p;
    servers_.clear();
    if (!peer_.empty()) Sh("ip netns del " + peer_ + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Core with the profile loaded; listening when listen is set.
  std::unique_ptr<UiPeer> StartCore(bool listen, bool gso = false, bool ipv6 = false, bool fake_ip = false) {
    auto ui = std::make_unique<UiPeer>();
    // The namespace has no global IPv6 address; the device gets its IPv6
    // prefix only when the host check is skipped.
    ui->Start(ipv6 ? std::vector<std::string>{"SKIP_SYSTEM_IPV6_CHECK=true"} : std::vector<std::string>{});
    fs::path home = dir_ / "home";
    fs::create_directories(home);
    EXPECT_EQ(ui->Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})")).at("data"),
              true);
    std::string config = std::string(R"({"mode":"rule","log-level":"debug","ipv6":)") + (ipv6 ? "true" : "false") +
                         std::string(R"(,)"
                                     R"("tun":{"enable":true,"stack":"gvisor","auto-route":true,)"
                                     R"("auto-detect-interface":true,"gso":)") +
                         (gso ? "true" : "false") + R"(},)"
                         R"("dns":{"enable":true,"ipv6":false,"default-nameserver":[")" + kDns +
                         R"("],"nameserver":[")" + kDns + R"("])" +
                         (fake_ip ? R"(,"enhanced-mode":"fake-ip","fake-ip-range":"198.18.0.1/16"},)" : "},") +
                         R"("sniffer":{"enable":true,"sniff":{"TLS":{"ports":[8443]},"HTTP":{"ports":[8080]},)"
                         R"("QUIC":{"ports":[443]}}},)"
                         R"("rules":["DOMAIN,web.test,DIRECT","DOMAIN,quic.example.test,DIRECT",)" +
                         (fake_ip ? R"("MATCH,REJECT"]})" : R"("MATCH,DIRECT"]})");
    auto reply = ui->Call("setupConfig", json::string(R"({"config":)" + config + "}"));
    EXPECT_EQ(reply.at("data"), "") << json::Write(reply);
    if (listen) EXPECT_EQ(ui->Call("startListener").at("data"), true);
    return ui;
  }

  static inline std::string skip_, peer_;
  static inline fs::path dir_;
  static inline std::vector<Process*> servers_;
};

TEST_F(TunTest, CurlPingUdpAndDnsGoThroughTheDevice) {
  // With segmentation offload: TCP crosses the device in 64 KiB segments
  // whose checksums the kernel finishes.
  auto ui = StartCore(true, true);
  ASSERT_TRUE(DeviceExists()) << ui->Core().Stdout();
  EXPECT_NE(ui->Core().Stdout().find("[TUN] Tun adapter listening at: Quorvex([198.18.0.1/30],[]), mtu: 9000, "
                                     "auto route: true, auto redir: false, ip stack: gVisor, dns mode: "),
            std::string::npos)
      << ui->Core().Stdout();

  EXPECT_EQ(Sh2("curl -s --max-time 8 http://" + kWeb + ":8080/hello.txt"), "hello");
  const std::string big = (dir_ / "www" / "big.bin").string();
  EXPECT_EQ(Sh2("curl -s --max-time 20 http://" + kWeb + ":8080/big.bin | sha256sum"), Sh2("sha256sum < " + big));
  EXPECT_EQ(Output({"python3", "-c", kUpload, kWeb, big}, 30), Sh2("sha256sum < " + big));
  EXPECT_EQ(Output({"python3", "-c", kUdpClient, kWeb}), "9000=alpha 9001=beta\n");
  // Any server on port 53 is answered by core, from its own resolver.
  EXPECT_EQ(Output({"python3", "-c", kDnsQuery, "192.0.2.53", "web.test"}), "id=1234 " + kWeb + "\n");
  EXPECT_EQ(Output({"python3", "-c", kDnsQuery, "198.18.0.2", "web.test", "tcp"}), "id=1234 " + kWeb + "\n");
  EXPECT_EQ(Sh("ping -c 1 -W 5 " + kWeb + " >/dev/null"), 0);
  EXPECT_EQ(Sh("ping -c 1 -W 5 198.18.0.2 >/dev/null"), 0);
  // Sniffed names route by DOMAIN rules: TLS by its server name, HTTP by Host.
  EXPECT_NE(Sh2("curl -sk --max-time 8 --connect-to web.test:8443:" + kWeb + ":8443 https://web.test:8443/"), "");
  EXPECT_EQ(Sh2("curl -s --max-time 8 -H 'Host: web.test' http://" + kWeb + ":8080/hello.txt"), "hello");

  // QUIC: the Initial's ClientHello spans two datagrams; the flow is dialled
  // by the name inside. Anything else to port 443 goes at once.
  {
    namespace q = test::quic;
    auto dcid = q::Hex("0102030405060708");
    auto keys = q::Derive(q::kSaltV1, dcid, "quic");
    auto hello = q::Hello("quic.example.test");
    std::size_t half = hello.size() / 2;
    auto first = q::Initial(1, 0, dcid, keys, 0, 0, {hello.begin(), hello.begin() + half});
    auto second = q::Initial(1, 0, dcid, keys, 1, half, {hello.begin() + half, hello.end()});
    EXPECT_EQ(Echoes(kWeb, 443, {first, second}).first, 2);
    auto [n, took] = Echoes(kWeb, 443, {{'p', 'l', 'a', 'i', 'n'}});
    EXPECT_EQ(n, 1);
    EXPECT_LT(took, 1500ms);  // not held for the 3 s a QUIC sniff may wait
  }

  std::this_thread::sleep_for(300ms);
  std::string log = ui->Core().Stdout();
  for (const std::string& want : std::vector<std::string>{
           "[TCP] 198.18.0.1:",
           "--> " + kWeb + ":8080 match Match",
           "[UDP] 198.18.0.1:",
           "--> " + kWeb + ":9001",
           "[DNS] hijack udp:192.0.2.53:53 from 198.18.0.1:",
           "[DNS] hijack tcp:198.18.0.2:53",
           "[ICMP] icmp 198.18.0.1 --> " + kWeb + " using DIRECT",
           "[ICMP] icmp 198.18.0.1 --> 198.18.0.2 using fake ping echo",
           std::string("--> web.test:8443 match Domain(web.test)"),
           std::string("--> web.test:8080 match Domain(web.test)"),
           std::string("--> quic.example.test:443 match Domain(quic.example.test)"),
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  ui->CloseChannel();
  EXPECT_TRUE(ui->Core().Wait(10s).has_value());
}

// Fake-IP: the hijacked DNS answers an address from the pool, and a
// connection to it is routed by the name it stands for, past a rule set
// that refuses everything else.
TEST_F(TunTest, FakeAddressesAreRoutedByTheirNames) {
  auto ui = StartCore(true, false, false, true);
  ASSERT_TRUE(DeviceExists()) << ui->Core().Stdout();
  std::string answer = Output({"python3", "-c", kDnsQuery, "192.0.2.53", "web.test"});
  ASSERT_TRUE(answer.starts_with("id=1234 198.18.")) << answer << ui->Core().Stdout();
  std::string fake = answer.substr(8, answer.size() - 9);
  EXPECT_NE(fake, "198.18.0.1");  // the device's own address is never handed out
  EXPECT_EQ(Output({"python3", "-c", kDnsQuery, "198.18.0.2", "web.test", "tcp"}), answer) << "same name, same address";
  EXPECT_EQ(Sh2("curl -s --max-time 8 --resolve web.test:8080:" + fake + " http://web.test:8080/hello.txt"), "hello");
  EXPECT_EQ(Sh("ping -c 1 -W 5 " + fake + " >/dev/null"), 0);
  EXPECT_EQ(Output({"python3", "-c", kUdpClient, fake}), "9000=alpha 9001=beta\n");
  // A real address matches no DOMAIN rule: refused.
  EXPECT_EQ(Sh2("curl -s --max-time 8 http://" + kWeb + ":8080/hello.txt"), "");
  std::this_thread::sleep_for(300ms);
  std::string log = ui->Core().Stdout();
  for (const std::string& want : std::vector<std::string>{
           "--> web.test:8080 match Domain(web.test) using DIRECT",
           "--> web.test:9001 match Domain(web.test) using DIRECT",
           "[ICMP] icmp 198.18.0.1 --> " + fake + " using fake ping echo",
           "--> " + kWeb + ":8080 match Match using REJECT",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  ui->CloseChannel();
  EXPECT_TRUE(ui->Core().Wait(10s).has_value());
}

TEST_F(TunTest, Ipv6ThroughTheDevice) {
  auto ui = StartCore(true, false, true);
  EXPECT_NE(Sh2("ip -6 rule show | grep -c '^9003:'"), "0\n");
  EXPECT_EQ(Sh2("curl -s -g --max-time 8 'http://[" + kWeb6 + "]:8081/hello.txt'"), "hello");
  EXPECT_EQ(Sh("ping -6 -c 1 -W 5 fdfe:dcba:9876::2 >/dev/null"), 0);
  std::this_thread::sleep_for(300ms);
  std::string log = ui->Core().Stdout();
  for (const std::string& want : std::vector<std::string>{
           "[TCP] [fdfe:dcba:9876::1]:",
           "--> [" + kWeb6 + "]:8081 match Match",
           "[ICMP] icmpv6 fdfe:dcba:9876::1 --> fdfe:dcba:9876::2 using fake ping echo",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  ui->CloseChannel();
  EXPECT_TRUE(ui->Core().Wait(10s).has_value());
  EXPECT_EQ(Sh2("ip -6 rule show | grep -E '^900[0-3]:' || true"), "");
}

TEST_F(TunTest, DeviceFollowsTheListeningSwitchAndEveryExitCleansUp) {
  {
    // Held back until the UI starts listening.
    auto ui = StartCore(false);
    EXPECT_FALSE(DeviceExists());
    EXPECT_EQ(OurRules(), "");
    EXPECT_EQ(ui->Call("startListener").at("data"), true);
    EXPECT_TRUE(DeviceExists());
    EXPECT_NE(OurRules(), "");
    EXPECT_EQ(ui->Call("stopListener").at("data"), true);
    EXPECT_FALSE(DeviceExists());
    EXPECT_EQ(OurRules(), "");
    EXPECT_EQ(ui->Call("startListener").at("data"), true);
    EXPECT_TRUE(DeviceExists());
    // The UI going away ends core; the rules go with it.
    ui->CloseChannel();
    EXPECT_TRUE(ui->Core().Wait(10s).has_value());
    EXPECT_EQ(OurRules(), "");
  }
  {
    auto ui = StartCore(true);
    std::string rules = OurRules();
    ASSERT_NE(rules, "");
    ::kill(ui->Core().Pid(), SIGTERM);
    EXPECT_TRUE(ui->Core().Wait(10s).has_value());
    EXPECT_EQ(OurRules(), "");
    EXPECT_EQ(Sh2("curl -s --max-time 8 http://" + kWeb + ":8080/hello.txt"), "hello");
  }
  {
    // SIGKILL leaves rules behind; the next start replaces them, not doubles.
    auto ui = StartCore(true);
    std::string rules = OurRules();
    ::kill(ui->Core().Pid(), SIGKILL);
    ui->Core().Wait(10s);
    EXPECT_EQ(OurRules(), rules);
    // Without the device the machine is not cut off.
    EXPECT_EQ(Sh2("curl -s --max-time 8 http://" + kWeb + ":8080/hello.txt"), "hello");
    auto again = StartCore(true);
    EXPECT_EQ(OurRules(), rules);
    EXPECT_EQ(Sh2("curl -s --max-time 8 http://" + kWeb + ":8080/hello.txt"), "hello");
    EXPECT_EQ(again->Call("shutdown").at("data"), true);
    EXPECT_FALSE(DeviceExists());
    EXPECT_EQ(OurRules(), "");
  }
}

}  // namespace
}  // namespace vornik::test
