/*
 * Turns a byte stream into a bounded list of recent lines. LineSplitter collects a line over as
 * many Feed calls as it takes and passes it to LogRing::Add, which repairs and caps it and drops
 * the oldest entry past kLines. A mutex covers Add and Joined; the splitter has no lock of its
 * own.
 */
#include "helper/log_ring.h"

#include "common/json.h"

namespace quorvex::helper {

void LogRing::Add(std::string_view line) {
  std::string entry = vornik::json::ValidUtf8(line.substr(0, kLineBytes));
  // Cutting may have split a character, leaving U+FFFD at the end; that and
  // anything past the cap go.
  if (entry.size() > kLineBytes) {
    // If U+FFFD fills bytes 4095 to 4097, byte 4096 is a continuation byte, so cut moves back to
    // 4095 and the whole character goes.
    std::size_t cut = kLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
    entry.resize(cut);
  }
  entry.push_back('\n');
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(entry));
  if (lines_.size() > kLines) lines_.pop_front();
}

std::string LogRing::Joined() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out.push_back('\n');
    out += l;
  }
  return out;
}

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    if (!dropping_) {
      // Cannot underflow: line_ never grows beyond kLineBytes + 1.
      std::size_t room = LogRing::kLineBytes + 1 - line_.size();  // one more, for a "\r" to strip
      if (part.size() > room) dropping_ = true;
      line_.append(part.substr(0, room));
    }
    if (nl == std::string_view::npos) return;
    Emit();
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (!line_.empty() || dropping_) Emit();
}

void LineSplitter::Emit() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  ring_.Add(line_);
  line_.clear();
  dropping_ = false;
}

}  // namespace quorvex::helper
