#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/pipe.h"

namespace vornik::dialer::test {
namespace {

// A colon in the text selects IPv6. The returned length is that of the chosen family, which bind
// needs in place of the full storage size.
socklen_t Fill(const std::string& ip, std::uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
  return sizeof(sockaddr_in6);
}

// Bounds blocking reads and writes to 3 s, so a peer that sends nothing fails a test and does not
// hang it.
void Limit(int fd) {
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// The descriptor is stored last, after bind, listen and the port lookup, so a failure at any step
// leaves the object without one. Port 0 lets the kernel choose.
TcpListener::TcpListener(const std::string& ip, std::uint16_t port, int backlog) {
  sockaddr_storage ss;
  socklen_t len = Fill(ip, port, ss);
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int on = 1;
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return;
  }
  // getsockname reads this as the buffer's capacity, so it goes back to full size first.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  fd_ = fd;
}

TcpListener::~TcpListener() {
  for (int fd : held_) close(fd);
  if (fd_ >= 0) close(fd_);
}

// Waits until a connection is ready to accept but does not take it from the queue.
bool TcpListener::Pending(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The returned descriptor stays owned by the listener, so callers must not close it. Polling first
// keeps accept4 from blocking for good.
int TcpListener::Accept(std::chrono::milliseconds timeout) {
  if (!Pending(timeout)) return -1;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    Limit(fd);
    held_.push_back(fd);
  }
  return fd;
}

// The timeout starts afresh for each connection. Those from other ports are kept open, not closed,
// so their clients see no disconnect.
int TcpListener::AcceptFrom(std::uint16_t client_port, std::chrono::milliseconds timeout) {
  for (int fd; (fd = Accept(timeout)) >= 0;) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (port == client_port) return fd;
  }
  return -1;
}

// Needs a listener made with backlog 0. Linux still queues one connection then, and this one,
// never accepted, fills the queue.
void TcpListener::BlackHole() {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  held_.push_back(fd);
}

bool TcpListener::EnableFastOpen() {
  int queue = 16;
  return setsockopt(fd_, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue) == 0;
}

// Both probes close before the number is returned, so the port is free but not reserved. Gives 0
// after 50 failed tries.
std::uint16_t DualStackPort() {
  for (int i = 0; i < 50; ++i) {
    TcpListener v4("127.0.0.1");
    TcpListener v6("::1", v4.port());
    if (v4.ok() && v6.ok()) return v4.port();
  }
  return 0;
}

// Makes a single send, and a short one counts as failure. MSG_NOSIGNAL turns a closed peer into an
// error where SIGPIPE would end the process.
bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// An empty string stands for end of stream, an error or a timeout alike.
std::string RecvSome(int fd) {
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The kind is logged but does not filter the answer.
asio::awaitable<Result<Addrs>> StubResolver::Lookup(std::string kind, std::string host) {
  asked_.push_back(kind + " " + host);
  auto it = answers_.find(host);
  if (it == answers_.end()) co_return Errorf("lookup %s: no such host", host);
  co_return it->second;
}

net::StreamPtr StubDialer::Peer(const std::string& address) const {
  auto it = peers_.find(address);
  return it == peers_.end() ? nullptr : it->second;
}

asio::awaitable<Result<net::StreamPtr>> StubDialer::DialContext(std::string network, std::string address) {
  // Logged before the delay, so an attempt counts as dialled even while it is pending.
  dialed_.push_back(address);
  auto ex = co_await asio::this_coro::executor;
  if (auto it = delays_.find(address); it != delays_.end()) {
    // Without this, a race that cancels its loser would cut the delay short, and no late
    // connection would appear.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer timer(ex, it->second);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto [near, far] = net::MakePipe(ex);
  // Registered only once the dial succeeds; until then Peer returns null for the address.
  peers_[address] = far;
  co_return near;
}

// unshare moves only the calling thread, so whatever is to run inside must stay on it.
NetnsScope::NetnsScope() {
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    unavailable_ = "cannot open this thread's network namespace";
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    unavailable_ = std::string("cannot create a network namespace: ") + std::strerror(errno);
    return;
  }
  // Set before the ip call, so the destructor returns to the old namespace even if that call
  // fails. A new namespace starts with loopback down.
  entered_ = true;
  if (!Sh("ip link set lo up")) unavailable_ = "the ip tool is missing or failed";
}

NetnsScope::~NetnsScope() {
  if (entered_) setns(original_, CLONE_NEWNET);
  if (original_ >= 0) close(original_);
}

bool NetnsScope::Sh(const std::string& command) {
  // The braces make the redirection cover every command in a list, not just the last.
  std::string quiet = "{ " + command + "; } >/dev/null 2>&1";
  int status = std::system(quiet.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vornik::dialer::test
