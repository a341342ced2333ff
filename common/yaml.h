// YAML documents as the control channel's JSON values.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include <yaml-cpp/node/node.h>

namespace vornik {

// Parses YAML (or JSON, which is YAML) text into one document.
Result<YAML::Node> LoadYaml(std::string_view text);

// The tag of a scalar read from a JSON number: its text is the number exactly
// as written, which decoders read as a number and string fields take as is.
inline constexpr std::string_view kJsonNumberTag = "!json-number";

// Parses JSON text into the same tree by JSON's own rules: strings stay
// strings whatever they look like, numbers keep their written text, a
// repeated key's last value wins (in the place of its first), escaped
// surrogate pairs are one character, invalid UTF-8 becomes U+FFFD.
Result<YAML::Node> LoadJson(std::string_view text);

// Converts a document, reading plain scalars as the YAML core schema does:
// null, booleans, integers (decimal, 0x, 0o), floats, else strings.
json::value YamlToJson(const YAML::Node& node);

}  // namespace vornik
