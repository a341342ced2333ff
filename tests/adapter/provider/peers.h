// Loopback peers and helpers for the provider and group tests: an HTTP origin
// that answers delay tests slowly on demand, a relay that delays or refuses a
// proxy's traffic, threads that run the kernel's coroutines, and a log tap.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.h"
#include "tests/adapter/outbound/proxy_peers.h"

namespace vornik::provider::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using outbound::test::PeerLoop;

// Answers every HEAD with status after delay, on keep-alive connections.
struct Origin {
  std::string Url(const std::string& path = "/generate_204") const;
  std::uint16_t port = 0;
  std::atomic<int> delay_ms{0};
  std::atomic<int> status{204};
  std::atomic<int> requests{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};
std::shared_ptr<Origin> StartOrigin(PeerLoop& loop);

// Forwards 127.0.0.1:port to 127.0.0.1:upstream, holding every chunk from
// upstream back for delay_ms; while down, accepted connections are closed at
// once.
class Relay {
 public:
  Relay(PeerLoop& loop, std::uint16_t upstream);
  std::uint16_t port() const { return port_; }
  void SetDelay(int ms) { state_->delay_ms = ms; }
  void SetDown(bool down) { state_->down = down; }
  // Connections accepted so far.
  int Accepted() const { return state_->accepted; }

 private:
  struct State {
    std::atomic<int> delay_ms{0};
    std::atomic<bool> down{false};
    std::atomic<int> accepted{0};
    std::uint16_t upstream = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::uint16_t port_ = 0;
};

// Kernel coroutines on two threads, as the runtime runs them.
class Runner {
 public:
  Runner();
  ~Runner();
  asio::io_context& io() { return io_; }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Every log message published while it lives.
class LogTap {
 public:
  LogTap();
  ~LogTap();
  int Count(const std::string& fragment) const;
  // Waits until a message containing fragment was seen.
  bool WaitFor(const std::string& fragment, std::chrono::milliseconds limit = 5s) const;

 private:
  std::shared_ptr<log::Subscription> sub_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// Polls cond every 20 ms until it holds or limit passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace vornik::provider::test
