// The JSON conventions of the control channel, in one place.
//
// Reading: keys match field names without regard to ASCII letter case, the
// last duplicate wins, invalid UTF-8 becomes U+FFFD.
// Writing: record fields in declared order, map keys sorted bytewise, no white
// space, <, >, & and U+2028/U+2029 escaped, absent lists and maps as null.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace vornik::json {

using boost::json::array;
using boost::json::string;
using boost::json::object;
using boost::json::value;

// Parses one document; trailing white space is allowed.
Result<value> Parse(std::string_view text);

// The value of the field called name, matched case-insensitively, the last
// matching key winning; nullptr when absent.
const value* Find(const object& o, std::string_view name);

// Writes a value. Objects keep their insertion order, so build records in
// declared order and maps through SortedObject.
std::string Write(const value& v);
void Append(std::string& out, const value& v);

// An object whose keys are in ascending byte order, as maps are written.
object SortedObject(object o);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string ValidUtf8(std::string_view s);

// Streaming writer with the same conventions, for records written often.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Raw(std::string_view json);  // already-encoded JSON
  Writer& Value(const value& v);

 private:
  void Separate();
  std::string& out_;
  bool need_comma_ = false;
};

// Appends s as a JSON string literal.
void AppendString(std::string& out, std::string_view s);
// Appends a number the way the UI's runtime prints doubles (1e+21, 1.5, 5).
void AppendDouble(std::string& out, double v);

}  // namespace vornik::json
