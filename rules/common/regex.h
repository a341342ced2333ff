// Backtracking regular expressions (Perl syntax, look-around and
// back-references) for DOMAIN-REGEX and PROCESS-*-REGEX and for proxy-name
// filters, bounded so that a hostile pattern or subject cannot hold a task
// for long.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"

namespace vornik::rules {

class Regex {
 public:
  // UTF-8 aware; rules compile case-insensitively, name filters as written.
  static Result<Regex> Compile(std::string_view pattern, bool caseless = true);

  // Whether the expression matches anywhere in subject. Hitting a limit
  // counts as no match. Safe from many threads at once.
  bool Match(std::string_view subject) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace vornik::rules
