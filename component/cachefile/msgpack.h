// The few MessagePack shapes the cache file stores: a map of short string
// keys to binary, string, integer and timestamp values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vornik::cachefile::msgpack {

struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
using Value = std::variant<std::string /*str*/, std::basic_string<std::uint8_t> /*bin*/, std::int64_t, Timestamp>;
using Map = std::map<std::string, Value, std::less<>>;

std::string Encode(const Map& map);
// nullopt for anything that is not one well-formed map of these shapes.
std::optional<Map> Decode(std::string_view data);

}  // namespace vornik::cachefile::msgpack
