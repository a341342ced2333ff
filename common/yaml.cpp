#include "common/yaml.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include <yaml-cpp/yaml.h>

namespace vornik {

Result<YAML::Node> LoadYaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

namespace {

bool ParseInt(std::string_view s, json::value& out) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  std::uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (r.ptr != digits.data() + digits.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    if (base != 10) return false;
    double d = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
    out = neg ? -d : d;
    return true;
  }
  if (r.ec != std::errc()) return false;
  if (!neg) {
    if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out = static_cast<std::int64_t>(mag);
    else
      out = mag;
  } else if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    out = static_cast<std::int64_t>(0 - mag);
  } else {
    out = -static_cast<double>(mag);
  }
  return true;
}

bool ParseFloat(std::string_view s, json::value& out) {
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (!std::regex_match(s.begin(), s.end(), kFloat)) return false;
  std::string text(s[0] == '+' ? s.substr(1) : s);
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return false;
  out = d;
  return true;
}

json::value Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() != "?") return json::value(s);  // quoted or explicitly tagged
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  json::value v;
  if (ParseInt(s, v) || ParseFloat(s, v)) return v;
  // .inf and .nan have no JSON form; they stay text.
  return json::value(s);
}

}  // namespace

json::value YamlToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return Scalar(node);
    case YAML::NodeType::Sequence: {
      json::array a;
      a.reserve(node.size());
      for (const auto& item : node) a.push_back(YamlToJson(item));
      return a;
    }
    case YAML::NodeType::Map: {
      json::object o;
      o.reserve(node.size());
      for (const auto& kv : node) o[kv.first.Scalar()] = YamlToJson(kv.second);
      return o;
    }
    default: return nullptr;
  }
}

}  // namespace vornik
