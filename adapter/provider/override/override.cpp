/*
 * Compiles override programs and runs them on YAML proxy mappings. Compile() parses a text once
 * into a Compiled that copies of an OverrideExpr share. Running reads the mapping into an
 * expr::Value, lets expr::Run edit that value, and assigns the YAML node only after success, so a
 * failed program leaves its mapping unchanged. Apply() does this for one program, while
 * ApplyOverrides() passes one value through the whole list.
 */
#include "adapter/provider/override/override.h"

#include <yaml-cpp/yaml.h>

#include "adapter/provider/override/expr.h"

namespace vornik::provider {

// Held through a pointer to const; regexes is mutable so that a run can still pass its cache to
// expr::Run.
struct OverrideExpr::Compiled {
  std::string text;
  std::shared_ptr<expr::Program> program;
  mutable expr::RegexCache regexes;
};

Result<OverrideExpr> OverrideExpr::Compile(std::string_view text) {
  auto program = expr::Parse(text);
  if (!program) return program.error();
  auto c = std::make_shared<Compiled>();
  c->text = std::string(text);
  c->program = std::move(*program);
  return OverrideExpr(std::move(c));
}

namespace {

Result<expr::Value> ReadMapping(const YAML::Node& mapping) {
  auto value = expr::FromYaml(mapping, expr::kMaxValueDepth);
  // The depth limit is the one reason FromYaml() fails, so its error is replaced by one naming the
  // limit.
  if (!value) return Errorf("value nests deeper than %d levels", expr::kMaxValueDepth);
  if (!value->is(expr::Value::Kind::kMap))
    return Errorf("root expression must produce a mapping, got %s", expr::TypeName(*value));
  return value;
}

}  // namespace

Error OverrideExpr::Apply(YAML::Node& mapping) const {
  auto value = ReadMapping(mapping);
  if (!value) return value.error();
  if (Error e = expr::Run(*c_->program, c_->regexes, *value)) return e;
  mapping = expr::ToYaml(*value);
  return Error();
}

const std::string& OverrideExpr::Text() const { return c_->text; }

Result<std::vector<OverrideExpr>> CompileOverrides(std::span<const std::string> texts) {
  std::vector<OverrideExpr> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto e = OverrideExpr::Compile(texts[i]);
    if (!e) return Errorf("override-expr[%d] %q: %w", i, texts[i], e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Error ApplyOverrides(std::span<const OverrideExpr> exprs, std::span<YAML::Node> mappings) {
  // Also guards the use of exprs[0] below.
  if (exprs.empty()) return Error();
  // One reading and one writing of each mapping for the whole list.
  for (YAML::Node& m : mappings) {
    auto value = ReadMapping(m);
    // The reading belongs to no single program, so a failure is reported under the first one.
    if (!value) return Errorf("override-expr[%d] %q: %w", 0, exprs[0].Text(), value.error());
    for (std::size_t i = 0; i < exprs.size(); ++i)
      if (Error e = expr::Run(*exprs[i].c_->program, exprs[i].c_->regexes, *value))
        return Errorf("override-expr[%d] %q: %w", i, exprs[i].Text(), e);
    m = expr::ToYaml(*value);
  }
  return Error();
}

}  // namespace vornik::provider
