/*
 * Cuts separated text into trimmed, non-empty pieces, and compiles a pattern list piece by piece,
 * stopping at the first one that fails.
 */
#include "adapter/provider/pattern.h"

#include <cctype>

namespace vornik::provider {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<NamePattern> NamePattern::Compile(std::string_view pattern) {
  auto regex = rules::Regex::Compile(pattern, false);
  if (!regex) return regex.error();
  return NamePattern(std::move(regex).value(), std::string(pattern));
}

std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto at = text.find(sep);
    // When no sep is left, at is npos and substr takes the whole rest.
    auto piece = TrimSpace(text.substr(0, at));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Unlike SplitList it neither trims nor drops pieces: a trailing separator adds an empty pattern,
// which matches every name because patterns match anywhere.
Result<std::vector<NamePattern>> CompilePatterns(std::string_view text) {
  std::vector<NamePattern> out;
  if (text.empty()) return out;
  while (true) {
    auto at = text.find('`');
    auto p = NamePattern::Compile(text.substr(0, at));
    if (!p) return p.error();
    out.push_back(std::move(p).value());
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace vornik::provider
