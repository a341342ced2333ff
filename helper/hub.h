// The helper's HTTP API on a local socket: "/ping", "/start", "/stop",
// "/replace_core" and "/logs", for root and the members of one group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace quorvex::helper {

struct Settings {
  std::filesystem::path dir;   // where allowed_core.sha256 lives: the helper's own directory
  std::filesystem::path core;  // the installed core, the only file "replace_core" replaces
  std::string release_key;     // PEM of the key that signs core packages
  std::optional<gid_t> group;  // whose members may call besides root
  std::string group_name;
  std::chrono::milliseconds grace{5000};  // for core to end after SIGTERM
};

class Hub {
 public:
  explicit Hub(Settings settings);
  ~Hub();
  // Accepts callers until the acceptor closes.
  boost::asio::awaitable<void> Serve(boost::asio::local::stream_protocol::acceptor acceptor);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvex::helper
