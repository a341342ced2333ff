// A scalar node's value as the decoder reads it, for code that edits option
// mappings and must type their values the same way.
#pragma once

#include <cstdint>

#include <yaml-cpp/node/node.h>

namespace vornik::structure {

struct ScalarValue {
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kNull;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Plain scalars by the core schema, quoted ones (and StringNode) as strings;
// a list or mapping reads as null.
ScalarValue ResolveScalar(const YAML::Node& node);

}  // namespace vornik::structure
