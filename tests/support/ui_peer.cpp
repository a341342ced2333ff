/*
 * Listens on loopback TCP or a Unix socket, launches the core process with that address as its
 * argument, and exchanges newline-terminated JSON with it. The constructor must be listening
 * before Start spawns core, since core is the side that connects. Received bytes gather in
 * buffer_, which ReadLine cuts into lines and Read parses. Call and Event both pull from Read and
 * park what they weren't waiting for in events, where a later Event looks first.
 */
#include "tests/support/ui_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vornik::test {

UiPeer::UiPeer(Via via) : via_(via) {
  if (via == Via::Tcp) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // sin_port was left 0, so bind lets the kernel choose a port; getsockname writes it back into
    // sa, and address_ becomes just its decimal digits.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = std::to_string(ntohs(sa.sin_port));
  } else {
    char tmpl[] = "/tmp/quorvex-ui-XXXXXX";
    socket_dir_ = mkdtemp(tmpl);
    address_ = socket_dir_ + "/ui.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and at most size - 1 bytes are copied, so sun_path stays NUL-terminated.
    std::strncpy(sa.sun_path, address_.c_str(), sizeof sa.sun_path - 1);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ::listen(listen_fd_, 4);
}

UiPeer::~UiPeer() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Destroying the Process kills core if it still runs, before its socket directory is removed.
  core_.reset();
  if (!socket_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(socket_dir_, ec);
  }
}

// On time-out the old connection and its buffered bytes stay as they were.
bool UiPeer::Reaccept(std::chrono::milliseconds timeout) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // Half a line from the old connection must not be glued to the first line of the new one.
  buffer_.clear();
  return conn_fd_ >= 0;
}

void UiPeer::Start(const std::vector<std::string>& extra_env, const std::string& binary) {
  core_.emplace(Process::Spawn({binary, address_}, extra_env));
  pollfd p{listen_fd_, POLLIN, 0};
  // A failed ASSERT returns from Start alone; the calling test carries on with conn_fd_ still -1.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "core did not connect; stdout: " << core_->Stdout();
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn_fd_, 0);
}

void UiPeer::Write(std::string_view raw) {
  while (!raw.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(conn_fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
}

void UiPeer::CloseChannel() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

std::optional<std::string> UiPeer::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered lines come before the deadline check: after receiving "a\nb\nc", this call returns
    // "a", the next returns "b" without touching the socket, and "c" waits for its newline.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || conn_fd_ < 0) return std::nullopt;
    pollfd p{conn_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<json::object> UiPeer::Read(std::chrono::milliseconds timeout) {
  auto line = ReadLine(timeout);
  if (!line) return std::nullopt;
  auto v = json::Parse(*line);
  EXPECT_TRUE(v.ok() && v->is_object()) << "not a JSON object: " << *line;
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return v->get_object();
}

json::object UiPeer::Call(std::string_view method, json::value data, std::string id) {
  if (id.empty()) id = "t" + std::to_string(++next_id_);
  json::object req;
  req["id"] = id;
  req["method"] = method;
  req["data"] = std::move(data);
  Write(json::Write(req) + "\n");
  while (auto line = Read(10s)) {
    // The 10s wait starts afresh for each line read.
    if (line->at("id").as_string() == id && line->at("method").as_string() == method) return *line;
    events.push_back(*line);
  }
  ADD_FAILURE() << "no reply to " << method;
  return {};
}

std::optional<json::object> UiPeer::Event(std::string_view type, std::chrono::milliseconds timeout) {
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->at("data").as_object().at("type").as_string() == type) {
      // Copied first, because erase invalidates the iterator.
      auto e = *it;
      events.erase(it);
      return e;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = Read(left);
    if (!line) return std::nullopt;
    if (line->at("method").as_string() == "message" &&
        line->at("data").as_object().at("type").as_string() == type)
      return line;
    events.push_back(*line);
  }
}

}  // namespace vornik::test
