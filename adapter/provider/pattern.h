// Name patterns of filters: backtracking regular expressions (look-around
// allowed) that match anywhere in a proxy name, and the backquote-separated
// lists they are written in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/common/regex.h"

namespace vornik::provider {

class NamePattern {
 public:
  // Fails with the compiler's message; a bad pattern never aborts.
  static Result<NamePattern> Compile(std::string_view pattern);
  // Hitting the backtracking limits counts as no match. Thread-safe and
  // allocation-free.
  bool Match(std::string_view name) const { return regex_.Match(name); }
  const std::string& Text() const { return text_; }

 private:
  NamePattern(rules::Regex regex, std::string text) : regex_(std::move(regex)), text_(std::move(text)) {}
  rules::Regex regex_;
  std::string text_;
};

// Splits at sep, trims each piece and drops empty ones.
std::vector<std::string> SplitList(std::string_view text, char sep);

// Every piece of a backquote-separated list compiled as written (an empty
// text gives none); the first failure is returned as is.
Result<std::vector<NamePattern>> CompilePatterns(std::string_view text);

}  // namespace vornik::provider
