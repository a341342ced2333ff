/*
 * Implements the value that override programs work on, between the YAML read and the YAML written.
 * FromYaml() builds it under a depth limit and ToYaml() turns it back, with Equal(), Text() and
 * DeeperThan() working on the form in between. Lists and maps sit behind shared pointers, so
 * writers must go through MutableList() and MutableMap(), which copy a shared container first.
 */
#include "adapter/provider/override/value.h"

#include <cmath>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/structure/scalar.h"
#include "common/structure/structure.h"

namespace vornik::provider::expr {

// Copy on write: a list held by another Value as well is cloned first, so the edit does not show
// there. The clone is shallow, and nested containers stay shared until they are changed
// themselves.
List& Value::MutableList() {
  auto& p = std::get<5>(v_);
  if (p.use_count() > 1) p = std::make_shared<List>(*p);
  return const_cast<List&>(*p);
}

Map& Value::MutableMap() {
  auto& p = std::get<6>(v_);
  if (p.use_count() > 1) p = std::make_shared<Map>(*p);
  return const_cast<Map&>(*p);
}

// A linear search, as a map is a sequence of pairs in order. The pointer refers into this map, so
// it must not be kept across a change to it.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : map())
    if (k == key) return &v;
  return nullptr;
}

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "!!null";
    case Value::Kind::kBool: return "!!bool";
    case Value::Kind::kInt: return "!!int";
    case Value::Kind::kFloat: return "!!float";
    case Value::Kind::kString: return "!!str";
    case Value::Kind::kList: return "!!seq";
    case Value::Kind::kMap: return "!!map";
  }
  return "";
}

// Integers and floats compare by value, so 1 equals 1.0; otherwise different kinds are unequal.
// Lists compare in order, but maps ignore the order of their keys.
bool Equal(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    // Two integers are compared as such, because large ones can become equal when converted to
    // double.
    if (a.is(Value::Kind::kInt) && b.is(Value::Kind::kInt)) return a.integer() == b.integer();
    return a.number() == b.number();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.boolean() == b.boolean();
    case Value::Kind::kString: return a.str() == b.str();
    case Value::Kind::kList: {
      const List &x = a.list(), &y = b.list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!Equal(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::kMap: {
      const Map &x = a.map(), &y = b.map();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* other = b.Find(k);
        if (!other || !Equal(v, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

namespace {

// A float's text that reads back as a float.
std::string FloatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", f);
  // Keeps a whole float from turning into an integer: if 2.0 is formatted as "2", it becomes
  // "2.0". An exponent already marks a float.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return v.boolean() ? "true" : "false";
    case Value::Kind::kInt: return std::to_string(v.integer());
    case Value::Kind::kFloat: return FloatText(v.number());
    case Value::Kind::kString: return v.str();
    default: break;
  }
  // Lists and maps become YAML text.
  YAML::Emitter out;
  out << ToYaml(v);
  return out.c_str();
}

// Each list or map uses up one level and scalars use none. A map holding a list of numbers is
// deeper than 1 but not deeper than 2. The walk stops at the limit, which also bounds its
// recursion.
bool DeeperThan(const Value& v, int limit) {
  if (v.is(Value::Kind::kList)) {
    if (limit <= 0) return true;
    for (const auto& e : v.list())
      if (DeeperThan(e, limit - 1)) return true;
  } else if (v.is(Value::Kind::kMap)) {
    if (limit <= 0) return true;
    for (const auto& e : v.map())
      if (DeeperThan(e.second, limit - 1)) return true;
  }
  return false;
}

// Counts levels as DeeperThan() does and checks before descending, so the input cannot drive the
// recursion past the limit.
Result<Value> FromYaml(const YAML::Node& node, int limit) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      if (limit <= 0) return Errorf("value nests deeper than the limit");
      List l;
      l.reserve(node.size());
      for (const auto& e : node) {
        auto v = FromYaml(e, limit - 1);
        if (!v) return v.error();
        l.push_back(std::move(*v));
      }
      return Value::FromList(std::move(l));
    }
    case YAML::NodeType::Map: {
      if (limit <= 0) return Errorf("value nests deeper than the limit");
      Map m;
      m.reserve(node.size());
      for (const auto& kv : node) {
        auto v = FromYaml(kv.second, limit - 1);
        if (!v) return v.error();
        // A key that is itself a list or map is kept as its YAML text, since keys here are
        // strings.
        m.emplace_back(kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first), std::move(*v));
      }
      return Value::FromMap(std::move(m));
    }
    case YAML::NodeType::Scalar: break;
    // Null and undefined nodes both become null.
    default: return Value();
  }
  auto s = structure::ResolveScalar(node);
  using K = structure::ScalarValue::Kind;
  switch (s.kind) {
    case K::kNull: return Value();
    case K::kBool: return Value::Bool(s.b);
    case K::kInt: return Value::Int(s.i);
    // Value has no unsigned kind, so these are held as floats.
    case K::kUint: return Value::Float(static_cast<double>(s.u));
    case K::kFloat: return Value::Float(s.f);
    case K::kString: break;
  }
  return Value::String(node.Scalar());
}

YAML::Node ToYaml(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return YAML::Node(YAML::NodeType::Null);
    case Value::Kind::kBool: return YAML::Node(v.boolean());
    case Value::Kind::kInt: return YAML::Node(v.integer());
    // Goes through FloatText() so that a whole float keeps its ".0" in the YAML.
    case Value::Kind::kFloat: return YAML::Node(FloatText(v.number()));
    case Value::Kind::kString: return structure::StringNode(v.str());
    case Value::Kind::kList: {
      YAML::Node out(YAML::NodeType::Sequence);
      for (const auto& e : v.list()) out.push_back(ToYaml(e));
      return out;
    }
    case Value::Kind::kMap: {
      YAML::Node out(YAML::NodeType::Map);
      // Keys are unique already: no lookup per insertion.
      for (const auto& [k, e] : v.map()) out.force_insert(k, ToYaml(e));
      return out;
    }
  }
  return {};
}

}  // namespace vornik::provider::expr
