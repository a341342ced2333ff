// What hostile or unlucky peers do to a running kernel, end to end through
// core as the UI drives it: a log view that falls behind, profiles and bytes
// that used to end the process, slow clients, half-closed keep-alive
// sessions, chunked framing on reused upstream connections and host names
// that carry bytes no host name may hold.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/format.h"
#include "tests/support/ui_peer.h"

namespace vornik::test {
namespace {

using namespace std::chrono_literals;

// ---- plain blocking sockets on loopback ---------------------------------------------------

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

Fd Connect(std::uint16_t port, std::chrono::milliseconds timeout = 5s) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto sa = Loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return s;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly n bytes; "" on a short read.
std::string RecvExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t at = 0;
  while (at < n) {
    ssize_t r = ::recv(fd, out.data() + at, n - at, 0);
    if (r <= 0) return "";
    at += static_cast<std::size_t>(r);
  }
  return out;
}

// Reads until the peer ends the stream (or the time-out); what came.
std::string RecvAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// Whether the peer ended the stream (eof or reset) within the socket's time-out.
bool PeerEnded(int fd) {
  char c;
  for (;;) {
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r == 0) return true;
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// A SOCKS5 CONNECT with no authentication; the reply code, or -1.
int Socks5Connect(int fd, std::string_view host, std::uint16_t port) {
  if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || RecvExactly(fd, 2) != std::string("\x05\x00", 2)) return -1;
  std::string req("\x05\x01\x00\x03", 4);
  req.push_back(static_cast<char>(host.size()));
  req.append(host);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (!SendAll(fd, req)) return -1;
  std::string head = RecvExactly(fd, 4);
  if (head.size() != 4) return -1;
  std::size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  if (rest && RecvExactly(fd, rest).empty()) return -1;
  return static_cast<unsigned char>(head[1]);
}

// A TCP server on 127.0.0.1 that runs serve(fd) for each connection on a
// thread of its own.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto sa = Loopback(0);
    ::bind(fd_.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_.fd, 512);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_++;
        std::lock_guard lock(mu_);
        if (stop_) {
          ::close(c);
          return;
        }
        threads_.emplace_back([this, c] {
          timeval tv{10, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~Server() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    ::shutdown(fd_.fd, SHUT_RDWR);
    accept_.join();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  Fd fd_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// One HTTP/1.1 message head and body read by hand, so the test sees the
// framing exactly as it arrived.
struct Message {
  std::string head, body;
};
std::optional<Message> ReadMessage(int fd, std::string& pending) {
  auto fill = [&] {
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(r));
    return true;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  Message m{pending.substr(0, end + 4), {}};
  pending.erase(0, end + 4);
  std::string lower = m.head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    // Chunks through the last one and the empty trailer section.
    for (;;) {
      std::size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      std::size_t size = std::stoul(pending.substr(0, eol), nullptr, 16);
      while (pending.size() < eol + 2 + size + 2)
        if (!fill()) return std::nullopt;
      m.body += pending.substr(eol + 2, size);
      pending.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (auto at = lower.find("content-length: "); at != std::string::npos) {
    std::size_t size = std::stoul(lower.substr(at + 16));
    while (pending.size() < size)
      if (!fill()) return std::nullopt;
    m.body = pending.substr(0, size);
    pending.erase(0, size);
  }
  return m;
}

// An origin that answers every request on a connection with its request
// line, in order; a request it cannot frame ends the connection.
void AnswerRequestLines(int fd) {
  std::string pending;
  while (auto m = ReadMessage(fd, pending)) {
    std::string line = m->head.substr(0, m->head.find("\r\n"));
    std::string res = Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", line.size(), line);
    if (!SendAll(fd, res)) return;
  }
}

class Resilience : public ::testing::Test {
 protected:
  void SetUp() override {
    ui.Start();
    home = std::filesystem::temp_directory_path() / ("resilience-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ASSERT_EQ(ui.Call("initTollan", json::string(R"({"home-dir":")" + home.string() + R"(","version":1})"))
                  .at("data"),
              true);
    mixed = static_cast<std::uint16_t>(FreePort());
  }

  void TearDown() override {
    ui.CloseChannel();
    // The process ends with the channel; it must not have died before. A
    // generous bound: a loaded machine may still be winding down a burst.
    auto status = ui.Core().Wait(30s);
    EXPECT_EQ(status, std::optional<int>(0)) << ui.Core().Stdout() << ui.Core().Stderr();
  }

  void Load(const std::string& rules, const std::string& extra = "") {
    std::string config = Sprintf(R"({"mixed-port":%d,"bind-address":"127.0.0.1","mode":"rule",)"
                                 R"("log-level":"info",%s"rules":[%s]})",
                                 mixed, extra, rules);
    auto reply = ui.Call("setupConfig", json::string(R"({"config":)" + config + "}"));
    ASSERT_EQ(reply.at("data"), "") << config;
    ASSERT_EQ(ui.Call("startListener").at("data"), true);
  }

  // A plain GET through the HTTP side of the mixed port, on a new connection.
  std::string Get(std::uint16_t origin, const std::string& path) {
    Fd c = Connect(mixed);
    std::string req = Sprintf("GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
                              origin, path, origin);
    if (!c || !SendAll(c.fd, req)) return "";
    return RecvAll(c.fd);
  }

  UiPeer ui{UiPeer::Via::Unix};
  std::filesystem::path home;
  std::uint16_t mixed = 0;
};

// The log view on, a burst of connections, and a UI that reads nothing for
// a while: proxying goes on, the channel answers afterwards, and the lines
// that did not fit are said to be dropped.
TEST_F(Resilience, LogViewThatFallsBehindHoldsUpNothing) {
  Load(R"("MATCH,DIRECT")");
  ASSERT_EQ(ui.Call("startLog").at("data"), true);
  ASSERT_EQ(ui.Call("setUiActive", true).at("data"), true);
  Server sink([](int fd) {
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  std::atomic<int> ok{0}, failed{0};
  auto until = std::chrono::steady_clock::now() + 4s;
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        Fd c = Connect(mixed, 3s);
        if (c && Socks5Connect(c.fd, "127.0.0.1", sink.port()) == 0 && SendAll(c.fd, std::string(100, 'x'))) {
          ok++;
        } else {
          failed++;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(ok, 500) << "the burst must have outrun the channel";
  // The UI reads again: its requests are answered and the gap is reported.
  EXPECT_EQ(ui.Call("getIsInit").at("data"), true);
  bool gap = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !gap && std::chrono::steady_clock::now() < deadline;) {
    auto e = ui.Event("log", 2s);
    if (!e) break;
    auto payload = e->at("data").as_object().at("data").as_object().at("Payload").as_string();
    gap = std::string_view(payload).find("lines dropped: the log reader fell behind") != std::string_view::npos;
  }
  EXPECT_TRUE(gap);
}

// Failures inside a method still answer, in the method's own form.
TEST_F(Resilience, EveryRequestIsAnswered) {
  for (std::string providers : {R"({"p":{"type":"http","url":"http://127.0.0.1:1/sub","path":"./p.yaml"}})",
                                R"({"p":5})", R"({"p":{"type":"file","path":"./p.yaml","health-check":7}})"}) {
    std::string config = Sprintf(R"({"mixed-port":%d,"proxy-providers":%s,"rules":["MATCH,DIRECT"]})", mixed, providers);
    ui.Write(json::Write(json::object{{"id", "s"}, {"method", "setupConfig"},
                                      {"data", json::string(R"({"config":)" + config + "}")}}) +
             "\n");
    auto reply = ui.Read(10s);
    while (reply && reply->at("id") != "s") reply = ui.Read(10s);
    ASSERT_TRUE(reply) << providers;
    EXPECT_TRUE(reply->at("data").is_string()) << providers;
    EXPECT_EQ(reply->at("code"), 0) << providers;
  }
  EXPECT_EQ(ui.Call("getIsInit").at("data"), true);
}

// Bytes from a client, a server or a profile end a connection or a request,
// never the process.
TEST_F(Resilience, HostileBytesDoNotEndTheProcess) {
  Server origin(AnswerRequestLines);
  std::string trailer = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  // A trailer field too long for any header store, from a server.
  Server bad_origin([&](int fd) {
    std::string pending;
    if (!ReadMessage(fd, pending)) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + trailer + "\r\n");
    RecvAll(fd);
  });
  Load(R"("MATCH,DIRECT")");
  {
    Fd c = Connect(mixed);
    ASSERT_TRUE(c);
    SendAll(c.fd, Sprintf("POST http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "1\r\na\r\n0\r\n%s\r\n",
                          origin.port(), trailer));
    RecvAll(c.fd);
  }
  Get(bad_origin.port(), "/");
  // A number too long for a backtracking matcher, in a profile file.
  auto file = home / "long-number.yaml";
  std::ofstream(file) << "mixed-port: 7890\nx: " << std::string(60000, '1') << ".5\n";
  auto reply = ui.Call("getConfig", json::string(file.string()));
  EXPECT_EQ(reply.at("code"), 0);
  EXPECT_NE(Get(origin.port(), "/after").find("GET /after HTTP/1.1"), std::string::npos);
}

// A client that trickles its handshake is cut off; the others are served.
TEST_F(Resilience, SlowHandshakesAreCutOff) {
  Server origin(AnswerRequestLines);
  Load(R"("MATCH,DIRECT")");
  std::vector<Fd> slow;
  for (int i = 0; i < 40; ++i) {
    Fd c = Connect(mixed, 20s);
    ASSERT_TRUE(c);
    SendAll(c.fd, i % 2 ? "\x05" : "GET http://127.0.0.1/ HTTP/1.1\r\n");
    slow.push_back(std::move(c));
  }
  auto start = std::chrono::steady_clock::now();
  // One more byte now and then keeps none of them alive for long.
  while (std::chrono::steady_clock::now() - start < 6s) {
    for (auto& c : slow) SendAll(c.fd, "\x01");
    std::this_thread::sleep_for(2s);
  }
  EXPECT_NE(Get(origin.port(), "/meanwhile").find("GET /meanwhile"), std::string::npos);
  for (auto& c : slow) EXPECT_TRUE(PeerEnded(c.fd));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 19s);
  // The descriptor limit was raised to what the system allows.
  std::ifstream limits("/proc/" + std::to_string(ui.Core().Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard);
  }
}

// A kept-alive session the client ends (or half-closes) is let go at once,
// and chunked bodies are forwarded with exactly one end, so the next request
// on the same upstream connection gets its own answer.
TEST_F(Resilience, KeepAliveSessionsEndAndFramingIsExact) {
  std::mutex mu;
  std::vector<std::string> lines;  // request lines as the origin framed them
  Server origin([&](int fd) {
    std::string pending;
    while (auto m = ReadMessage(fd, pending)) {
      std::string line = m->head.substr(0, m->head.find("\r\n"));
      {
        std::lock_guard lock(mu);
        lines.push_back(line + " [" + m->body + "]");
      }
      std::string res = Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", line.size(), line);
      if (!SendAll(fd, res)) return;
    }
  });
  Load(R"("MATCH,DIRECT")");
  Fd c = Connect(mixed, 3s);
  ASSERT_TRUE(c);
  std::string target = Sprintf("http://127.0.0.1:%d", origin.port());
  std::string pending;
  auto exchange = [&](const std::string& req) -> std::string {
    if (!SendAll(c.fd, req)) return "";
    auto m = ReadMessage(c.fd, pending);
    return m ? m->body : "";
  };
  EXPECT_EQ(exchange("POST " + target + "/empty HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            "POST /empty HTTP/1.1");
  EXPECT_EQ(exchange("POST " + target + "/some HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
            "POST /some HTTP/1.1");
  EXPECT_EQ(exchange("GET " + target + "/next HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n"),
            "GET /next HTTP/1.1");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"POST /empty HTTP/1.1 []", "POST /some HTTP/1.1 [abc]",
                                               "GET /next HTTP/1.1 []"}));
  }
  EXPECT_EQ(origin.accepted(), 1) << "one upstream connection carries all three";
  // The client half-closes: the proxy ends the session promptly.
  auto start = std::chrono::steady_clock::now();
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_TRUE(PeerEnded(c.fd));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A host name with a NUL (or a separator) must not match one rule and dial
// another name.
TEST_F(Resilience, HostNamesWithForbiddenBytesAreRefused) {
  Server sink([](int fd) { RecvAll(fd); });
  Load(R"("DOMAIN-SUFFIX,allowed.test,DIRECT","IP-CIDR,127.0.0.0/8,REJECT","MATCH,REJECT")");
  for (std::string host : {std::string("127.0.0.1\0.allowed.test", 23), std::string("127.0.0.1/.allowed.test"),
                           std::string("127.0.0.1 .allowed.test")}) {
    Fd c = Connect(mixed);
    ASSERT_TRUE(c);
    EXPECT_NE(Socks5Connect(c.fd, host, sink.port()), 0) << host;
    Fd h = Connect(mixed);
    ASSERT_TRUE(h);
    SendAll(h.fd, "CONNECT " + host + ":" + std::to_string(sink.port()) + " HTTP/1.1\r\n\r\n");
    std::string answer = RecvAll(h.fd);
    EXPECT_EQ(answer.find(" 200 "), std::string::npos) << host;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.accepted(), 0);
}

}  // namespace
}  // namespace vornik::test
