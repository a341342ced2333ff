// SOCKS5 through the mixed port (the process's tunnel in direct mode) beside
// microsocks and dante on the same loopback path, plus raw loopback:
//   Bulk/<proxy>/<streams>  throughput of 1 and 8 concurrent streams to a sink
//   Rate/<proxy>            CONNECT + 32-byte request/response + close, from
//                           kRateThreads client threads for kRateDuration,
//                           once earlier runs' TIME_WAIT sockets are gone
//   Idle/<proxy>            resident memory of the proxy with kIdle idle
//                           proxied connections open
//   HttpGet/<proxy>         an HTTP origin's kHttpBytes body through an HTTP
//                           proxy, asked for with an absolute URI
//   HttpConnect/<proxy>     the same exchange inside a CONNECT tunnel
//                           (the mixed port and tinyproxy)
// Every proxy runs as its own child process, ours too (this binary started
// with --serve-mixed PORT: no `core`, only the listener, the tunnel and
// DIRECT), so memory is read the same way for all: VmRSS and Pss summed over
// the proxy's process tree from /proc (dante forks helpers; summed RSS counts
// their shared pages once per process, Pss splits them). A markdown table of
// the figures is printed after the run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/runtime.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace vornik {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBulkBytes = 128u << 20;  // per iteration, split over the streams
constexpr int kRateThreads = 4;
constexpr auto kRateDuration = std::chrono::seconds(3);
constexpr int kIdle = 1000;
constexpr std::size_t kMsg = 32;

// ---- sockets ---------------------------------------------------------------------------

int Listen(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  listen(fd, 4096);
  socklen_t len = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  port = ntohs(in.sin_port);
  return fd;
}

std::uint16_t FreePort() {
  std::uint16_t port;
  close(Listen(port));
  return port;
}

int Connect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, void* p, std::size_t n) {
  return n == 0 || recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// A connection to 127.0.0.1:dst, through the SOCKS5 proxy on proxy_port,
// or straight to dst when proxy_port is 0; -1 on failure.
int Open(std::uint16_t proxy_port, std::uint16_t dst) {
  if (proxy_port == 0) return Connect(dst);
  int fd = Connect(proxy_port);
  if (fd < 0) return -1;
  const char hello[3] = {5, 1, 0};
  const char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, char(dst >> 8), char(dst & 0xff)};
  char r[10];
  if (!SendAll(fd, hello, 3) || !RecvAll(fd, r, 2) || r[1] != 0 || !SendAll(fd, req, 10) || !RecvAll(fd, r, 10) ||
      r[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Serves each connection on one of `threads` blocking threads.
class Server {
 public:
  Server(int threads, std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = Listen(port_);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          serve_(c);
          close(c);
        }
      });
    }
  }
  ~Server() {
    shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Bulk: an 8-byte length, that many bytes, then one byte back.
void ServeBulk(int c) {
  static thread_local std::vector<char> buf(256 * 1024);
  std::uint64_t want = 0;
  if (!RecvAll(c, &want, sizeof want)) return;
  while (want > 0) {
    ssize_t n = recv(c, buf.data(), std::min<std::uint64_t>(buf.size(), want), 0);
    if (n <= 0) return;
    want -= static_cast<std::uint64_t>(n);
  }
  send(c, "k", 1, MSG_NOSIGNAL);
}

// Rate: a request answered in kind; the client closes first.
void ServeEcho(int c) {
  char buf[kMsg];
  if (!RecvAll(c, buf, kMsg) || !SendAll(c, buf, kMsg)) return;
  recv(c, buf, 1, 0);
}

// HTTP origin: one request per connection, answered with a kHttpBytes body
// framed by Content-Length.
constexpr std::uint64_t kHttpBytes = 256u << 20;
void ServeHttp(int c) {
  static thread_local std::vector<char> buf(256 * 1024, 'x');
  std::string head;
  char ch;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (recv(c, &ch, 1, 0) != 1) return;
    head.push_back(ch);
  }
  std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(kHttpBytes) + "\r\n\r\n";
  if (!SendAll(c, res.data(), res.size())) return;
  for (std::uint64_t sent = 0; sent < kHttpBytes; sent += buf.size()) {
    if (!SendAll(c, buf.data(), std::min<std::uint64_t>(buf.size(), kHttpBytes - sent))) return;
  }
  recv(c, &ch, 1, 0);
}

// Reads a response head; what came after it is counted in body. False
// unless the status is 200.
bool ReadHead(int fd, std::vector<char>& buf, std::uint64_t& body) {
  std::string head;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    head.append(buf.data(), static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      body = head.size() - (end + 4);
      return head.compare(9, 3, "200") == 0;
    }
  }
}

