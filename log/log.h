// The kernel log. Every call publishes an event to the in-process stream
// whatever the level; the line reaches standard output only at or above the
// current level.
#pragma once

#include <cstdint>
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

// A subscriber's queue of up to 200 events. Publishing waits while it is full.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Blocks until an event arrives; nullopt once unsubscribed and drained.
  virtual std::optional<Event> Next() = 0;
};
std::shared_ptr<Subscription> Subscribe();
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
