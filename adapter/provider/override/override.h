// A provider's `override-expr` programs: small path-and-pipe programs that
// edit each proxy mapping before the proxy is built (set, compute, delete,
// rename, or replace the mapping, optionally where a condition holds).
//
//   .name = .name + "-hk"
//   (select(.type == "ss") | .udp) = true
//   del(.skip-cert-verify, .sni)
//
// Compiled once when the provider's options are read, run on every mapping.
// Input size, nesting, repeat counts, list indices, evaluation steps and the
// bytes a program builds are all capped, so a hostile subscription can exhaust
// neither memory nor the stack; patterns run on RE2 (linear time).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "common/error.h"

namespace vornik::provider {

class OverrideExpr {
 public:
  // Fails with "expression is empty", or with the parse error prefixed
  // "column %d: ".
  static Result<OverrideExpr> Compile(std::string_view text);

  // Edits one mapping in place; on failure it is left as it was.
  Error Apply(YAML::Node& mapping) const;

  const std::string& Text() const;

 private:
  friend Error ApplyOverrides(std::span<const OverrideExpr> exprs, std::span<YAML::Node> mappings);
  struct Compiled;
  explicit OverrideExpr(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

// Compiles a provider's list, failing on the first bad program.
Result<std::vector<OverrideExpr>> CompileOverrides(std::span<const std::string> texts);

// Runs every program, in list order, on every mapping. A failure names the
// program: "override-expr[%d] %q: %w"; the mappings are then partly edited
// and the provider rejects the content.
Error ApplyOverrides(std::span<const OverrideExpr> exprs, std::span<YAML::Node> mappings);

}  // namespace vornik::provider
