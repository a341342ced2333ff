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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "client/channel.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using quorvex::client::Channel;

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

// Forwarded log events, printed as they come.
void PrintEvent(const json::object& message) {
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

int Run(std::optional<std::string> profile, fs::path home, fs::path core, std::optional<std::string> helper) {
  std::error_code fec;
  fs::create_directories(home, fec);
  if (fec) Fail("cannot create the home directory " + home.string() + ": " + fec.message());
  if (!fs::exists(core)) Fail("core not found at " + core.string() + " (use --core)");

  // Ctrl-C reaches this program only; core ends when the channel closes.
  Signals signals;
  quorvex::client::CoreLauncher launcher;  // holds the channel's socket: outlives it
  if (auto error = launcher.Start(core, helper, &signals.Set())) Fail(*error);
  std::optional<Channel> open;
  std::mutex open_mu;  // the channel, for the signal thread
  signals.Watch(
      [&] {
        std::printf("\nquorvex-cli: stopping\n");
        std::fflush(stdout);
        std::lock_guard lock(open_mu);
        if (open) open->Interrupt();
      },
      [&launcher] {
        // A second Ctrl-C: no more waiting.
        launcher.Kill();
        std::_Exit(130);
      });

  // core connects within moments; waiting is interrupted by a signal.
  std::string why;
  auto socket = launcher.Accept([&] { return signals.Stopped(); }, why);
  if (!socket) {
    if (!why.empty()) Fail(why);
    return 130;
  }
  {
    std::lock_guard lock(open_mu);
    open.emplace(std::move(*socket), PrintEvent, [](const std::string& why) { Fail(why); });
    if (signals.Stopped()) open->Interrupt();
  }
  Channel& channel = *open;
  auto finish = [&](int code) {
    {
      std::lock_guard lock(open_mu);
      open.reset();  // closing the channel ends core
    }
    launcher.Reap();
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
    doc = json::parse(quorvex::client::kBuiltinProfile);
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
  fs::path home = quorvex::client::DefaultHome();
  fs::path core = quorvex::client::DefaultCore(QUORVEX_BUILT_CORE);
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
