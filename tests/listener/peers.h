// Peers for the listener tests: a tunnel that dials destinations directly
// and records what it was given, a small HTTP origin, a UDP echo, a
// WebSocket echo, plain blocking clients, and curl.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "constant/tunnel.h"

namespace vornik::listener_test {

using namespace std::chrono_literals;

// Dials each destination with the dialer and relays; answers datagrams from
// a fresh socket per datagram.
class DirectTunnel final : public Tunnel {
 public:
  boost::asio::awaitable<void> HandleTCPConn(net::StreamPtr conn, Metadata metadata) override;
  boost::asio::awaitable<net::StreamPtr> DialTCPConn(Metadata metadata, std::span<const std::uint8_t> first) override;
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override;

  // Every metadata seen, in order.
  std::vector<Metadata> Seen();
  // Waits until at least n were seen.
  std::optional<Metadata> WaitFor(std::size_t n, std::chrono::milliseconds timeout = 5s);
  void Clear();

 private:
  void Record(const Metadata& m);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Metadata> seen_;
};

// A certificate and key made for this test run, for 127.0.0.1 and localhost.
// Nothing trusts it until a test adds it to the trust store.
struct LoopbackIdentity {
  std::string certificate;  // PEM
  std::string private_key;  // PEM
};
const LoopbackIdentity& LoopbackCertificate();

// HTTP/1.1 origin on 127.0.0.1: answers each request with a body listing
// the request line, the headers as received and the body. "/close" answers
// without a length and closes; "/slow" waits a second before answering; a
// request with an Upgrade header gets 101 and then an echo of every byte.
// With tls it speaks HTTPS under LoopbackCertificate().
class Origin {
 public:
  Origin() : Origin(false) {}
  explicit Origin(bool tls);
  ~Origin();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Serve(int fd);
  void* tls_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// Echoes datagrams on 127.0.0.1.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A WebSocket server on 127.0.0.1 that echoes one message per connection.
class WsEcho {
 public:
  WsEcho();
  ~WsEcho();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago on 127.0.0.1 and 0.0.0.0.
std::uint16_t FreePort();

// A blocking TLS client over a connected socket; it checks no certificate.
class TlsClient {
 public:
  explicit TlsClient(int fd);
  ~TlsClient();
  bool ok() const { return ok_; }
  bool Send(std::string_view data);
  // One response head, with its Content-Length body when it has one.
  std::string ReadResponse();
  std::string RecvExactly(std::size_t n);

 private:
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  bool ok_ = false;
};

// Blocking clients, 5-second limits. -1 on failure.
int ConnectTcp(const std::string& ip, std::uint16_t port);
bool SendAll(int fd, std::string_view data);
std::string RecvExactly(int fd, std::size_t n);
// Reads until the peer closes or the limit passes.
std::string RecvAll(int fd);
// One response head and its Content-Length body.
std::string ReadResponse(int fd);

struct CurlResult {
  int exit = -1;
  std::string out;
  std::string err;
};
// curl with the arguments; --max-time 10 and -sS are added.
CurlResult Curl(const std::vector<std::string>& args, const std::string& netns = "");

// Puts the whole test program into a private network namespace, so its
// listeners and the namespaces it makes stay its own. Empty when done,
// else why not.
const std::string& PrivateNetwork();

// A second namespace joined to ours by a veth pair: ours is 10.200.0.1/24,
// its side 10.200.0.2/24.
class LanPeer {
 public:
  LanPeer();
  ~LanPeer();
  const std::string& unavailable() const { return unavailable_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string unavailable_;
};

}  // namespace vornik::listener_test
