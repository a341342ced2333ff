#include "log/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

namespace vornik::log {
namespace {

constexpr std::size_t kQueueSize = 200;

std::atomic<Level> g_level{Level::Info};

class Queue final : public Subscription {
 public:
  std::optional<Event> Next() override {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return !events_.empty() || closed_; });
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    writable_.notify_one();
    return e;
  }

  void Push(const Event& e) {
    std::unique_lock lock(mu_);
    writable_.wait(lock, [&] { return events_.size() < kQueueSize || closed_; });
    if (closed_) return;
    events_.push_back(e);
    readable_.notify_one();
  }

  void CloseQueue() {
    std::lock_guard lock(mu_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable readable_, writable_;
  std::deque<Event> events_;
  bool closed_ = false;
};

// One dispatcher hands each event to every subscriber in publication order.
std::mutex g_dispatch;
std::vector<std::shared_ptr<Queue>> g_subscribers;

bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Silent: return "silent";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto l : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Silent})
    if (lower == LevelText(l)) return l;
  return Error::New("invalid log-level");
}

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level CurrentLevel() { return g_level.load(std::memory_order_relaxed); }

std::shared_ptr<Subscription> Subscribe() {
  auto q = std::make_shared<Queue>();
  std::lock_guard lock(g_dispatch);
  g_subscribers.push_back(q);
  return q;
}

void Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  auto q = std::dynamic_pointer_cast<Queue>(sub);
  if (!q) return;
  // Close first: a publisher waiting on this full queue holds the dispatch lock.
  q->CloseQueue();
  std::lock_guard lock(g_dispatch);
  std::erase(g_subscribers, q);
}

std::string FormatLine(Level level, std::string_view message, std::int64_t unix_nanos) {
  std::time_t secs = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
  long nanos = static_cast<long>(unix_nanos % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;

  std::string line;
  line.reserve(64 + message.size());
  line += fmt::format("time=\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, nanos);
  if (off == 0) {
    line += "Z\"";  // RFC 3339 writes a zero offset as Z
  } else {
    line += fmt::format("{}{:02}:{:02}\"", sign, off / 3600, (off % 3600) / 60);
  }
  line += " level=";
  line += LevelText(level);
  line += " msg=";
  if (NeedsQuoting(message)) {
    AppendQuoted(line, message);
  } else {
    line += message;
  }
  return line;
}

void Print(Level level, std::string message) {
  {
    std::lock_guard lock(g_dispatch);
    Event e{level, message};
    for (auto& q : g_subscribers) q->Push(e);
  }
  if (level < CurrentLevel() || level >= Level::Silent) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = FormatLine(level, message, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vornik::log
