// Time servers for the tests on loopback: a scripted one whose answers each
// test chooses, and a real chronyd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tests/support/process.h"

namespace vornik::test {

using Datagram = std::vector<std::uint8_t>;

// A well-formed server answer to the request whose clock runs `skew` ahead
// of the system clock.
Datagram SkewedAnswer(std::span<const std::uint8_t> request, std::chrono::nanoseconds skew);

class ScriptedServer {
 public:
  // The datagrams sent back for one request; none keeps the server silent.
  using Responder = std::function<std::vector<Datagram>(std::span<const std::uint8_t> request)>;

  explicit ScriptedServer(Responder responder);
  ~ScriptedServer();

  std::string Address() const;  // "127.0.0.1:port"
  int Requests() const { return requests_.load(); }

 private:
  void Receive();

  Responder responder_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint peer_;
  Datagram buf_ = Datagram(1500);
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// chronyd serving local time on a loopback port, never touching the clock.
class Chronyd {
 public:
  // Why chronyd cannot run here (not installed, not root); "" when it can.
  static std::string Unavailable();
  // nullopt with the reason when it did not come up.
  static std::optional<Chronyd> Start(std::string& error);
  Chronyd(Chronyd&&) = default;
  ~Chronyd();

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& Proc() { return *process_; }

 private:
  Chronyd() = default;
  std::string dir_;
  int port_ = 0;
  std::optional<Process> process_;
};

}  // namespace vornik::test
