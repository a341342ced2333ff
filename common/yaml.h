// YAML documents as the control channel's JSON values.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include <yaml-cpp/node/node.h>

namespace vornik {

// Parses YAML (or JSON, which is YAML) text into one document.
Result<YAML::Node> LoadYaml(std::string_view text);

// Converts a document, reading plain scalars as the YAML core schema does:
// null, booleans, integers (decimal, 0x, 0o), floats, else strings.
json::value YamlToJson(const YAML::Node& node);

}  // namespace vornik
