// The last lines core wrote to its error output.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvex::helper {

class LogRing {
 public:
  static constexpr std::size_t kLines = 100;
  // Longer lines are cut (at a character boundary): a core that never ends a
  // line must not grow the helper's memory.
  static constexpr std::size_t kLineBytes = 4096;

  // Adds one line (without its "\n"); invalid UTF-8 becomes U+FFFD.
  void Add(std::string_view line);
  // The entries joined by "\n"; each entry already ends with "\n".
  std::string Joined() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// Splits a byte stream into lines for a ring: "\n" ends a line, a "\r"
// before it goes too; a line longer than the cap is cut and the rest of it
// dropped. Memory stays bounded by the cap whatever the stream holds.
class LineSplitter {
 public:
  explicit LineSplitter(LogRing& ring) : ring_(ring) {}
  void Feed(std::string_view bytes);
  void Finish();  // the stream ended: a last unterminated line counts too

 private:
  void Emit();
  LogRing& ring_;
  std::string line_;
  bool dropping_ = false;  // past the cap, until the line ends
};

}  // namespace quorvex::helper
