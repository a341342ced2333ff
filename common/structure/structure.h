// The option decoder: fills typed option records (proxies, groups, providers,
// listeners) from the loosely typed mappings of a profile document.
//
// A record lists its fields once, each with a tag: the key, then options.
//
//   struct HttpOption {
//     std::string Name;
//     int Port = 0;
//     std::optional<bool> TLS;
//     std::map<std::string, std::string> Headers;
//     static constexpr auto Fields() {
//       using structure::Field;
//       return std::tuple{
//           Field("name", &HttpOption::Name),
//           Field("port", &HttpOption::Port),
//           Field("tls,omitempty", &HttpOption::TLS),
//           Field("headers,omitempty", &HttpOption::Headers),
//       };
//     }
//   };
//
// Tag options: "omitempty" (the key may be missing; otherwise a missing key is
// reported as unset), "squash" (a record member whose fields are read from the
// same mapping), "remain" (a mapping member that takes every key no other field
// used). The key "-" leaves a field out. A derived record reuses its base's
// fields with std::tuple_cat(Base::Fields(), std::tuple{...}).
//
// Fields whose key is absent or null keep the value they had, which is how
// defaults are given. All problems of one record come back as one failure,
// their texts joined by ","; the record may then be partly filled.
//
// Field types: bool, every integer width, float, double, std::string,
// std::vector<std::uint8_t> (Base64 text or a list), std::optional<T>,
// std::vector<T>, std::map<K, V>, records, YAML::Node (any value, kept as is),
// and types of one's own through one of these hooks:
//   - `Error UnmarshalText(std::string_view)` with `static constexpr
//     std::string_view kTypeName`: the value is read as a string first;
//   - `static Error Decode(const Decoder&, const std::string& name,
//     const YAML::Node&, T&)`, or a specialisation of structure::Codec<T>
//     with that member for types one cannot change.
//
// Scalars are typed as a YAML 1.2 core-schema reader types them: plain
// scalars are null, booleans, integers (0x, 0o, 0b, leading-0 octal,
// underscores), floats or strings; quoted and block scalars are strings.
// Nodes built in code have no style, so they are read as plain scalars; use
// StringNode for a text that must stay a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <yaml-cpp/yaml.h>

#include "common/error.h"

namespace vornik::structure {

struct Option {
  // Convert between scalar kinds (see the conversion rules in structure.cpp).
  bool weakly_typed_input = false;
  // Applied to both the record's key and the mapping's keys before the
  // letter-case-blind comparison that follows a failed exact lookup.
  std::string (*key_replacer)(std::string_view key) = nullptr;
};

// Reads "_" in keys as "-" (the proxy and listener decoders use it).
std::string DefaultKeyReplacer(std::string_view key);

class Decoder {
 public:
  constexpr explicit Decoder(Option option = {}) : option_(option) {}
  const Option& option() const { return option_; }

  // Fills a record from a mapping (null counts as an empty mapping).
  template <class T>
  Error Decode(const YAML::Node& src, T& dst) const;

  // Decodes one value, naming it `name` in failures; for hooks that decode
  // parts of their input.
  template <class T>
  Error DecodeValue(const std::string& name, const YAML::Node& in, T& out) const;

 private:
  Option option_;
};

// A scalar node that the decoder reads as a string whatever its text looks
// like. The mark does not survive YAML::Dump, which writes it plain.
YAML::Node StringNode(std::string_view text);

// Tag options.
inline constexpr unsigned kOmitEmpty = 1, kSquash = 2, kRemain = 4, kSkip = 8;

template <class R, class M>
struct FieldSpec {
  std::string_view key;
  M R::*member;
  unsigned options;
};

// One field from its tag: "key" or "key,option,...". A bad tag does not
// compile.
template <class R, class M>
consteval FieldSpec<R, M> Field(std::string_view tag, M R::*member);

// Specialise for types one cannot give a static Decode.
template <class T>
struct Codec {};

}  // namespace vornik::structure

#include "common/structure/decoder_impl.h"