// Accepts and keeps every connection until destroyed.
class Holder {
 public:
  Holder() {
    fd_ = Listen(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~Holder() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

// ---- proxies ---------------------------------------------------------------------------

// A proxy in a child process, serving on port once the constructor returns.
class Child {
 public:
  Child(std::vector<std::string> argv, std::uint16_t port) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let dante's helper processes come up before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct Target {
  const char* name;
  // Starts the proxy on port; nullptr for raw loopback or when not installed.
  std::function<std::unique_ptr<Child>(std::uint16_t port)> start;
  const char* missing;  // set when the program is not installed
};

std::string DanteConf(std::uint16_t port) {
  std::string conf = "/tmp/bench_listener_danted_" + std::to_string(getpid()) + ".conf";
  std::ofstream(conf) << "logoutput: /dev/null\n"
                      << "internal: 127.0.0.1 port = " << port << "\n"
                      << "external: 127.0.0.1\n"
                      << "clientmethod: none\nsocksmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: root\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  return conf;
}

std::string TinyproxyConf(std::uint16_t port) {
  std::string conf = "/tmp/bench_listener_tinyproxy_" + std::to_string(getpid()) + ".conf";
  std::ofstream(conf) << "User nobody\nGroup nogroup\nPort " << port << "\nListen 127.0.0.1\n"
                      << "Timeout 600\nMaxClients 100\nAllow 127.0.0.1\nLogLevel Critical\n"
                      << "LogFile \"/dev/null\"\n";
  return conf;
}

// The HTTP proxies: ours and tinyproxy.
const std::vector<Target>& HttpTargets() {
  static const std::vector<Target> targets = {
      {"mixed",
       [](std::uint16_t port) {
         return std::make_unique<Child>(std::vector<std::string>{SelfExe(), "--serve-mixed", std::to_string(port)},
                                        port);
       },
       nullptr},
      {"tinyproxy",
       [](std::uint16_t port) {
         return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", TinyproxyConf(port)},
                                        port);
       },
       access("/usr/bin/tinyproxy", X_OK) == 0 ? nullptr : "tinyproxy is not installed"},
  };
  return targets;
}

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"loopback", nullptr, nullptr},
      {"mixed",
       [](std::uint16_t port) {
         return std::make_unique<Child>(std::vector<std::string>{SelfExe(), "--serve-mixed", std::to_string(port)},
                                        port);
       },
       nullptr},
      {"microsocks",
       [](std::uint16_t port) {
         return std::make_unique<Child>(
             std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
       },
       access("/usr/bin/microsocks", X_OK) == 0 ? nullptr : "microsocks is not installed"},
      {"dante",
       [](std::uint16_t port) {
         return std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/danted", "-f", DanteConf(port), "-N", "1"},
                                        port);
       },
       access("/usr/sbin/danted", X_OK) == 0 ? nullptr : "dante-server is not installed"},
  };
  return targets;
}

// ---- memory ----------------------------------------------------------------------------

std::vector<pid_t> Tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [b, e] = children.equal_range(out[i]);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
  }
  return out;
}

// A "Key:   123 kB" field of a /proc file, in KiB.
long Field(const std::string& path, const char* key) {
  std::ifstream f(path);
  std::string line;
  std::size_t klen = strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':') return atol(line.c_str() + klen + 1);
  }
  return 0;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  int processes = 0;
};

Memory TreeMemory(pid_t root) {
  Memory m;
  for (pid_t p : Tree(root)) {
    std::string base = "/proc/" + std::to_string(p);
    m.rss_kib += Field(base + "/status", "VmRSS");
    m.pss_kib += Field(base + "/smaps_rollup", "Pss");
    ++m.processes;
  }
  return m;
}

// ---- results for the closing table -----------------------------------------------------

std::mutex results_mu;
std::vector<std::pair<std::string, std::map<std::string, std::string>>> results;  // row, target -> text

void Record(const std::string& row, const std::string& target, std::string text) {
  std::lock_guard lock(results_mu);
  auto it = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.first == row; });
  if (it == results.end()) it = results.insert(results.end(), {row, {}});
  it->second[target] = std::move(text);
}

