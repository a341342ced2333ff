// Lookups against the live system: sockets this test opens, on loopback, must
// lead back to this process (or to a child that holds them).
#include "component/process/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/log.h"

namespace vornik::process {
namespace {

IpAddr Ip(const char* text) { return *IpAddr::Parse(text); }

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class Socket {
 public:
  Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  int fd() const { return fd_; }

  // Binds to ip (text) and port 0; returns the port.
  std::uint16_t Bind(const char* ip, bool v6only = false) {
    if (std::string_view(ip).find(':') != std::string_view::npos) {
      int on = v6only;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip, &a.sin6_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    }
    return LocalPort();
  }
  std::uint16_t LocalPort() const {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  }
  void Connect(const char* ip, std::uint16_t port) {
    if (std::string_view(ip).find(':') != std::string_view::npos) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &a.sin6_addr);
      ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    }
  }

 private:
  int fd_;
};

bool HasIPv6Loopback() {
  Socket s(AF_INET6, SOCK_DGRAM);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void ExpectSelf(const Result<Owner>& owner, const std::string& what) {
  ASSERT_TRUE(owner) << what << ": " << owner.error().Message();
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid())) << what;
  EXPECT_EQ(owner->uid, ::getuid()) << what;
  EXPECT_EQ(owner->path, SelfExe()) << what;
}

// A loopback TCP connection from a client of the given family to a listener.
struct TcpCase {
  const char* name;
  int client_family;
  const char* listen_ip;
  const char* connect_ip;
  const char* lookup_ip;  // the source address the tunnel would see
};

TEST(FindProcessName, FindsOwnTcpConnections) {
  std::vector<TcpCase> cases = {
      {"ipv4", AF_INET, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"mapped source", AF_INET, "127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1"},
  };
  if (HasIPv6Loopback()) {
    cases.push_back({"ipv4 through a dual-stack socket", AF_INET6, "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1"});
    cases.push_back({"ipv6", AF_INET6, "::1", "::1", "::1"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket listener(std::string_view(c.listen_ip).find(':') != std::string_view::npos ? AF_INET6 : AF_INET,
                    SOCK_STREAM);
    std::uint16_t lport = listener.Bind(c.listen_ip);
    ASSERT_EQ(::listen(listener.fd(), 4), 0);
    Socket client(c.client_family, SOCK_STREAM);
    client.Connect(c.connect_ip, lport);
    int afd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(afd, 0);
    // Still open: a closed peer would leave the client in CLOSE_WAIT.
    ExpectSelf(FindProcessName("tcp", Ip(c.lookup_ip), client.LocalPort()), c.name);
    ::close(afd);
  }
}

TEST(FindProcessName, FindsOwnUdpSockets) {
  struct Case {
    const char* name;
    const char* bind_ip;
    const char* lookup_ip;
    bool found;
  };
  std::vector<Case> cases = {
      {"wildcard answers any source", "0.0.0.0", "192.168.1.10", true},
      {"exact address", "127.0.0.1", "127.0.0.1", true},
      {"other address", "127.0.0.1", "127.0.0.2", false},
  };
  if (HasIPv6Loopback()) {
    cases.push_back({"dual-stack wildcard answers IPv4", "::", "127.0.0.1", true});
    cases.push_back({"ipv6 exact", "::1", "::1", true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(std::string_view(c.bind_ip).find(':') != std::string_view::npos ? AF_INET6 : AF_INET, SOCK_DGRAM);
    std::uint16_t port = s.Bind(c.bind_ip);
    auto owner = FindProcessName("udp", Ip(c.lookup_ip), port);
    if (c.found) {
      ExpectSelf(owner, c.name);
    } else {
      ASSERT_FALSE(owner);
      EXPECT_TRUE(owner.error().Is(ErrNotFound));
      EXPECT_EQ(owner.error().Message(), "process not found");
    }
  }
}

TEST(FindProcessName, ListenerAndClosedPortsAreNotFound) {
  Socket listener(AF_INET, SOCK_STREAM);
  std::uint16_t port = listener.Bind("127.0.0.1");
  ASSERT_EQ(::listen(listener.fd(), 4), 0);
  auto owner = FindProcessName("tcp", Ip("127.0.0.1"), port);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().Message(), "process not found");
}

TEST(FindProcessName, RejectsOtherNetworks) {
  for (const char* network : {"ip", "TCP", "", "all"}) {
    auto owner = FindProcessName(network, Ip("127.0.0.1"), 80);
    ASSERT_FALSE(owner) << network;
    EXPECT_EQ(owner.error().Message(), "invalid network");
  }
}

// A socket held only by another program leads to that program.
TEST(FindProcessName, FindsAnotherProcess) {
  int sync[2];
  ASSERT_EQ(::pipe2(sync, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // inherited across exec
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(1);
    }
    std::uint16_t port = ntohs(a.sin_port);
    if (::write(sync[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(sync[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(sync[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  char eof;
  EXPECT_EQ(::read(sync[0], &eof, 1), 0) << "exec closes the pipe";
  ::close(sync[0]);

  auto owner = FindProcessName("udp", Ip("127.0.0.1"), port);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(owner->path, std::filesystem::canonical("/bin/sleep").string());
  EXPECT_EQ(ProcessName(owner->path), "sleep");
}

TEST(FindProcess, FillsMetadata) {
  Socket s(AF_INET, SOCK_DGRAM);
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.SrcIP = Ip("127.0.0.1");
  m.SrcPort = s.Bind("127.0.0.1");
  ASSERT_FALSE(FindProcess(m));
  EXPECT_EQ(m.ProcessPath, SelfExe());
  EXPECT_EQ(m.Process, "test_process");
  EXPECT_EQ(m.Uid, ::getuid());
}

TEST(FindProcess, FailureIsLoggedAndChangesNothing) {
  Socket s(AF_INET, SOCK_DGRAM);
  std::uint16_t port = s.Bind("127.0.0.1");
  struct Case {
    std::string host;
    const char* dst;
    const char* shown;
  };
  for (const auto& c : {Case{"example.com", "", "example.com"}, Case{"", "10.1.2.3", "10.1.2.3"},
                        Case{"", "", "<nil>"}}) {
    Metadata m;
    m.NetWork = NetWork::TCP;  // nothing of ours is a TCP socket on that port
    m.SrcIP = Ip("127.0.0.1");
    m.SrcPort = port;
    m.Host = c.host;
    if (*c.dst) m.DstIP = Ip(c.dst);
    m.Process = "before";
    m.Uid = 7;
    auto sub = log::Subscribe(log::Level::Debug);
    Error err = FindProcess(m);
    log::Unsubscribe(sub);
    EXPECT_TRUE(err.Is(ErrNotFound));
    EXPECT_EQ(m.Process, "before");
    EXPECT_EQ(m.ProcessPath, "");
    EXPECT_EQ(m.Uid, 7u);
    auto event = sub->Next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Debug);
    EXPECT_EQ(event->payload, std::string("[Process] find process error for ") + c.shown + ": process not found");
  }
}

TEST(FindPackageName, IsNotSupported) {
  auto name = FindPackageName(Metadata{});
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "not supported");
}

}  // namespace
}  // namespace vornik::process
