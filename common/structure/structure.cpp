// The decoding rules for scalars, lists, mappings and records.
//
// Conversions (weak: only when Option::weakly_typed_input is set):
//   bool    <- bool; weak: integer (non-zero is true). Never a string.
//   integer <- integer of its signedness; weak: the other signedness, float
//              (truncated), string in integer-literal syntax at the field's
//              width. Numbers are cut to the width unchecked; texts must fit.
//   float   <- float; weak: integers, string.
//   string  <- string, a JSON number (its text); weak: integers (decimal),
//              float (1.5 -> "1.5E+00").
// The failure texts keep the wording (and spelling) users already know.
#include "common/structure/structure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/structure/literal.h"
#include "common/structure/scalar.h"
#include "common/yaml.h"

namespace vornik::structure {
namespace {

// ResolveScalar folds the last two kinds, list and map, into null, since ScalarValue has no place
// for them.
enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

// A document value as the decoder sees it.
struct Value {
  // Says which field below counts. A string's text is not kept here; the decoders read it from the
  // node itself.
  Kind kind = Kind::kNull;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
// The long forms of !!int, !!float, !!bool and !!null, which Inspect compares with a node's tag.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlFloat(std::string_view s) {
  // ParseFloat takes more than YAML calls a float, so this check comes first: "+inf" fails here
  // and ends as a string, not as infinity.
  std::size_t i = 0, n = s.size();
  // Moves i past a run of digits and returns its length, so a caller can tell an empty run from a
  // real one.
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      ++i;
      // The count is ignored because "1." is a float without a fraction; a lone "." has already
      // failed above.
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters disqualify the text, so "1.5s" is not a float.
  return i == n;
}

// The YAML 1.2 core schema for plain scalars, with the integer forms profiles
// have always used (0b, leading-0 octal, underscores).
Value ResolvePlain(std::string_view s) {
  // The order of the tests decides the type: null, bool, signed, unsigned, float, and string for
  // what is left.
  Value v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Kind::kBool;
    v.b = s[0] == 't' || s[0] == 'T';
    return v;
  }
  if (!s.empty() && (IsDigit(s[0]) || s[0] == '+' || s[0] == '-' || s[0] == '.')) {
    // Signed goes first, so a number that fits 64 signed bits comes out as kInt.
    // 9223372036854775808 is one too large and becomes kUint in the next step.
    if (!ParseInt(s, 64, v.i)) {
      v.kind = Kind::kInt;
      return v;
    }
    if (!ParseUint(s, 64, v.u)) {
      v.kind = Kind::kUint;
      return v;
    }
    // Integers beyond both 64-bit forms get this far and become floats: 18446744073709551616 reads
    // as about 1.8e19.
    std::string_view t = s;
    double sign = 1;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      t.remove_prefix(1);
    }
    if (t == ".inf" || t == ".Inf" || t == ".INF") {
      v.kind = Kind::kFloat;
      v.f = sign * std::numeric_limits<double>::infinity();
      return v;
    }
    // Compared with the sign still on, unlike infinity: "-.inf" is a float, "-.nan" a string.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      v.kind = Kind::kFloat;
      v.f = std::numeric_limits<double>::quiet_NaN();
      return v;
    }
    // A float too large for 64 bits stays a string.
    if (IsYamlFloat(s) && !ParseFloat(s, 64, v.f)) {
      v.kind = Kind::kFloat;
      return v;
    }
  }
  v.kind = Kind::kString;
  return v;
}

// The decoders below all learn a node's type here, so a change to these rules reaches each of
// them. An undefined node counts as null.
Value Inspect(const YAML::Node& n) {
  Value v;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return v;
    case YAML::NodeType::Sequence: v.kind = Kind::kList; return v;
    case YAML::NodeType::Map: v.kind = Kind::kMap; return v;
    case YAML::NodeType::Scalar: break;
  }
  const std::string& tag = n.Tag();
  // An empty tag belongs to a node built in code, "?" to a plain scalar of the loaders; both are
  // typed by their text, as are JSON numbers.
  if (tag.empty() || tag == "?" || tag == kJsonNumberTag) return ResolvePlain(n.Scalar());
  if (tag == kIntTag || tag == kFloatTag || tag == kBoolTag || tag == kNullTag) {
    Value r = ResolvePlain(n.Scalar());
    // An explicit tag holds only if the text agrees with it. "!!int 5" is an integer, "!!int abc"
    // falls through to string, and "!!float 3" is widened to 3.0 below.
    bool fits = (tag == kIntTag && (r.kind == Kind::kInt || r.kind == Kind::kUint)) ||
                (tag == kFloatTag && (r.kind == Kind::kFloat || r.kind == Kind::kInt)) ||
                (tag == kBoolTag && r.kind == Kind::kBool) || (tag == kNullTag && r.kind == Kind::kNull);
    if (fits) {
      if (tag == kFloatTag && r.kind == Kind::kInt) {
        r.kind = Kind::kFloat;
        r.f = static_cast<double>(r.i);
      }
      return r;
    }
  }
  v.kind = Kind::kString;  // quoted, block, !!str and unknown tags
  return v;
}

