// Plays the UI in end-to-end tests: listens, starts core with its address and
// speaks the control channel line by line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tests/support/process.h"

namespace vornik::test {

using namespace std::chrono_literals;

class UiPeer {
 public:
  enum class Via { Tcp, Unix };
  explicit UiPeer(Via via = Via::Tcp);
  ~UiPeer();

  // Starts core (or another build of it) with this peer's address and
  // accepts its connection.
  void Start(const std::vector<std::string>& extra_env = {}, const std::string& binary = CORE_BINARY);
  const std::string& Address() const { return address_; }
  // Takes the next connection from core, as after it restarted itself.
  bool Reaccept(std::chrono::milliseconds timeout = 10s);
  Process& Core() { return *core_; }

  // Writes raw bytes (add the "\n" yourself).
  void Write(std::string_view raw);
  // Sends a request and returns its reply; events seen meanwhile are kept.
  json::object Call(std::string_view method, json::value data = nullptr, std::string id = {});
  // The next line as a JSON object; nullopt on time-out or end of stream.
  std::optional<json::object> Read(std::chrono::milliseconds timeout = 5s);
  // The next event of this type, from those kept or still to come.
  std::optional<json::object> Event(std::string_view type, std::chrono::milliseconds timeout = 5s);
  // Closes the channel, as the UI does when it quits.
  void CloseChannel();

  std::vector<json::object> events;  // events seen while waiting for replies

 private:
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  Via via_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::string address_;
  std::string socket_dir_;
  std::string buffer_;
  std::optional<Process> core_;
  int next_id_ = 0;
};

}  // namespace vornik::test
