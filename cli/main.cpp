// quorvex-cli: what the desktop UI does, from a terminal.
//
//   quorvex-cli run [PROFILE] [--home DIR] [--core PATH] [--helper SOCKET]
//
// Listens on a private local socket, starts core (itself, or through the
// helper service when core needs network rights the user lacks, as TUN
// does), loads the profile (or a
// built-in one: mixed port 7890 on loopback, everything DIRECT), turns the
// listeners on, prints the kernel log and a traffic line every second, and
// on Ctrl-C stops listening and shuts the kernel down.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Local = asio::local::stream_protocol;
namespace fs = std::filesystem;

constexpr const char* kDefaultProfile = R"({"mixed-port":7890,"bind-address":"127.0.0.1","allow-lan":false,)"
                                        R"("mode":"rule","log-level":"info","rules":["MATCH,DIRECT"]})";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "quorvex-cli: %s\n", message.c_str());
  std::exit(1);
}

void Usage() {
  std::fputs(
      "usage: quorvex-cli run [PROFILE] [--home DIR] [--core PATH] [--helper SOCKET]\n"
      "  PROFILE      a profile file (YAML or JSON); without one, a built-in profile\n"
      "               serves a mixed HTTP/SOCKS port on 127.0.0.1:7890, everything DIRECT\n"
      "  --home DIR   the kernel's home directory (default: $XDG_CONFIG_HOME/quorvex\n"
      "               or ~/.config/quorvex)\n"
      "  --core PATH  the core program (default: core beside this program)\n"
      "  --helper SOCKET\n"
      "               have the helper service listening there start core, with the\n"
      "               network rights TUN needs (e.g. /run/quorvex/helper.sock)\n",
      stderr);
}

fs::path DefaultHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "quorvex";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "quorvex";
  return fs::current_path() / "quorvex";
}