// True for an empty mapping. Keys are typed like values, so an unquoted 80 or true is not a string
// key.
bool HasStringKeys(const YAML::Node& map) {
  for (const auto& entry : map)
    if (Inspect(entry.first).kind != Kind::kString) return false;
  return true;
}

// The value's type as failure texts name it.
std::string_view TypeName(const YAML::Node& n, const Value& v) {
  switch (v.kind) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return HasStringKeys(n) ? "map[string]interface {}" : "map[interface {}]interface {}";
  }
  return "";
}

// The value's kind, as "expected a map" texts name it.
std::string_view KindName(const Value& v) {
  switch (v.kind) {
    case Kind::kNull: return "invalid";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
  }
  return "";
}

// Needs the node as well as the value, because the type name of a mapping depends on its keys.
Error Unconvertible(const std::string& name, std::string_view type, const YAML::Node& in, const Value& v) {
  return Errorf("'%s' expected type '%s', got unconvertible type '%s'", name, type, TypeName(in, v));
}

Error CannotParse(const std::string& name, const Error& e) {
  return Errorf("cannot parse '%s' as int: %s", name, e);
}

// Folds ASCII letters only; bytes of other scripts must match exactly.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The sizes are compared first, which keeps std::equal from reading past the end of b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldAscii(x) == FoldAscii(y);
         });
}

}  // namespace

