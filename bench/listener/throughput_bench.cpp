// Bulk throughput through a SOCKS5 CONNECT on the mixed port, beside
// microsocks and dante on the same loopback path. Each iteration sends
// 64 MiB through one connection to a sink that acknowledges the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "listener/listener.h"

namespace vornik {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kBytes = 64 << 20;

asio::awaitable<void> Copy(net::StreamPtr from, net::StreamPtr to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n != 0) {
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec == asio::error::eof) {
      to->ShutdownWrite();
      co_return;
    }
    if (ec) break;
  }
  from->Close();
  to->Close();
}

// Dials directly and relays, as DIRECT would.
class DirectTunnel final : public Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(net::StreamPtr conn, Metadata m) override {
    auto up = co_await dialer::DialContext("tcp", m.RemoteAddress());
    if (!up) co_return conn->Close();
    using namespace asio::experimental::awaitable_operators;
    co_await (Copy(conn, *up) && Copy(*up, conn));
  }
  void HandleUDPPacket(UDPPacketPtr, Metadata) override {}
};

int Listen(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  listen(fd, 16);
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

// Reads everything, then answers one byte.
class Sink {
 public:
  Sink() {
    fd_ = Listen(port_);
    thread_ = std::thread([this] {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::size_t got = 0;
        while (got < kBytes) {
          ssize_t n = recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        send(c, "k", 1, MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~Sink() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One SOCKS5 CONNECT through proxy_port to the sink, kBytes sent.
bool TransferThrough(std::uint16_t proxy_port, std::uint16_t sink_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(proxy_port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return close(fd), false;
  char hello[3] = {5, 1, 0};
  send(fd, hello, 3, 0);
  char r[10];
  if (recv(fd, r, 2, MSG_WAITALL) != 2) return close(fd), false;
  char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, char(sink_port >> 8), char(sink_port & 0xff)};
  send(fd, req, 10, 0);
  if (recv(fd, r, 10, MSG_WAITALL) != 10 || r[1] != 0) return close(fd), false;
  static std::vector<char> chunk(256 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < kBytes) {
    ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) return close(fd), false;
    sent += static_cast<std::size_t>(n);
  }
  char ack;
  bool ok = recv(fd, &ack, 1, MSG_WAITALL) == 1;
  close(fd);
  return ok;
}

void Run(benchmark::State& state, std::uint16_t proxy_port) {
  Sink sink;
  for (auto _ : state) {
    if (!TransferThrough(proxy_port, sink.port())) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// A child process serving SOCKS5 on a port, killed at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

void BM_Mixed(benchmark::State& state) {
  static bool started = [] {
    std::thread([] { Runtime::Get().Run(); }).detach();
    return true;
  }();
  (void)started;
  auto tunnel = std::make_shared<DirectTunnel>();
  std::uint16_t port = FreePort();
  ReCreateMixed(port, tunnel);
  Run(state, port);
  ReCreateMixed(0, tunnel);
}
BENCHMARK(BM_Mixed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Microsocks(benchmark::State& state) {
  if (access("/usr/bin/microsocks", X_OK) != 0) return state.SkipWithError("microsocks is not installed");
  std::uint16_t port = FreePort();
  Child child({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  Run(state, port);
}
BENCHMARK(BM_Microsocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dante(benchmark::State& state) {
  if (access("/usr/sbin/danted", X_OK) != 0) return state.SkipWithError("dante-server is not installed");
  std::uint16_t port = FreePort();
  std::string conf = "/tmp/bench_listener_danted_" + std::to_string(getpid()) + ".conf";
  std::ofstream(conf) << "logoutput: /dev/null\n"
                      << "internal: 127.0.0.1 port = " << port << "\n"
                      << "external: 127.0.0.1\n"
                      << "clientmethod: none\nsocksmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: root\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  {
    Child child({"/usr/sbin/danted", "-f", conf, "-N", "1"});
    Run(state, port);
  }
  std::remove(conf.c_str());
}
BENCHMARK(BM_Dante)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vornik
