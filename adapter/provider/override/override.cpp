#include "adapter/provider/override/override.h"

#include <yaml-cpp/yaml.h>

#include "adapter/provider/override/expr.h"

namespace vornik::provider {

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

Error OverrideExpr::Apply(YAML::Node& mapping) const {
  auto value = expr::FromYaml(mapping, expr::kMaxValueDepth);
  if (!value) return Errorf("value nests deeper than %d levels", expr::kMaxValueDepth);
  if (!value->is(expr::Value::Kind::kMap))
    return Errorf("root expression must produce a mapping, got %s", expr::TypeName(*value));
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
  for (YAML::Node& m : mappings)
    for (std::size_t i = 0; i < exprs.size(); ++i)
      if (Error e = exprs[i].Apply(m)) return Errorf("override-expr[%d] %q: %w", i, exprs[i].Text(), e);
  return Error();
}

}  // namespace vornik::provider