std::string DefaultKeyReplacer(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

ScalarValue ResolveScalar(const YAML::Node& node) {
  Value v = Inspect(node);
  ScalarValue out{.b = v.b, .i = v.i, .u = v.u, .f = v.f};
  switch (v.kind) {
    case Kind::kBool: out.kind = ScalarValue::Kind::kBool; break;
    case Kind::kInt: out.kind = ScalarValue::Kind::kInt; break;
    case Kind::kUint: out.kind = ScalarValue::Kind::kUint; break;
    case Kind::kFloat: out.kind = ScalarValue::Kind::kFloat; break;
    case Kind::kString: out.kind = ScalarValue::Kind::kString; break;
    // Null, list and mapping all end here.
    default: out.kind = ScalarValue::Kind::kNull; break;
  }
  return out;
}

YAML::Node StringNode(std::string_view text) {
  YAML::Node n{std::string(text)};
  // Inspect treats "!" as a tag it does not resolve, so a text such as "123" or "null" stays a
  // string.
  n.SetTag("!");
  return n;
}

namespace detail {

// As in the scalar decoders below, a value that cannot be converted leaves out untouched, so a
// default survives the failure.
Error DecodeBool(const Option& o, const std::string& name, const YAML::Node& in, bool& out) {
  Value v = Inspect(in);
  if (v.kind == Kind::kBool) out = v.b;
  else if (o.weakly_typed_input && v.kind == Kind::kInt) out = v.i != 0;
  else if (o.weakly_typed_input && v.kind == Kind::kUint) out = v.u != 0;
  else return Unconvertible(name, "bool", in, v);
  return {};
}

// The result is still 64 bits wide, and bits matters to texts alone. For an 8-bit field a plain
// 300 leaves here as 300, while a quoted "300" fails in ParseInt.
Error DecodeSigned(const Option& o, const std::string& name, const YAML::Node& in, int bits,
                   std::string_view type, std::int64_t& out) {
  Value v = Inspect(in);
  if (v.kind == Kind::kInt) {
    out = v.i;
  } else if (o.weakly_typed_input && v.kind == Kind::kUint) {
    // Keeps the bit pattern: 18446744073709551615 becomes -1.
    out = static_cast<std::int64_t>(v.u);
  } else if (o.weakly_typed_input && v.kind == Kind::kFloat) {
    // FloatBits makes the cut defined for NaN and huge values; -1.9 gives the bits of -1.
    out = static_cast<std::int64_t>(FloatBits(v.f));
  } else if (o.weakly_typed_input && v.kind == Kind::kString) {
    if (auto e = ParseInt(in.Scalar(), bits, out)) return CannotParse(name, e);
  } else {
    return Unconvertible(name, type, in, v);
  }
  return {};
}

Error DecodeUnsigned(const Option& o, const std::string& name, const YAML::Node& in, int bits,
                     std::string_view type, std::uint64_t& out) {
  Value v = Inspect(in);
  // kUint starts above the signed range. A plain 80 is kInt and comes in through the weak branch
  // below.
  if (v.kind == Kind::kUint) {
    out = v.u;
  } else if (o.weakly_typed_input && v.kind == Kind::kInt) {
    // Keeps the bit pattern, so -1 becomes 18446744073709551615.
    out = static_cast<std::uint64_t>(v.i);
  } else if (o.weakly_typed_input && v.kind == Kind::kFloat) {
    out = FloatBits(v.f);
  } else if (o.weakly_typed_input && v.kind == Kind::kString) {
    if (auto e = ParseUint(in.Scalar(), bits, out)) return CannotParse(name, e);
  } else {
    return Unconvertible(name, type, in, v);
  }
  return {};
}

Error DecodeFloat(const Option& o, const std::string& name, const YAML::Node& in, int bits,
                  std::string_view type, double& out) {
  Value v = Inspect(in);
  // Left unset on purpose: each branch below either assigns it or returns.
  double d;
  if (v.kind == Kind::kFloat) {
    d = v.f;
  } else if (o.weakly_typed_input && v.kind == Kind::kInt) {
    d = static_cast<double>(v.i);
  } else if (o.weakly_typed_input && v.kind == Kind::kUint) {
    d = static_cast<double>(v.u);
  } else if (o.weakly_typed_input && v.kind == Kind::kString) {
    if (auto e = ParseFloat(in.Scalar(), bits, d)) return CannotParse(name, e);
  } else {
    return Unconvertible(name, type, in, v);
  }
  // A number too large for 32 bits turns into infinity without a failure, whereas a text such as a
  // quoted "1e300" has already failed in ParseFloat.
  if (bits == 32 && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
    d = std::copysign(std::numeric_limits<double>::infinity(), d);  // narrowing it would be undefined
  // The trip through float drops the digits a 32-bit field cannot hold: 0.1 comes out as
  // 0.10000000149011612.
  out = bits == 32 ? static_cast<double>(static_cast<float>(d)) : d;
  return {};
}

Error DecodeString(const Option& o, const std::string& name, const YAML::Node& in, std::string& out) {
  // Booleans, nulls, lists and mappings are refused even with weak typing. A JSON number is
  // accepted without it, so its tag is tested before the weak branches.
  Value v = Inspect(in);
  if (v.kind == Kind::kString) out = in.Scalar();
  // A JSON number is text already: "1.50" stays "1.50".
  else if (in.Tag() == kJsonNumberTag) out = in.Scalar();
  else if (o.weakly_typed_input && v.kind == Kind::kInt) out = std::to_string(v.i);
  else if (o.weakly_typed_input && v.kind == Kind::kUint) out = std::to_string(v.u);
  else if (o.weakly_typed_input && v.kind == Kind::kFloat) out = FormatFloatE(v.f);
  else return Unconvertible(name, "string", in, v);
  return {};
}

bool IsString(const YAML::Node& in) { return Inspect(in).kind == Kind::kString; }

Error DecodeBase64(const std::string& name, const YAML::Node& in, std::vector<std::uint8_t>& out) {
  // The kind is not checked here, so the caller must know that the node holds text.
  if (auto e = DecodeStdBase64(in.Scalar(), out)) return Errorf("try decode '%s' by base64 error: %w", name, e);
  return {};
}

Error NotAList(const std::string& name) { return Errorf("'%s' is not a slice", name); }

Error NotAMap(const std::string& name, const YAML::Node& in) {
  return Errorf("'%s' expected a map, got '%s'", name, KindName(Inspect(in)));
}

Error NullElement(const std::string& name) { return Errorf("'%s' can not be null", name); }

Error NullEntry(const std::string& name) { return Errorf("filed %s invalid", name); }

Error TextParseFailure(const std::string& name, std::string_view type, const Error& cause) {
  return Errorf("cannot parse '%s' as %s: %s", name, type, cause);
}

std::string ElementName(const std::string& name, std::size_t index) { return Sprintf("%s[%d]", name, index); }

std::string EntryName(const std::string& name, const YAML::Node& key) {
  // A key that is not a scalar, null included, shows as empty brackets: "headers[]".
  return Sprintf("%s[%s]", name, key.IsScalar() ? key.Scalar() : std::string());
}

Error JoinProblems(std::vector<Error> problems) {
  if (problems.empty()) return {};
  // A single problem is passed on as it is; only two or more are wrapped under a joined text such
  // as "a,b".
  if (problems.size() == 1) return std::move(problems.front());
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text.push_back(',');
    text += p.Message();
  }
  // The problems are moved last, after their messages have been copied into the text.
  return Wrapped(std::move(text), std::move(problems));
}

// Takes the entries out of the mapping once, in document order, so that Take can mark them as used
// without touching the document.
RecordWalk::RecordWalk(const Option& option, const std::string& name, const YAML::Node& map)
    : option_(option), name_(name) {
  entries_.reserve(map.size());
  for (const auto& entry : map) {
    Entry e{entry.first, entry.second, {}, {}};
    e.is_string = Inspect(entry.first).kind == Kind::kString;
    if (e.is_string) {
      e.text = entry.first.Scalar();
      // Worked out once per entry; Take then has only the field's own key to replace.
      e.folded = option_.key_replacer ? option_.key_replacer(e.text) : e.text;
    }
    entries_.push_back(std::move(e));
  }
}

// Take and the folded lookup skip keys that are not strings, so without this check such an entry
// would show up only in Unused.
Error RecordWalk::CheckKeys() const {
  for (const auto& e : entries_)
    if (!e.is_string) return Errorf("'%s' needs a map with string keys, has '%s' keys", name_, "interface");
  return {};
}

std::string RecordWalk::FieldName(std::string_view key) const {
  // At the top level the name is empty and "port" stays "port"; inside "http" it becomes
  // "http.port".
  if (name_.empty()) return std::string(key);
  std::string out = name_;
  out.push_back('.');
  out += key;
  return out;
}

bool RecordWalk::Take(std::string_view key, YAML::Node& value) {
  auto take = [&](Entry& e) {
    e.used = true;
    // Assigning to a YAML::Node also redirects the node it referred to before, so pass a fresh
    // one, not one that belongs to a document.
    value = e.value;
    return true;
  };
  // Exact matches are tried over all entries first. With both "Name" and "name" present, the field
  // "name" gets the second although the first would match when folded.
  for (auto& e : entries_)
    if (e.is_string && e.text == key) return take(e);
  std::string folded = option_.key_replacer ? option_.key_replacer(key) : std::string(key);
  // With "_" replaced by "-", the field "server-name" also finds "Server_Name". The first match in
  // document order wins.
  for (auto& e : entries_)
    if (e.is_string && EqualFold(e.folded, folded)) return take(e);
  return false;
}

// Meaningful only after the other fields have been taken, as it relies on their marks. The result
// is null, not an empty mapping, when nothing is left.
YAML::Node RecordWalk::Unused() const {
  YAML::Node rest;
  for (const auto& e : entries_) {
    if (e.used) continue;
    if (!rest.IsMap()) rest = YAML::Node(YAML::NodeType::Map);
    // Appends without searching for an equal key, so leftovers keep their order.
    rest.force_insert(e.key, e.value);
  }
  return rest;
}

// Call it once, at the end, because it gives the collected problems away.
Error RecordWalk::Finish() {
  if (!unset_.empty()) {
    // Sorted so that the text does not depend on the order in which fields were found missing.
    std::sort(unset_.begin(), unset_.end());
    std::string keys;
    for (const auto& k : unset_) {
      if (!keys.empty()) keys += ", ";
      keys += k;
    }
    problems_.push_back(Errorf("'%s' has unset fields: %s", name_, keys));
  }
  return JoinProblems(std::move(problems_));
}

}  // namespace detail
}  // namespace vornik::structure
