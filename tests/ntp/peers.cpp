/*
 * Provides two kinds of NTP server on 127.0.0.1. ScriptedServer runs an io_context on its own
 * thread, hands each received request to the responder and sends back the datagrams it returns;
 * SkewedAnswer builds one such datagram. Chronyd::Start writes a config into a temporary
 * directory, spawns the daemon and polls it with raw requests until it answers; the Chronyd object
 * then owns both process and directory. Unavailable tells beforehand whether the executable and
 * root rights are there, which Start does not check.
 */
#include "tests/ntp/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/buffer.hpp>

namespace vornik::test {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Writes big-endian, filling p[7] with the low byte first; p needs room for 8 bytes.
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Returns 32.32 fixed point: seconds since 1900 in the high half, the binary fraction in the low.
// Half a second gives (500,000,000 << 32) / 1,000,000,000 = 0x80000000; the remainder is below
// 2^30, so the shift fits in 64 bits.
std::uint64_t NtpStamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + 2'208'988'800u;
  std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (secs << 32) | frac;
}

int FreeUdpPort() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// One raw client request, so readiness does not depend on the code under test.
bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // Bounds the wait for a reply to 200 ms, which also paces the polling loop in Chronyd::Start.
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint8_t request[48] = {0x23};
  request[47] = 1;
  std::uint8_t answer[512];
  ssize_t n = -1;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof request)
    n = ::recv(fd, answer, sizeof answer, 0);
  ::close(fd);
  return n >= 48;
}

std::string ChronydProgram() {
  std::string program = FindProgram("chronyd");
  for (const char* p : {"/usr/sbin/chronyd", "/sbin/chronyd"})
    if (program.empty() && ::access(p, X_OK) == 0) program = p;
  return program;
}

}  // namespace


Datagram SkewedAnswer(std::span<const std::uint8_t> request, std::chrono::nanoseconds skew) {
  Datagram a(48);
  a[0] = (4 << 3) | 4;  // no leap warning, version 4, server
  a[1] = 2;             // stratum
  a[2] = 6;             // poll
  a[3] = 0xec;          // precision
  a[12] = 'T', a[13] = 'E', a[14] = 'S', a[15] = 'T';
  std::uint64_t now = NtpStamp(std::chrono::system_clock::now() + skew);
  PutU64(&a[16], now);  // reference
  // Echoes the request's transmit time as the originate time, by which a client pairs answer and
  // request; a short request leaves it zero.
  if (request.size() >= 48) std::copy(request.begin() + 40, request.begin() + 48, a.begin() + 24);
  PutU64(&a[32], now);  // receive
  PutU64(&a[40], now);  // transmit
  return a;
}

ScriptedServer::ScriptedServer(Responder responder)
    : responder_(std::move(responder)), socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Queued before the thread starts, because run() returns at once when the context has no work.
  Receive();
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedServer::~ScriptedServer() {
  io_.stop();
  thread_.join();
}

std::string ScriptedServer::Address() const {
  return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
}

// One receive is pending at a time, so buf_ and peer_ stay untouched until the responder and the
// sends are done. The next datagram reuses buf_, so the responder must not keep its span.
void ScriptedServer::Receive() {
  socket_.async_receive_from(asio::buffer(buf_), peer_, [this](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Counted before answering, so a client holding its answer finds it in Requests().
      ++requests_;
      for (const auto& d : responder_(std::span<const std::uint8_t>(buf_.data(), n))) {
        boost::system::error_code send_ec;
        socket_.send_to(asio::buffer(d), peer_, 0, send_ec);
      }
    }
    Receive();
  });
}

std::string Chronyd::Unavailable() {
  if (ChronydProgram().empty()) return "chronyd is not installed (Debian package chrony)";
  if (::geteuid() != 0) return "chronyd needs root to start";
  return "";
}

std::optional<Chronyd> Chronyd::Start(std::string& why_not) {
  std::string program = ChronydProgram();
  // From here on an early return cleans up through c's destructor.
  Chronyd c;
  char dir[] = "/tmp/ntp-chronyd-XXXXXX";
  if (!::mkdtemp(dir)) {
    why_not = "cannot create a temporary directory";
    return std::nullopt;
  }
  c.dir_ = dir;
  c.port_ = FreeUdpPort();
  std::string conf = c.dir_ + "/chrony.conf";
  {
    // A local reference only; no command sockets and its own pid file, so it
    // stays out of the way of any system instance.
    std::ofstream out(conf);
    out << "port " << c.port_ << "\n"
        << "bindaddress 127.0.0.1\n"
        << "allow 127.0.0.1\n"
        << "local stratum 8\n"
        << "cmdport 0\n"
        << "bindcmdaddress /\n"
        << "pidfile " << c.dir_ << "/chronyd.pid\n";
  }
  // -x: never touch the system clock; -d: stay in the foreground.
  c.process_.emplace(Process::Spawn({program, "-d", "-x", "-u", "root", "-f", conf}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Answers(c.port_)) {
    if (c.process_->Pid() <= 0 || c.process_->Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) {
      why_not = "chronyd did not come up: " + c.process_->Stderr();
      return std::nullopt;
    }
  }
  return c;
}

// Kills chronyd before removing the directory that holds its pid file; the guards cover a Start
// that failed early.
Chronyd::~Chronyd() {
  if (process_) process_->Kill();
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace vornik::test
