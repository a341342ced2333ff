#include "log/log.h"

#include "common/timefmt.h"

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
std::atomic<std::size_t> g_subscriber_count{0};  // read without the lock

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
  g_subscriber_count.store(g_subscribers.size(), std::memory_order_relaxed);
  return q;
}

bool Wanted(Level level) {
  return g_subscriber_count.load(std::memory_order_relaxed) != 0 ||
         (level >= CurrentLevel() && level < Level::Silent);
}

void Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  auto q = std::dynamic_pointer_cast<Queue>(sub);
  if (!q) return;
  // Close first: a publisher waiting on this full queue holds the dispatch lock.
  q->CloseQueue();
  std::lock_guard lock(g_dispatch);
  std::erase(g_subscribers, q);
  g_subscriber_count.store(g_subscribers.size(), std::memory_order_relaxed);
}

std::string FormatLine(Level level, std::string_view message, std::int64_t unix_nanos) {
  std::string line;
  line.reserve(64 + message.size());
  line += "time=\"";
  AppendRFC3339(line, unix_nanos, false);
  line += '"';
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
