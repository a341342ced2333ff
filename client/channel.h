// The UI's side of the control channel, shared by quorvex-cli and the desktop
// runner: a private socket that core connects back to, core started on it
// (itself or through the helper service), and requests paired with their
// replies while events go to a handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

namespace quorvex::client {

namespace json = boost::json;
namespace fs = std::filesystem;
using Local = boost::asio::local::stream_protocol;

// Mixed port 7890 on loopback, everything DIRECT.
inline constexpr const char* kBuiltinProfile =
    R"({"mixed-port":7890,"bind-address":"127.0.0.1","allow-lan":false,)"
    R"("mode":"rule","log-level":"info","rules":["MATCH,DIRECT"]})";

// $XDG_CONFIG_HOME/quorvex, else ~/.config/quorvex.
fs::path DefaultHome();

// core beside the running program, else the one the build made.
fs::path DefaultCore(const char* built = nullptr);

class Channel {
 public:
  // Called on the reader thread with each event's {type, data}.
  using EventHandler = std::function<void(const json::object&)>;
  // Called on failures the caller cannot recover from (core gone, no answer).
  using FailHandler = std::function<void(const std::string&)>;

  Channel(Local::socket socket, EventHandler on_event, FailHandler on_fail);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Wakes every waiting Call, which then answers null; later Calls too.
  void Interrupt();
  bool Interrupted();
  // Calls wait again (for the last requests of a stop); they give up quietly.
  void Resume();
  bool Closed();

  // The reply's data; null when interrupted or, once resumed, on any failure.
  json::value Call(const std::string& method, json::value data = nullptr,
                   std::chrono::milliseconds limit = std::chrono::minutes(2));

 private:
  void ReadLoop();
  json::value Failed(const std::string& why);

  Local::socket socket_;
  EventHandler on_event_;
  FailHandler on_fail_;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json::value> replies_;
  bool closed_ = false;
  bool interrupted_ = false;
  bool quiet_ = false;
  std::atomic<int> next_id_{0};
};

// One request to the helper service; its answer text, or nullopt with the
// reason in error.
std::optional<std::string> CallHelper(const std::string& socket_path, boost::beast::http::verb verb,
                                      const std::string& target, const std::string& body, std::string& error);

// Waits a few seconds for core to end, then makes it end.
void Reap(pid_t child);

// core started on a private socket of this user, until it connects back.
class CoreLauncher {
 public:
  CoreLauncher() = default;
  ~CoreLauncher();
  CoreLauncher(const CoreLauncher&) = delete;
  CoreLauncher& operator=(const CoreLauncher&) = delete;

  // Listens and starts core (through the helper when one is named); signals
  // in `unblock` are unblocked in the child. nullopt on success.
  std::optional<std::string> Start(const fs::path& core, const std::optional<std::string>& helper,
                                   const sigset_t* unblock = nullptr);
  // Waits for core's connection while stop() is false. nullopt when core
  // ended first (why says how) or stop() turned true (why stays empty).
  std::optional<Local::socket> Accept(const std::function<bool()>& stop, std::string& why);

  // Ends core at once: our child, or the helper's.
  void Kill();
  // After the channel is closed: waits for our own child to end.
  void Reap();
  pid_t Child() const { return child_; }

 private:
  void RemoveSocket();
  boost::asio::io_context io_;
  std::optional<Local::acceptor> acceptor_;
  std::string dir_;
  std::optional<std::string> helper_;
  pid_t child_ = -1;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quorvex::client
