// Loopback peers for the group tests through core: HTTP origins, relays in
// front of the upstream proxies that tell which upstream carried a request
// and can slow it down, and microsocks upstreams that can be stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tests/support/process.h"

namespace vornik::test {

// One thread that runs every peer of a test.
class PeerLoop {
 public:
  PeerLoop();
  ~PeerLoop();
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Answers every request with 200 and the body "origin"; GET /hold waits
// hold_ms before answering.
struct Origin {
  explicit Origin(PeerLoop& loop);
  std::string Url(const std::string& path = "/") const;
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> hold_ms = std::make_shared<std::atomic<int>>(6000);
};

// Forwards 127.0.0.1:port() to 127.0.0.1:upstream. Reads the SOCKS5
// request going through to learn each connection's destination port, and
// holds back every chunk coming from upstream for delay_ms.
class Relay {
 public:
  Relay(PeerLoop& loop, std::uint16_t upstream);
  std::uint16_t port() const { return port_; }
  void SetDelay(int ms) { state_->delay_ms = ms; }
  void SetUpstream(std::uint16_t port) { state_->upstream = port; }
  // Connections that asked for that destination port.
  int CarriedTo(std::uint16_t destination) const;

  struct State {
    std::atomic<int> delay_ms{0};
    std::atomic<std::uint16_t> upstream{0};
    mutable std::mutex mu;
    std::map<std::uint16_t, int> carried;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::uint16_t port_ = 0;
};

// microsocks on a free 127.0.0.1 port; stopped with the object or Stop.
class Upstream {
 public:
  Upstream();
  bool Running() const { return process_.has_value(); }
  std::uint16_t port() const { return port_; }
  void Stop() { process_.reset(); }
  // Starts again on a new port.
  void Restart();

 private:
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace vornik::test
