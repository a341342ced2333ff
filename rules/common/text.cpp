/*
 * Compares, searches and cuts up text byte by byte, folding just the ASCII letters whatever the
 * locale. The comparing functions work in place on views, while ToLowerAscii and ToUpperAscii
 * build new strings. TrimSpace and Split return views into the caller's text, which must outlive
 * them.
 */
#include "rules/common/text.h"

#include <algorithm>

namespace vornik::rules {

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool ContainsFold(std::string_view s, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  // Keeps the unsigned subtraction below from wrapping when the needle is longer than the text.
  if (s.size() < lower_needle.size()) return false;
  const std::size_t last = s.size() - lower_needle.size();
  const char first = lower_needle[0];
  for (std::size_t i = 0; i <= last; ++i) {
    if (LowerAscii(s[i]) != first) continue;
    std::size_t j = 1;
    while (j < lower_needle.size() && LowerAscii(s[i + j]) == lower_needle[j]) ++j;
    if (j == lower_needle.size()) return true;
  }
  return false;
}

bool MatchDomainSuffix(std::string_view host, std::string_view lower_suffix) {
  if (host.size() == lower_suffix.size()) return EqualFold(host, lower_suffix);
  if (host.size() < lower_suffix.size() + 1) return false;
  const std::size_t dot = host.size() - lower_suffix.size() - 1;
  return host[dot] == '.' && EqualFold(host.substr(dot + 1), lower_suffix);
}

namespace {
// Length of the UTF-8 sequence at i, so "?" stands for one character;
// invalid or cut-off bytes count as one.
std::size_t CharLen(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}
}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*" || EqualFold(pattern, text)) return true;
  std::size_t p = 0, t = 0;
  // star is the position of the latest "*", and mark is where the text after its run begins. Going
  // back to the latest star is enough, so no recursion is needed. For "a*bc" on "abbc", "c" fails
  // at index 2, mark moves from 1 to 2, and "bc" then fits.
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += CharLen(text, t);
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && LowerAscii(pattern[p]) == LowerAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the most recent "*" swallow one more character and retry.
      p = star + 1;
      mark += CharLen(text, mark);
      t = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may stand for nothing, but any other pattern left over means the text was too
  // short.
  return p == pattern.size();
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    // Without a further separator, at is npos and substr takes the rest. Empty input therefore
    // gives one empty piece, and the result has at least one element, which ParseRulePayload
    // relies on.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace vornik::rules
