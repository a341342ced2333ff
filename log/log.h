// The kernel log. A line reaches standard output at or above the current
// level; subscribers receive the lines at or above their own floor (the
// current level unless they asked for another).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vornik::log {

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Silent };

std::string_view LevelText(Level level);  // "debug" ... "silent", else "unknown"
Result<Level> ParseLevel(std::string_view text);  // any case; "invalid log-level"

void SetLevel(Level level);
Level CurrentLevel();

struct Event {
  Level level;
  std::string payload;
};

// A subscriber's queue of up to 200 events. Publishing never waits: an event
// that finds the queue full is dropped and counted, and once the reader has
// caught up it receives one warning saying how many were lost.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Blocks the calling thread until an event arrives; nullopt once
  // unsubscribed and drained. For readers on threads of their own.
  virtual std::optional<Event> Next() = 0;
  // Never blocks: an event if one is queued.
  virtual std::optional<Event> TryNext() = 0;
  // Unsubscribed and drained: TryNext will not return anything again.
  virtual bool Finished() = 0;
  // Called from the publishing thread when an event lands in an empty queue
  // and when the queue closes; must not block. Replaces an earlier one.
  virtual void OnReady(std::function<void()> ready) = 0;
};
// floor: the lowest level delivered; none follows the current level.
std::shared_ptr<Subscription> Subscribe(std::optional<Level> floor = std::nullopt);
// Closes the queue; events already in it are still delivered.
void Unsubscribe(const std::shared_ptr<Subscription>& sub);

// Publishes the message and prints it when its level is enabled.
void Print(Level level, std::string message);

// Whether a line at this level goes anywhere (printed or subscribed), so
// busy paths skip formatting lines nobody takes.
bool Wanted(Level level);

template <class... Args>
void Debugln(std::string_view pattern, const Args&... args) {
  if (Wanted(Level::Debug)) Print(Level::Debug, Sprintf(pattern, args...));
}
template <class... Args>
void Infoln(std::string_view pattern, const Args&... args) {
  if (Wanted(Level::Info)) Print(Level::Info, Sprintf(pattern, args...));
}
template <class... Args>
void Warnln(std::string_view pattern, const Args&... args) {
  if (Wanted(Level::Warning)) Print(Level::Warning, Sprintf(pattern, args...));
}
template <class... Args>
void Errorln(std::string_view pattern, const Args&... args) {
  if (Wanted(Level::Error)) Print(Level::Error, Sprintf(pattern, args...));
}

// The standard-output line for a message, without the trailing newline:
// time="2026-01-02T15:04:05.000000000+01:00" level=info msg="..."
std::string FormatLine(Level level, std::string_view message, std::int64_t unix_nanos);

}  // namespace vornik::log
