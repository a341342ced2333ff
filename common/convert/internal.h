// Pieces shared by the link readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <yaml-cpp/yaml.h>

namespace vornik::convert {

// One option mapping under construction; "name" and "type" come first.
class ProxyMap {
 public:
  explicit ProxyMap(std::string_view type);
  void Str(const char* key, std::string_view value);
  void Bool(const char* key, bool value);
  void Int(const char* key, std::int64_t value);
  void List(const char* key, const std::vector<std::string>& values);
  void Node(const char* key, const YAML::Node& value);
  YAML::Node& node() { return node_; }

 private:
  YAML::Node node_{YAML::NodeType::Map};
};

YAML::Node StrNode(std::string_view s);
YAML::Node StrList(const std::vector<std::string>& values);
// JSON scalars keep their kind; strings stay strings whatever they look like.
YAML::Node JsonToNode(const boost::json::value& v);

// Splits at every sep, keeping empty parts.
std::vector<std::string> Split(std::string_view s, char sep);
std::string Lower(std::string_view s);

// A common desktop browser's User-Agent, picked at random.
const std::string& RandomUserAgent();

// The xhttp "extra" JSON of a share link, mapped onto xhttp-opts.
void ApplyXhttpExtra(const boost::json::object& extra, YAML::Node& opts);

}  // namespace vornik::convert
