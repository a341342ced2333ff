// The values override expressions compute with: YAML-like, immutable and
// shared, so copying one (every path selection does) costs nothing and no
// statement can change what another still holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "common/error.h"

namespace vornik::provider::expr {

class Value;
using List = std::vector<Value>;
// Keys in insertion order: a proxy mapping keeps its order through edits.
using Map = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kFloat, kString, kList, kMap };

  Value() = default;
  static Value Bool(bool b) { return Value(b); }
  static Value Int(std::int64_t i) { return Value(i); }
  static Value Float(double f) { return Value(f); }
  static Value String(std::string s) { return Value(std::make_shared<const std::string>(std::move(s))); }
  // Made non-const so MutableList/MutableMap may write to a sole owner's copy.
  static Value FromList(List l) { return Value(std::shared_ptr<const List>(std::make_shared<List>(std::move(l)))); }
  static Value FromMap(Map m) { return Value(std::shared_ptr<const Map>(std::make_shared<Map>(std::move(m)))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool IsNumber() const { return is(Kind::kInt) || is(Kind::kFloat); }
  bool Truthy() const { return !(is(Kind::kNull) || (is(Kind::kBool) && !boolean())); }

  bool boolean() const { return std::get<1>(v_); }
  std::int64_t integer() const { return std::get<2>(v_); }
  double number() const { return is(Kind::kInt) ? static_cast<double>(integer()) : std::get<3>(v_); }
  const std::string& str() const { return *std::get<4>(v_); }
  const List& list() const { return *std::get<5>(v_); }
  const Map& map() const { return *std::get<6>(v_); }
  // Copies the container first when anything else shares it.
  List& MutableList();
  Map& MutableMap();

  // The value under key, or nullptr.
  const Value* Find(std::string_view key) const;

 private:
  explicit Value(bool b) : v_(b) {}
  explicit Value(std::int64_t i) : v_(i) {}
  explicit Value(double f) : v_(f) {}
  explicit Value(std::shared_ptr<const std::string> s) : v_(std::move(s)) {}
  explicit Value(std::shared_ptr<const List> l) : v_(std::move(l)) {}
  explicit Value(std::shared_ptr<const Map> m) : v_(std::move(m)) {}

  std::variant<std::monostate, bool, std::int64_t, double, std::shared_ptr<const std::string>,
               std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map".
std::string_view TypeName(const Value& v);

// Structural; numbers compare by value across integer and float.
bool Equal(const Value& a, const Value& b);

// Strings as they are, everything else as YAML text.
std::string Text(const Value& v);

// Nesting deeper than limit (scalars are 0, an empty list 1).
bool DeeperThan(const Value& v, int limit);

// A mapping's entries, typed as the option decoder types them. Fails when the
// mapping nests deeper than limit.
Result<Value> FromYaml(const YAML::Node& node, int limit);
YAML::Node ToYaml(const Value& v);

}  // namespace vornik::provider::expr
