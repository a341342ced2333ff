/*
 * Drives core through one task queue: public calls post closures, a single worker thread runs them
 * in order, and results go back through OnGtk. While it runs, only the worker touches the secret,
 * port, launcher and channel, so the mutex guards just the queue and the quit flag. Start must
 * come first, as it makes the channel that Load, SetMode and Stop test for. Start and Load both
 * end in LoadOn, which falls back to the built-in profile when core rejects the wanted one.
 */
#include "runner/core_host.h"

#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <boost/json.hpp>

namespace quorvex::runner {

namespace json = boost::json;

// Callable from any thread, since GLib locks its main context when a source is added. The heap
// copy carries fn across and is deleted by the destroy callback once the source is removed.
void OnGtk(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

std::string RandomSecret() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (auto& c : s) c = kHex[rd() % 16];
  return s;
}

// A loopback port free at this moment, for the controller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Binding to port 0 makes the system pick a port, and getsockname reads back which. The socket
  // is then closed so that core can bind it; 0 comes back when a step fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The runner remembers the last profile it loaded, beside the kernel's files.
fs::path LastProfileFile(const fs::path& home) { return home / "runner-last-profile"; }

std::optional<std::string> LastProfile(const fs::path& home) {
  std::ifstream in(LastProfileFile(home));
  std::string path;
  if (!std::getline(in, path) || path.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

// LoadOn calls this only after core accepted the profile, so a rejected file is not picked up by
// the next start.
void RememberProfile(const fs::path& home, const std::string& path) {
  std::ofstream out(LastProfileFile(home), std::ios::trunc);
  out << path << "\n";
}

// A zero, fractional or non-numeric value is passed over: mixed-port 0 with port 7890 gives 7890.
// The result is 0 when no key holds a usable port.
int PortOf(const json::object& doc) {
  for (const char* key : {"mixed-port", "port"})
    if (const auto* v = doc.if_contains(key); v && v->is_number()) {
      boost::system::error_code ec;
      auto n = v->to_number<int>(ec);
      if (!ec && n > 0) return n;
    }
  return 0;
}

}  // namespace

CoreHost::CoreHost(fs::path core, fs::path home) : core_(std::move(core)), home_(std::move(home)) {
  worker_ = std::thread([this] { Loop(); });
}

CoreHost::~CoreHost() {
  {
    // Tasks still queued run before the join returns, since Loop leaves only on an empty queue.
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void CoreHost::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  cv_.notify_all();
}

void CoreHost::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without the lock, so Post does not hold up the GTK thread during a long channel call.
    task();
  }
}

// Runs on the worker. Returns nothing, with error set, only when core gave no answer or refused
// the built-in profile; a wanted profile that failed while the built-in one worked is reported in
// warning.
std::optional<Running> CoreHost::LoadOn(const std::optional<std::string>& profile, std::string& error) {
  Running r;
  json::object doc;
  if (profile) {
    fs::path p = fs::absolute(*profile);
    json::value got = channel_->Call("getConfig", json::string(p.string()));
    if (got.is_object()) {
      doc = std::move(got.as_object());
      r.profile = p.string();
    } else {
      r.warning = got.is_string() ? std::string(got.as_string()) : "cannot read " + p.string();
    }
  }
  // An empty r.profile stands for the built-in one, whether none was asked for or the file could
  // not be read.
  if (r.profile.empty()) doc = json::parse(client::kBuiltinProfile).as_object();
  // The window's own controller: loopback only, and a secret nobody else has.
  doc["external-controller"] = "127.0.0.1:" + std::to_string(controller_port_);
  doc["secret"] = secret_;
  doc.erase("external-ui");
  std::string params = R"({"config":)" + json::serialize(doc) + "}";
  json::value answer = channel_->Call("setupConfig", json::string(params));
  if (answer.is_null()) {
    error = "core did not answer";
    return std::nullopt;
  }
  // An empty string means accepted; text is core's reason for refusing.
  if (answer.is_string() && !answer.as_string().empty()) {
    if (r.profile.empty()) {
      error = std::string(answer.as_string());
      return std::nullopt;
    }
    // The built-in profile instead, so that the window still works.
    r.warning = r.profile + ": " + std::string(answer.as_string());
    std::string fallback_error;
    // Recurses once at most: without a profile, a refusal takes the error branch above.
    auto fallback = LoadOn(std::nullopt, fallback_error);
    if (!fallback) {
      error = fallback_error;
      return std::nullopt;
    }
    fallback->warning = r.warning;
    return fallback;
  }
  channel_->Call("startListener");
  if (!r.profile.empty()) RememberProfile(home_, r.profile);
  r.controller = "http://127.0.0.1:" + std::to_string(controller_port_);
  r.secret = secret_;
  r.mixed_port = PortOf(doc);
  r.core_pid = launcher_.Child();
  return r;
}

void CoreHost::Start(std::optional<std::string> profile,
                     std::function<void(std::optional<Running>, std::string)> done) {
  Post([this, profile = std::move(profile), done = std::move(done)]() mutable {
    // Moves done away, so each path through the task may call finish just once.
    auto finish = [&done](std::optional<Running> r, std::string error) {
      OnGtk([done = std::move(done), r = std::move(r), error = std::move(error)] { done(r, error); });
    };
    std::error_code ec;
    fs::create_directories(home_, ec);
    if (ec) return finish(std::nullopt, "cannot create " + home_.string() + ": " + ec.message());
    // Kept in members because each later Load writes the same address and secret into the new
    // profile.
    secret_ = RandomSecret();
    controller_port_ = FreePort();
    if (auto error = launcher_.Start(core_, std::nullopt)) return finish(std::nullopt, *error);
    std::string why;
    auto socket = launcher_.Accept([] { return false; }, why);
    if (!socket) return finish(std::nullopt, why);
    std::string failure;
    channel_ = std::make_unique<client::Channel>(
        std::move(*socket),
        [](const json::object&) {},  // the dashboard reads the kernel through the controller
        [](const std::string& why) { std::fprintf(stderr, "quorvex: %s\n", why.c_str()); });
    json::object init{{"home-dir", home_.string()}, {"version", 1}};
    if (channel_->Call("initTollan", json::string(json::serialize(init))) != json::value(true))
      return finish(std::nullopt, "core refused the home directory " + home_.string());
    if (!profile) profile = LastProfile(home_);
    std::string error;
    auto r = LoadOn(profile, error);
    finish(std::move(r), std::move(error));
  });
}

void CoreHost::Load(std::string profile, std::function<void(std::optional<Running>, std::string)> done) {
  Post([this, profile = std::move(profile), done = std::move(done)]() mutable {
    std::optional<Running> r;
    std::string error = "core is not running";
    // On success error may still hold its preset text, so done has to test r first.
    if (channel_) r = LoadOn(profile, error);
    OnGtk([done = std::move(done), r = std::move(r), error = std::move(error)] { done(r, error); });
  });
}

void CoreHost::SetMode(std::string mode) {
  Post([this, mode = std::move(mode)] {
    if (!channel_) return;
    json::object update{{"mode", mode}};
    json::value answer = channel_->Call("updateConfig", json::string(json::serialize(update)));
    if (!answer.is_string()) return;
    if (answer.as_string().empty())
      std::printf("quorvex: mode %s\n", mode.c_str());
    else
      std::printf("quorvex: mode not changed: %s\n", std::string(answer.as_string()).c_str());
    std::fflush(stdout);
  });
}

// Queued behind earlier tasks, so the caller does not block. The two requests can wait up to 10
// seconds together. done is called even if core was never started.
void CoreHost::Stop(std::function<void()> done) {
  Post([this, done = std::move(done)]() mutable {
    if (channel_) {
      // Bounded: a stuck kernel must not keep the window from closing.
      channel_->Resume();
      channel_->Call("stopListener", nullptr, std::chrono::seconds(5));
      channel_->Call("shutdown", nullptr, std::chrono::seconds(5));
      channel_.reset();  // closing the channel ends core
    }
    launcher_.Reap();
    OnGtk(std::move(done));
  });
}

}  // namespace quorvex::runner