std::string Fmt(const char* pattern, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

// ---- benchmarks ------------------------------------------------------------------------

void Bulk(benchmark::State& state, const Target& target) {
  if (target.missing) return state.SkipWithError(target.missing);
  const int streams = static_cast<int>(state.range(0));
  const std::uint64_t per_stream = kBulkBytes / static_cast<std::size_t>(streams);
  Server sink(streams, ServeBulk);
  std::uint16_t port = target.start ? FreePort() : 0;
  auto child = target.start ? target.start(port) : nullptr;
  static const std::vector<char> chunk(256 * 1024, 'x');
  auto one = [&] {
    int fd = Open(port, sink.port());
    if (fd < 0) return false;
    bool ok = SendAll(fd, &per_stream, sizeof per_stream);
    for (std::uint64_t sent = 0; ok && sent < per_stream; sent += chunk.size()) {
      ok = SendAll(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), per_stream - sent));
    }
    char ack;
    ok = ok && RecvAll(fd, &ack, 1);
    close(fd);
    return ok;
  };
  auto begin = Clock::now();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) threads.emplace_back([&] { failed += one() ? 0 : 1; });
    for (auto& t : threads) t.join();
    if (failed) return state.SkipWithError("transfer failed");
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBulkBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  Record("throughput, " + std::to_string(streams) + (streams == 1 ? " stream" : " streams") + " (MiB/s)", target.name,
         Fmt("%.0f", bytes / secs / (1 << 20)));
}

