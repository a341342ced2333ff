/*
 * Starts core on a private Unix socket and then talks to it in JSON, one message per line.
 * CoreLauncher goes first: Start listens and launches, Accept yields the connected socket, and a
 * Channel is built on it. Call writes a request and sleeps until the reader thread files the reply
 * under the same id; messages without an id go to the event handler. mu_ guards the replies and
 * state flags, while write_mu_ only keeps outgoing lines whole. The launcher owns the socket's
 * io_context and must outlive the Channel, and its Reap belongs after the Channel is destroyed.
 */
#include "client/channel.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace quorvex::client {

namespace asio = boost::asio;

// A variable that is set but empty counts as unset.
fs::path DefaultHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "quorvex";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "quorvex";
  return fs::current_path() / "quorvex";
}

// Later choices override earlier ones: the build's path applies only when no core sits beside the
// program, and QUORVEX_CORE beats both without a check that it exists.
fs::path DefaultCore(const char* built) {
  std::error_code ec;
  fs::path core = fs::canonical("/proc/self/exe", ec).parent_path() / "core";
  if (built && !fs::exists(core, ec)) core = built;
  if (const char* env = std::getenv("QUORVEX_CORE"); env && *env) core = env;
  return core;
}

Channel::Channel(Local::socket socket, EventHandler on_event, FailHandler on_fail)
    : socket_(std::move(socket)), on_event_(std::move(on_event)), on_fail_(std::move(on_fail)) {
  // Started in the body, not the initializer list, because the mutex, condition variable and reply
  // map are declared after reader_ and must exist before ReadLoop uses them.
  reader_ = std::thread([this] { ReadLoop(); });
}

Channel::~Channel() {
  boost::system::error_code ec;
  // Wakes the reader out of its blocking read; without this the join would wait for core to close
  // its end.
  socket_.shutdown(Local::socket::shutdown_both, ec);
  if (reader_.joinable()) reader_.join();
}

// The flag stays set until Resume. The socket is left alone, so the reader keeps taking in replies
// and events.
void Channel::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

bool Channel::Interrupted() {
  std::lock_guard lock(mu_);
  return interrupted_;
}

void Channel::Resume() {
  std::lock_guard lock(mu_);
  interrupted_ = false;
  // Never cleared again: from here on failures give null without reaching on_fail_.
  quiet_ = true;
}

bool Channel::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// Takes mu_ itself, so a caller must release that lock first. The handler runs after mu_ is
// dropped.
json::value Channel::Failed(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (quiet_) return nullptr;
  }
  if (on_fail_) on_fail_(why);
  return nullptr;
}

json::value Channel::Call(const std::string& method, json::value data, std::chrono::milliseconds limit) {
  if (Interrupted()) return nullptr;
  std::string id = std::to_string(++next_id_);
  json::object req{{"id", id}, {"method", method}, {"data", std::move(data)}};
  // The serializer escapes newlines inside strings, so the one added here is the only one and
  // marks the end of the request.
  std::string line = json::serialize(req) + "\n";
  {
    std::lock_guard lock(write_mu_);
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(line), ec);
    if (ec) return Failed("core is gone: " + ec.message());
  }
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a reply that arrived between the write and this
  // point is not missed.
  if (!cv_.wait_for(lock, limit, [&] { return replies_.count(id) || closed_ || interrupted_; })) {
    lock.unlock();
    return Failed("no answer from core to " + method);
  }
  // A reply that is present wins even if the channel was closed or interrupted meanwhile.
  if (!replies_.count(id)) {
    if (quiet_ || interrupted_) return nullptr;
    lock.unlock();
    return Failed("core closed the channel");
  }
  json::value v = std::move(replies_[id]);
  replies_.erase(id);
  return v;
}

void Channel::ReadLoop() {
  asio::streambuf buf;
  for (;;) {
    boost::system::error_code ec;
    // n counts up to and including the newline, but the buffer may hold more. With "A\nBC" read, n
    // is 2 and "BC" stays for the next round.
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
    } else if (const auto* data = o.if_contains("data"); data && data->is_object() && on_event_) {
      // Runs on the reader thread without mu_. A handler must not wait in Call, since the reply
      // could only be read by this same thread.
      on_event_(data->as_object());
    }
  }
  std::lock_guard lock(mu_);
  // Releases the calls still waiting, as no further reply can come.
  closed_ = true;
  cv_.notify_all();
}

// Makes one blocking HTTP/1.1 exchange over a fresh local socket. Every nullopt return sets error
// first; an empty body with status 200 is still a success.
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

