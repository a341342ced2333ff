// Test peers for the dialer: plain blocking loopback listeners (so the code
// under test never serves itself), stub resolvers and dialers, and a
// private network namespace for interface binding.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "component/dialer/dialer.h"

namespace vornik::dialer::test {

using namespace std::chrono_literals;

// Runs io until the coroutine completes, for at most 20 seconds. Work it
// leaves behind (late dial attempts, deadline timers) goes on in the next run.
template <class T>
std::optional<T> Await(asio::io_context& io, asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io,
      [out, &io, t = std::move(task)]() mutable -> asio::awaitable<void> {
        out->emplace(co_await std::move(t));
        io.stop();
      },
      asio::detached);
  io.restart();
  io.run_for(20s);
  return std::move(*out);
}

class TcpListener {
 public:
  // backlog 0 together with BlackHole() makes later SYNs go unanswered.
  explicit TcpListener(const std::string& ip, std::uint16_t port = 0, int backlog = 64);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // True when a connection waits to be accepted within timeout.
  bool Pending(std::chrono::milliseconds timeout = 0ms) const;
  // An accepted descriptor, or -1 when none came within timeout.
  int Accept(std::chrono::milliseconds timeout = 3s);
  // Accepts until the connection from this client port shows up, dropping
  // others (losers of a race, already closed).
  int AcceptFrom(std::uint16_t client_port, std::chrono::milliseconds timeout = 3s);
  // Fills the accept queue of a backlog-0 listener with one idle client.
  void BlackHole();
  // Lets clients send data in their SYN (needs Fast Open on for servers).
  bool EnableFastOpen();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;
};

// A port free on both 127.0.0.1 and ::1.
std::uint16_t DualStackPort();

// Blocking send/receive on an accepted descriptor, 3-second limit.
bool SendAll(int fd, const std::string& data);
std::string RecvSome(int fd);
int IntOption(int fd, int level, int name);

class StubResolver final : public Resolver {
 public:
  void Answer(const std::string& host, Addrs addrs) { answers_.insert_or_assign(host, std::move(addrs)); }
  // Which look-ups ran: "ip host", "ip4 host" or "ip6 host".
  const std::vector<std::string>& asked() const { return asked_; }

  asio::awaitable<Result<Addrs>> LookupIP(std::string host) override { return Lookup("ip", std::move(host)); }
  asio::awaitable<Result<Addrs>> LookupIPv4(std::string host) override { return Lookup("ip4", std::move(host)); }
  asio::awaitable<Result<Addrs>> LookupIPv6(std::string host) override { return Lookup("ip6", std::move(host)); }

 private:
  asio::awaitable<Result<Addrs>> Lookup(std::string kind, std::string host);
  std::map<std::string, Addrs> answers_;
  std::vector<std::string> asked_;
};

// Answers each "ip:port" with one end of an in-memory pipe, after a delay
// per address during which it ignores cancellation (a winner that comes
// late whatever the race does).
class StubDialer final : public NetDialer {
 public:
  void Delay(const std::string& address, std::chrono::milliseconds d) { delays_[address] = d; }
  const std::vector<std::string>& dialed() const { return dialed_; }
  // The far end of the pipe handed out for address.
  net::StreamPtr Peer(const std::string& address) const;

  asio::awaitable<Result<net::StreamPtr>> DialContext(std::string network, std::string address) override;

 private:
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> dialed_;
  std::map<std::string, net::StreamPtr> peers_;
};

// Moves the calling thread into a fresh network namespace for the scope.
// Sockets made meanwhile stay in it; everything runs on this thread.
class NetnsScope {
 public:
  NetnsScope();
  ~NetnsScope();
  // Empty when the namespace is in place, else why it is not.
  const std::string& unavailable() const { return unavailable_; }
  // Runs a shell command inside the namespace; false on failure.
  bool Sh(const std::string& command);

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string unavailable_;
};

}  // namespace vornik::dialer::test
