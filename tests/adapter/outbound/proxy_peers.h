// Loopback peers for the proxy outbound tests: echo origins, scripted fake
// proxy servers, a TLS front for plain proxy programs, and the proxy programs
// themselves started on free ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/support/process.h"

namespace vornik::outbound::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One thread that runs every peer of a test.
class PeerLoop {
 public:
  PeerLoop();
  ~PeerLoop();
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Echoes every byte on each accepted connection; ip "127.0.0.1" or "::1".
std::uint16_t StartTcpEcho(PeerLoop& loop, const std::string& ip);
// Sends every datagram back to its sender.
std::uint16_t StartUdpEcho(PeerLoop& loop, const std::string& ip);

// Runs script on each accepted connection of a 127.0.0.1 listener.
using Script = std::function<asio::awaitable<void>(tcp::socket&)>;
std::uint16_t StartScripted(PeerLoop& loop, Script script);

// Terminates TLS with a fresh self-signed certificate and relays the
// plain bytes to 127.0.0.1:backend.
struct TlsFront {
  std::uint16_t port = 0;
  std::string fingerprint;  // of the certificate, 64 hex digits
  // The server names that clients sent, in order.
  std::vector<std::string> ServerNames() const;

  struct Seen {
    std::mutex mu;
    std::vector<std::string> names;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};
TlsFront StartTlsFront(PeerLoop& loop, std::uint16_t backend);

// A loopback port nobody listens on right now.
std::uint16_t FreeTcpPort();
// Polls until 127.0.0.1:port accepts connections.
using vornik::test::WaitListening;

// A proxy program started on a free port, stopped with the object.
struct Program {
  std::optional<vornik::test::Process> process;
  std::uint16_t port = 0;
  std::string tmp_dir;
  std::string error;  // why it did not start, or "" when it runs
  ~Program();
};
// microsocks on 127.0.0.1; credentials when user is not empty.
std::unique_ptr<Program> StartMicrosocks(const std::string& user = {}, const std::string& pass = {});
// danted in the foreground, no authentication, CONNECT and UDP for loopback.
std::unique_ptr<Program> StartDante();
// tinyproxy in the foreground with BasicAuth user:pass.
std::unique_ptr<Program> StartTinyproxy(const std::string& user, const std::string& pass);

}  // namespace vornik::outbound::test