// The control channel from the UI's side: requests wait for their reply;
// forwarded log events, when asked for, are printed as they come.
class Channel {
 public:
  explicit Channel(Local::socket socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~Channel() {
    boost::system::error_code ec;
    socket_.shutdown(Local::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }

  // Wakes every waiting Call, which then answers null; later Calls too.
  void Interrupt() {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  bool Interrupted() {
    std::lock_guard lock(mu_);
    return interrupted_;
  }
  // Calls wait again (for the last requests of a stop); they give up quietly.
  void Resume() {
    std::lock_guard lock(mu_);
    interrupted_ = false;
    quiet_ = true;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  json::value Call(const std::string& method, json::value data = nullptr,
                   std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    if (Interrupted()) return nullptr;
    std::string id = std::to_string(++next_id_);
    json::object req{{"id", id}, {"method", method}, {"data", std::move(data)}};
    std::string line = json::serialize(req) + "\n";
    {
      std::lock_guard lock(write_mu_);
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(line), ec);
      if (ec) {
        std::lock_guard state(mu_);
        if (quiet_) return nullptr;
        Fail("core is gone: " + ec.message());
      }
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return replies_.count(id) || closed_ || interrupted_; })) {
      if (quiet_) return nullptr;
      Fail("no answer from core to " + method);
    }
    if (quiet_ && !replies_.count(id)) return nullptr;
    if (interrupted_ && !replies_.count(id)) return nullptr;
    if (!replies_.count(id)) Fail("core closed the channel");
    json::value v = std::move(replies_[id]);
    replies_.erase(id);
    return v;
  }

 private:
  void ReadLoop() {
    asio::streambuf buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = asio::read_until(socket_, buf, '\n', ec);
      if (ec) break;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      boost::system::error_code perr;
      json::value v = json::parse(line, perr);
      if (perr || !v.is_object()) continue;
      auto& o = v.as_object();
      const auto* id = o.if_contains("id");
      if (id && id->is_string() && !id->as_string().empty()) {
        std::lock_guard lock(mu_);
        replies_[std::string(id->as_string())] = o["data"];
        cv_.notify_all();
      } else if (const auto* data = o.if_contains("data"); data && data->is_object()) {
        PrintEvent(data->as_object());
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  static void PrintEvent(const json::object& message) {
    const auto* type = message.if_contains("type");
    const auto* data = message.if_contains("data");
    if (!type || !type->is_string() || !data) return;
    if (type->as_string() == "log" && data->is_object()) {
      const auto& d = data->as_object();
      const auto* level = d.if_contains("LogLevel") ? d.if_contains("LogLevel") : d.if_contains("level");
      const auto* payload = d.if_contains("Payload") ? d.if_contains("Payload") : d.if_contains("payload");
      std::string lv = level && level->is_string() ? std::string(level->as_string()) : "info";
      std::string text = payload && payload->is_string() ? std::string(payload->as_string()) : json::serialize(d);
      std::printf("[%s] %s\n", lv.c_str(), text.c_str());
      std::fflush(stdout);
    }
  }

  Local::socket socket_;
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

std::string HumanRate(std::int64_t bytes) {
  const char* units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 3) v /= 1024, ++u;
  char out[32];
  std::snprintf(out, sizeof out, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return out;
}

// Ctrl-C and SIGTERM, taken by a thread of their own so that every wait of
// the program (core connecting, a request, the run itself) ends on them.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  const sigset_t& Set() const { return set_; }

  // The first signal calls on_stop; a second one ends the program at once.
  void Watch(std::function<void()> on_stop, std::function<void()> on_second) {
    thread_ = std::thread([this, on_stop = std::move(on_stop), on_second = std::move(on_second)] {
      int sig = 0;
      sigwait(&set_, &sig);
      {
        std::lock_guard lock(mu_);
        stopped_ = true;
      }
      cv_.notify_all();
      on_stop();
      sigwait(&set_, &sig);
      on_second();
    });
    thread_.detach();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Waits for the first signal, or until done() holds (checked every 200 ms).
  void WaitUntilStopped(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    while (!stopped_ && !done()) cv_.wait_for(lock, std::chrono::milliseconds(200));
  }

 private:
  sigset_t set_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// One request to the helper service; its answer text, or nullopt with the
// reason in error.
std::optional<std::string> CallHelper(const std::string& socket_path, boost::beast::http::verb verb,
                                      const std::string& target, const std::string& body, std::string& error) {
  namespace http = boost::beast::http;
  asio::io_context io;
  Local::socket socket(io);
  boost::system::error_code ec;
  socket.connect(Local::endpoint(socket_path), ec);
  if (ec) {
    error = "cannot reach the helper at " + socket_path + ": " + ec.message();
    return std::nullopt;
  }
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "helper");
  if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(socket, buffer, res, ec);
  if (ec) {
    error = "the helper did not answer: " + ec.message();
    return std::nullopt;
  }
  if (res.result() != http::status::ok) {
    error = "the helper refused: " + res.body();
    return std::nullopt;
  }
  return res.body();
}

// Waits for core to end, then makes it end.
void Reap(pid_t child) {
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(child, SIGTERM);
  for (int i = 0; i < 20; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

int Run(std::optional<std::string> profile, fs::path home, fs::path core, std::optional<std::string> helper) {
  std::error_code fec;
  fs::create_directories(home, fec);
  if (fec) Fail("cannot create the home directory " + home.string() + ": " + fec.message());
  if (!fs::exists(core)) Fail("core not found at " + core.string() + " (use --core)");

  // A private directory for the channel socket: only this user may connect.
  std::string dir_template = (fs::temp_directory_path() / "quorvex-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) Fail("cannot create a private directory for the channel");
  fs::path socket_path = fs::path(dir_template) / "channel.sock";
  ::chmod(dir_template.c_str(), 0700);

  asio::io_context io;
  Local::acceptor acceptor(io, Local::endpoint(socket_path.string()));

  // Ctrl-C reaches this program only; core ends when the channel closes.
  Signals signals;
  pid_t child = -1;  // none when the helper started core
  if (helper) {
    // core runs as this user, so it can reach the private socket.
    json::object start{{"path", fs::absolute(core).string()}, {"arg", socket_path.string()}};
    std::string error;
    auto answer = CallHelper(*helper, boost::beast::http::verb::post, "/start", json::serialize(start), error);
    if (!answer) Fail(error);
    if (!answer->empty()) Fail("the helper did not start core: " + *answer);
  } else {
    child = ::fork();
    if (child < 0) Fail("cannot start core");
    if (child == 0) {
      ::setpgid(0, 0);
      pthread_sigmask(SIG_UNBLOCK, &signals.Set(), nullptr);
      ::execl(core.c_str(), core.c_str(), socket_path.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  // Ends core at once: the helper's or our own.
  auto kill_core = [child, helper] {
    if (child > 0) {
      ::kill(child, SIGKILL);
    } else {
      std::string error;
      CallHelper(*helper, boost::beast::http::verb::post, "/stop", "", error);
    }
  };
  // core ends by itself once the channel closes; only our own child is ours to reap.
  auto reap = [child] {
    if (child > 0) Reap(child);
  };
  auto started = std::chrono::steady_clock::now();
  std::optional<Channel> open;
  std::mutex open_mu;  // the channel, for the signal thread
  signals.Watch(
      [&] {
        std::printf("\nquorvex-cli: stopping\n");
        std::fflush(stdout);
        std::lock_guard lock(open_mu);
        if (open) open->Interrupt();
      },
      [kill_core] {
        // A second Ctrl-C: no more waiting.
        kill_core();
        std::_Exit(130);
      });

  // core connects within moments; waiting is interrupted by a signal.
  acceptor.non_blocking(true);
  Local::socket socket(io);
  for (;;) {
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (!ec) break;
    int status = 0;
    bool ended = child > 0 ? ::waitpid(child, &status, WNOHANG) == child
                           : std::chrono::steady_clock::now() - started > std::chrono::seconds(20);
    if (signals.Stopped() || ended) {
      fs::remove_all(dir_template, fec);
      if (!signals.Stopped()) {
        std::string why;
        if (helper) {
          std::string error;
          kill_core();
          why = CallHelper(*helper, boost::beast::http::verb::get, "/logs", "", error).value_or(error);
        }
        Fail("core ended before it connected" + (why.empty() ? "" : "; its error output:\n" + why));
      }
      if (child > 0) {
        ::kill(child, SIGTERM);  // no channel to close yet
        Reap(child);
      } else {
        kill_core();
      }
      return 130;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  acceptor.close();
  fs::remove_all(dir_template, fec);
  socket.non_blocking(false);

  {
    std::lock_guard lock(open_mu);
    open.emplace(std::move(socket));
    if (signals.Stopped()) open->Interrupt();
  }
  Channel& channel = *open;
  auto finish = [&](int code) {
    {
      std::lock_guard lock(open_mu);
      open.reset();  // closing the channel ends core
    }
    reap();
    return code;
  };

  json::object init{{"home-dir", home.string()}, {"version", 1}};
  json::value inited = channel.Call("initTollan", json::string(json::serialize(init)));
  if (channel.Interrupted()) return finish(130);
  if (inited != json::value(true)) Fail("core refused the home directory " + home.string());

  json::value doc;
  if (profile) {
    fs::path p = fs::absolute(*profile);
    json::value got = channel.Call("getConfig", json::string(p.string()));
    if (channel.Interrupted()) return finish(130);
    if (!got.is_object()) Fail(got.is_string() ? std::string(got.as_string()) : "cannot read " + p.string());
    doc = std::move(got);
  } else {
    doc = json::parse(kDefaultProfile);
  }
  // Setup parameters travel as text; the kernel reads the numbers exactly.
  std::string params = R"({"config":)" + json::serialize(doc) + "}";
  json::value answer = channel.Call("setupConfig", json::string(params));
  if (channel.Interrupted()) return finish(130);
  if (answer.is_string() && !answer.as_string().empty())
    std::fprintf(stderr, "quorvex-cli: the profile did not load, the built-in one runs instead: %s\n",
                 std::string(answer.as_string()).c_str());
  // core writes the kernel log to the standard output it shares with us.
  channel.Call("startListener");
  if (channel.Interrupted()) return finish(130);
  std::printf("quorvex-cli: kernel running (home %s). Ctrl-C stops.\n", home.string().c_str());
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (stop) break;
      json::value t = channel.Call("getTraffic");
      if (!t.is_string()) continue;
      boost::system::error_code ec;
      json::value rec = json::parse(t.as_string(), ec);
      if (ec || !rec.is_object()) continue;
      auto num = [&](const char* k) -> std::int64_t {
        const auto* v = rec.as_object().if_contains(k);
        return v && v->is_int64() ? v->as_int64() : 0;
      };
      if (num("up") || num("down")) {
        std::printf("traffic: up %s, down %s\n", HumanRate(num("up")).c_str(), HumanRate(num("down")).c_str());
        std::fflush(stdout);
      }
    }
  });

  signals.WaitUntilStopped([&] { return channel.Closed(); });
  stop = true;
  traffic.join();
  if (channel.Closed()) {
    std::fprintf(stderr, "quorvex-cli: core closed the channel\n");
    return finish(1);
  }
  // A clean stop asks the kernel to let go of its ports first; the channel is
  // interrupted by then, so these are sent on a fresh footing with a bound.
  channel.Resume();
  channel.Call("stopListener", nullptr, std::chrono::seconds(5));
  channel.Call("shutdown", nullptr, std::chrono::seconds(5));
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "run") {
    Usage();
    return 2;
  }
  std::optional<std::string> profile;
  std::optional<std::string> helper;
  fs::path home = DefaultHome();
  fs::path core = fs::canonical("/proc/self/exe").parent_path() / "core";
#ifdef QUORVEX_BUILT_CORE
  if (!fs::exists(core)) core = QUORVEX_BUILT_CORE;
#endif
  if (const char* env = std::getenv("QUORVEX_CORE"); env && *env) core = env;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--home" || a == "--core") && i + 1 < argc) {
      (a == "--home" ? home : core) = argv[++i];
    } else if (a == "--helper" && i + 1 < argc) {
      helper = argv[++i];
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      Usage();
      return 2;
    } else if (!profile) {
      profile = a;
    } else {
      Usage();
      return 2;
    }
  }
  return Run(profile, home, core, helper);
}
