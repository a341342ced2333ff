/*
 * Hands log lines to two kinds of taker: the subscribers' queues and standard output. Print first
 * pushes the event, under g_dispatch, into the queues that accept its level, then formats and
 * writes the line if the current level allows it. Subscribe and Unsubscribe change the list under
 * the same lock and recompute two atomics, from which Wanted and Print tell without locking
 * whether a subscriber could take a line. Lock order is g_dispatch, then a queue's own lock.
 */
#include "log/log.h"

#include "common/timefmt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vornik::log {
namespace {

constexpr std::size_t kQueueSize = 200;

std::atomic<Level> g_level{Level::Info};

// Publishers only ever hold the queue's lock for a push; the reader waits, if
// at all, on its own thread or through OnReady.
class Queue final : public Subscription {
 public:
  explicit Queue(std::optional<Level> floor) : floor_(floor) {}

  // Without a floor the current level is read at each event, so SetLevel takes effect on such
  // subscribers at once.
  bool Accepts(Level level) const {
    return level < Level::Silent && level >= (floor_ ? *floor_ : CurrentLevel());
  }
  std::optional<Level> Floor() const { return floor_; }

  std::optional<Event> Next() override {
    std::unique_lock lock(mu_);
    // dropped_ is part of the condition because a drained queue may still owe the reader its drop
    // warning; Finished waits for that warning too.
    readable_.wait(lock, [&] { return !events_.empty() || dropped_ || closed_; });
    return PopLocked();
  }

  std::optional<Event> TryNext() override {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  bool Finished() override {
    std::lock_guard lock(mu_);
    return closed_ && events_.empty() && !dropped_;
  }

  // Does not call ready for events already queued, and Push calls it only when the queue was
  // empty, so a reader has to drain with TryNext after registering and after each call.
  void OnReady(std::function<void()> ready) override {
    std::lock_guard lock(mu_);
    ready_ = std::make_shared<std::function<void()>>(std::move(ready));
  }

  void Push(Event e) {
    std::shared_ptr<std::function<void()>> ready;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // The newest event is lost, not the oldest: with 200 queued, three more only raise dropped_
      // to 3, and the reader gets its 200 events, then one warning for 3 lines.
      if (events_.size() >= kQueueSize) {
        ++dropped_;
        return;
      }
      if (events_.empty() && !dropped_) ready = ready_;
      events_.push_back(std::move(e));
    }
    readable_.notify_one();
    // Called after mu_ is released, so ready may call TryNext. Print still holds g_dispatch here,
    // which is not recursive, so ready must not log, subscribe or unsubscribe.
    if (ready) (*ready)();
  }

  void CloseQueue() {
    std::shared_ptr<std::function<void()>> ready;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ready = ready_;
    }
    readable_.notify_all();
    if (ready) (*ready)();
  }

 private:
  std::optional<Event> PopLocked() {
    if (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      return e;
    }
    if (dropped_) {
      // Said once the reader has caught up, so it lands where the gap is.
      auto n = std::exchange(dropped_, 0);
      return Event{Level::Warning, Sprintf("[Log] %d lines dropped: the log reader fell behind", n)};
    }
    return std::nullopt;
  }

  const std::optional<Level> floor_;
  std::mutex mu_;
  std::condition_variable readable_;
  std::deque<Event> events_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> ready_;
};

std::mutex g_dispatch;  // held only while handing one event to the queues
std::vector<std::shared_ptr<Queue>> g_subscribers;
// Read without the lock: whether any subscriber follows the current level,
// and the lowest fixed floor (Silent when none).
std::atomic<bool> g_following{false};
std::atomic<Level> g_fixed_floor{Level::Silent};

// The caller holds g_dispatch. Subscribers with no floor, Warning and Debug give following true
// and fixed Debug; with no subscribers fixed stays Silent, which no printable level reaches.
void RecountLocked() {
  bool following = false;
  Level fixed = Level::Silent;
  for (const auto& q : g_subscribers) {
    if (auto f = q->Floor()) {
      fixed = std::min(fixed, *f);
    } else {
      following = true;
    }
  }
  g_following.store(following, std::memory_order_relaxed);
  g_fixed_floor.store(fixed, std::memory_order_relaxed);
}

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

std::shared_ptr<Subscription> Subscribe(std::optional<Level> floor) {
  auto q = std::make_shared<Queue>(floor);
  std::lock_guard lock(g_dispatch);
  g_subscribers.push_back(q);
  RecountLocked();
  return q;
}

// At current level Info with a subscriber whose floor is Debug, a Debug line is wanted, though
// Print will not write it to standard output.
bool Wanted(Level level) {
  if (level >= Level::Silent) return false;
  // Printed lines and following subscribers share the current level.
  return level >= CurrentLevel() || level >= g_fixed_floor.load(std::memory_order_relaxed);
}

void Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  auto q = std::dynamic_pointer_cast<Queue>(sub);
  if (!q) return;
  {
    std::lock_guard lock(g_dispatch);
    std::erase(g_subscribers, q);
    RecountLocked();
  }
  // Runs after the queue has left the list, so Print cannot push to it any more, and with
  // g_dispatch released, so other threads' logging does not wait for the ready callback.
  q->CloseQueue();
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
  if (level >= Level::Silent) return;
  if (g_following.load(std::memory_order_relaxed) || level >= g_fixed_floor.load(std::memory_order_relaxed)) {
    std::lock_guard lock(g_dispatch);
    for (auto& q : g_subscribers)
      if (q->Accepts(level)) q->Push(Event{level, message});
  }
  if (level < CurrentLevel()) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = FormatLine(level, message, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Added before the write so that the line goes out in one fwrite, which locks the stream; lines
  // from several threads do not mix.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vornik::log