// Connections closed in the last minute linger in TIME_WAIT, and every
// connect searches past them for a free port: a target measured after
// another one's tens of thousands of connections would start slower. Each
// waits for them to expire first (at most a little over their 60 s).
void WaitForTimeWait() {
  constexpr long kFew = 1000;
  for (auto until = Clock::now() + std::chrono::seconds(65); Clock::now() < until;) {
    std::ifstream stat("/proc/net/sockstat");
    std::string word;
    long tw = 0;
    while (stat >> word) {
      if (word == "tw") {
        stat >> tw;
        break;
      }
    }
    if (tw < kFew) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void Rate(benchmark::State& state, const Target& target) {
  if (target.missing) return state.SkipWithError(target.missing);
  WaitForTimeWait();
  Server echo(2 * kRateThreads, ServeEcho);
  std::uint16_t port = target.start ? FreePort() : 0;
  auto child = target.start ? target.start(port) : nullptr;
  for (auto _ : state) {
    std::atomic<long> done{0}, failed{0};
    auto end = Clock::now() + kRateDuration;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRateThreads; ++i) {
      threads.emplace_back([&] {
        char msg[kMsg] = "ping", back[kMsg];
        while (Clock::now() < end) {
          int fd = Open(port, echo.port());
          bool ok = fd >= 0 && SendAll(fd, msg, kMsg) && RecvAll(fd, back, kMsg);
          if (fd >= 0) close(fd);
          (ok ? done : failed)++;
        }
      });
    }
    for (auto& t : threads) t.join();
    double per_sec = static_cast<double>(done) / std::chrono::duration<double>(kRateDuration).count();
    state.counters["conn_per_s"] = per_sec;
    state.counters["failed"] = static_cast<double>(failed);
    Record("new connections/s (" + std::to_string(kRateThreads) + " client threads)", target.name,
           Fmt("%.0f", per_sec) + (failed ? " (" + std::to_string(failed.load()) + " failed)" : ""));
  }
}

void Idle(benchmark::State& state, const Target& target) {
  if (target.missing) return state.SkipWithError(target.missing);
  Holder holder;
  std::uint16_t port = FreePort();
  auto child = target.start(port);
  for (auto _ : state) {
    Memory before = TreeMemory(child->pid());
    std::vector<int> conns;
    // dante turns clients away while it forks more helpers; they come back.
    for (int i = 0, retries = 0; i < kIdle && retries < 100; ++i) {
      int fd = Open(port, holder.port());
      if (fd < 0) {
        ++retries, --i;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      conns.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Memory after = TreeMemory(child->pid());
    for (int fd : conns) close(fd);
    if (conns.size() != kIdle) {
      return state.SkipWithError(("opened " + std::to_string(conns.size()) + " idle connections only").c_str());
    }
    state.counters["rss_start_KiB"] = static_cast<double>(before.rss_kib);
    state.counters["rss_conns_KiB"] = static_cast<double>(after.rss_kib);
    state.counters["pss_start_KiB"] = static_cast<double>(before.pss_kib);
    state.counters["pss_conns_KiB"] = static_cast<double>(after.pss_kib);
    state.counters["processes"] = after.processes;
    auto procs = [](const Memory& m) {
      return m.processes > 1 ? " (" + std::to_string(m.processes) + " processes)" : std::string();
    };
    Record("VmRSS at start (MiB)", target.name, Fmt("%.1f", before.rss_kib / 1024.0) + procs(before));
    Record("VmRSS, 1,000 idle connections (MiB)", target.name, Fmt("%.1f", after.rss_kib / 1024.0) + procs(after));
    Record("Pss at start (MiB)", target.name, Fmt("%.1f", before.pss_kib / 1024.0));
    Record("Pss, 1,000 idle connections (MiB)", target.name, Fmt("%.1f", after.pss_kib / 1024.0));
    Record("Pss growth per idle connection (KiB)", target.name,
           Fmt("%.1f", static_cast<double>(after.pss_kib - before.pss_kib) / kIdle));
  }
}

// One download of the origin's body through an HTTP proxy, as an absolute-URI
// GET or inside a CONNECT tunnel.
void Http(benchmark::State& state, const Target& target, bool connect) {
  if (target.missing) return state.SkipWithError(target.missing);
  Server origin(2, ServeHttp);
  std::uint16_t port = FreePort();
  auto child = target.start(port);
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  std::vector<char> buf(256 * 1024);
  auto one = [&] {
    int fd = Connect(port);
    if (fd < 0) return false;
    std::uint64_t got = 0;
    bool ok = true;
    if (connect) {
      std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
      ok = SendAll(fd, req.data(), req.size()) && ReadHead(fd, buf, got);
      std::string get = "GET / HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
      ok = ok && SendAll(fd, get.data(), get.size()) && ReadHead(fd, buf, got);
    } else {
      std::string get = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
      ok = SendAll(fd, get.data(), get.size()) && ReadHead(fd, buf, got);
    }
    while (ok && got < kHttpBytes) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) ok = false;
      got += static_cast<std::uint64_t>(std::max<ssize_t>(n, 0));
    }
    close(fd);
    return ok && got == kHttpBytes;
  };
  auto begin = Clock::now();
  for (auto _ : state) {
    if (!one()) return state.SkipWithError("transfer failed");
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kHttpBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  double rate = bytes / secs / (1 << 20);
  Record(connect ? "HTTP CONNECT download, 1 stream (MiB/s)" : "HTTP GET absolute URI download, 1 stream (MiB/s)",
         target.name, Fmt("%.0f", rate));
  // GET against CONNECT through the same proxy, once both ran.
  static std::map<std::string, std::pair<double, double>> rates;  // target -> (GET, CONNECT)
  auto& r = rates[target.name];
  (connect ? r.second : r.first) = rate;
  if (r.first > 0 && r.second > 0) Record("HTTP GET / CONNECT", target.name, Fmt("%.2f", r.first / r.second));
}

void Register() {
  for (const auto& t : HttpTargets()) {
    for (bool connect : {false, true}) {
      benchmark::RegisterBenchmark((std::string(connect ? "HttpConnect/" : "HttpGet/") + t.name).c_str(),
                                   [&t, connect](benchmark::State& s) { Http(s, t, connect); })
          ->MinTime(1.0)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (const auto& t : Targets()) {
    for (int streams : {1, 8}) {
      benchmark::RegisterBenchmark((std::string("Bulk/") + t.name).c_str(),
                                   [&t](benchmark::State& s) { Bulk(s, t); })
          ->Arg(streams)
          ->MinTime(1.0)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (const auto& t : Targets()) {
    benchmark::RegisterBenchmark((std::string("Rate/") + t.name).c_str(), [&t](benchmark::State& s) { Rate(s, t); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const auto& t : Targets()) {
    if (!t.start) continue;
    benchmark::RegisterBenchmark((std::string("Idle/") + t.name).c_str(), [&t](benchmark::State& s) { Idle(s, t); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

void PrintTable() {
  std::vector<std::string> columns;
  for (const auto* list : {&Targets(), &HttpTargets()}) {
    for (const auto& t : *list) {
      if (std::find(columns.begin(), columns.end(), t.name) == columns.end()) columns.push_back(t.name);
    }
  }
  std::printf("\n| | ");
  for (const auto& c : columns) std::printf("%s | ", c.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < columns.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const auto& [row, cells] : results) {
    std::printf("| %s | ", row.c_str());
    for (const auto& c : columns) {
      auto it = cells.find(c);
      std::printf("%s | ", it == cells.end() ? "–" : it->second.c_str());
    }
    std::printf("\n");
  }
}

// The mixed port alone, as the proxy child of the other benchmarks.
int ServeMixed(int port) {
  log::SetLevel(log::Level::Silent);
  auto& t = tunnel::Default();
  tunnel::Proxies p;
  p["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
  t.UpdateProxies(p, {});
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);
  ReCreateMixed(port, std::shared_ptr<vornik::Tunnel>(&t, [](vornik::Tunnel*) {}));
  Runtime::Get().Run();
  return 0;
}

}  // namespace
}  // namespace vornik

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-mixed") return vornik::ServeMixed(atoi(argv[2]));
  // Two ends per idle connection here, and as many again in the proxy.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  vornik::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vornik::PrintTable();
  std::remove(("/tmp/bench_listener_danted_" + std::to_string(getpid()) + ".conf").c_str());
  std::remove(("/tmp/bench_listener_tinyproxy_" + std::to_string(getpid()) + ".conf").c_str());
  return 0;
}