// Allows 50 x 100 ms = 5 s for a voluntary exit, then 2 s after SIGTERM, then uses SIGKILL and
// waits without limit so that no zombie remains.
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

CoreLauncher::~CoreLauncher() { RemoveSocket(); }

// Can be called repeatedly: Accept calls it early and the destructor again, when both members are
// already empty.
void CoreLauncher::RemoveSocket() {
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::optional<std::string> CoreLauncher::Start(const fs::path& core, const std::optional<std::string>& helper,
                                               const sigset_t* unblock) {
  if (!fs::exists(core)) return "core not found at " + core.string();
  // A private directory for the channel socket: only this user may connect.
  std::string dir = (fs::temp_directory_path() / "quorvex-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return std::string("cannot create a private directory for the channel");
  // Stored only once mkdtemp has filled in the real name, so RemoveSocket deletes nothing but a
  // directory created here.
  dir_ = dir;
  ::chmod(dir_.c_str(), 0700);
  fs::path socket_path = fs::path(dir_) / "channel.sock";
  boost::system::error_code ec;
  acceptor_.emplace(io_);
  acceptor_->open(Local(), ec);
  if (!ec) acceptor_->bind(Local::endpoint(socket_path.string()), ec);
  // Listening comes before the launch so that core finds the socket ready when it connects.
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen for core: " + ec.message();
  // Lets Accept poll, checking between attempts for a stop request or a dead child.
  acceptor_->non_blocking(true);
  helper_ = helper;
  started_ = std::chrono::steady_clock::now();
  if (helper) {
    // core runs as this user, so it can reach the private socket.
    json::object start{{"path", fs::absolute(core).string()}, {"arg", socket_path.string()}};
    std::string error;
    auto answer = CallHelper(*helper, boost::beast::http::verb::post, "/start", json::serialize(start), error);
    if (!answer) return error;
    // An empty answer means started; any text is the reason it was not.
    if (!answer->empty()) return "the helper did not start core: " + *answer;
    return std::nullopt;
  }
  child_ = ::fork();
  if (child_ < 0) return std::string("cannot start core");
  if (child_ == 0) {
    ::setpgid(0, 0);
    // The signal mask survives fork and exec, so without this core would inherit the caller's
    // blocked signals.
    if (unblock) pthread_sigmask(SIG_UNBLOCK, unblock, nullptr);
    ::execl(core.c_str(), core.c_str(), socket_path.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _Exit skips the exit handlers and stdio flushing copied from
    // the parent.
    std::_Exit(127);
  }
  return std::nullopt;
}

std::optional<Local::socket> CoreLauncher::Accept(const std::function<bool()>& stop, std::string& why) {
  Local::socket socket(io_);
  for (;;) {
    boost::system::error_code ec;
    acceptor_->accept(socket, ec);
    if (!ec) break;
    int status = 0;
    // Our own child can be checked directly. Under the helper there is no child to wait on, so 20
    // seconds since Start counts as ended.
    bool ended = child_ > 0 ? ::waitpid(child_, &status, WNOHANG) == child_
                            : std::chrono::steady_clock::now() - started_ > std::chrono::seconds(20);
    // waitpid has already collected it; forgetting the pid keeps Kill and Reap from signalling an
    // unrelated process that reuses the number.
    if (ended && child_ > 0) child_ = -1;
    if (stop() || ended) {
      RemoveSocket();
      if (!ended) {
        why.clear();
        if (child_ > 0) {
          ::kill(child_, SIGTERM);  // no channel to close yet
          client::Reap(child_);
          child_ = -1;
        } else {
          Kill();
        }
        return std::nullopt;
      }
      why = "core ended before it connected";
      if (helper_) {
        std::string error;
        Kill();
        // If the logs cannot be fetched, the reason for that is reported in their place.
        std::string out = CallHelper(*helper_, boost::beast::http::verb::get, "/logs", "", error).value_or(error);
        if (!out.empty()) why += "; its error output:\n" + out;
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An established connection no longer needs the socket's name or its listener.
  RemoveSocket();
  // Channel relies on reads and writes that block.
  socket.non_blocking(false);
  return socket;
}

// A child of our own is only signalled here and stays recorded, so Reap can still collect it.
void CoreLauncher::Kill() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
  } else if (helper_) {
    std::string error;
    CallHelper(*helper_, boost::beast::http::verb::post, "/stop", "", error);
  }
}

void CoreLauncher::Reap() {
  if (child_ > 0) client::Reap(child_);
  child_ = -1;
}

}  // namespace quorvex::client
