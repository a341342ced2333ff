/*
 * Checks how YAML nodes are decoded into C++ values and records, down to the exact failure text.
 * Single values go through a one-field holder and come back as text, so tables can compare
 * successes and failures in the same column. Later tests decode whole records whose Fields() lists
 * tie keys to members, covering nesting, defaults, squashed and remaining keys, and types that
 * bring their own decoding. Three shared constant decoders set the rules: strict, weakly typed,
 * and weakly typed with a key replacer.
 */
#include "common/structure/structure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornik::structure {
namespace {

// Strict accepts a value only if its YAML type fits the target, weak also converts between types,
// and the third one additionally rewrites keys before matching. The decoders are constant and
// shared by the tests.
const Decoder kStrict{Option{}};
const Decoder kWeak{Option{.weakly_typed_input = true}};
const Decoder kProxy{Option{.weakly_typed_input = true, .key_replacer = DefaultKeyReplacer}};

// ---- one value of each target kind -------------------------------------------

template <class T>
struct Holder {
  // Value-initialized, so a null input that leaves the field alone shows up as 0, false or an
  // empty container.
  T V{};
  // The key "v" is what failure messages quote. With omitempty a missing key is no failure.
  static constexpr auto Fields() { return std::tuple{Field("v,omitempty", &Holder::V)}; }
};

// The key has no omitempty, so an empty mapping fails with "has unset fields: a".
struct Pair {
  int A = 0;
  static constexpr auto Fields() { return std::tuple{Field("a", &Pair::A)}; }
};

// The Show overloads turn decoded values into text for the tables. An overload for a built-in or
// standard type must stand above the container templates that call it, because argument-dependent
// lookup does not search this namespace for such types.
std::string Show(bool v) { return v ? "true" : "false"; }
// The quotes keep the text "5" distinct from the number 5 in expected results.
std::string Show(const std::string& v) { return '"' + v + '"'; }
std::string Show(const Pair& p) { return "{a=" + std::to_string(p.A) + "}"; }
std::string Show(const YAML::Node& n) { return YAML::Dump(n); }
template <class T>
  requires std::is_arithmetic_v<T>
std::string Show(T v) {
  // fmt prints 8-bit integers as numbers, where a stream would print characters. The int8 and
  // bytes rows rely on that.
  return fmt::format("{}", v);
}
template <class T>
std::string Show(const std::optional<T>& v) {
  return v ? Show(*v) : "none";
}
template <class T>
std::string Show(const std::vector<T>& v) {
  std::string out = "[";
  // The output is longer than the opening bracket once an element has been added, so a space goes
  // before each element but the first.
  for (const auto& x : v) out += (out.size() > 1 ? " " : "") + Show(x);
  return out + "]";
}
template <class V>
std::string Show(const std::map<std::string, V>& m) {
  std::string out = "{";
  // std::map iterates in key order, so the text does not depend on the order of the input.
  for (const auto& [k, v] : m) out += (out.size() > 1 ? " " : "") + k + "=" + Show(v);
  return out + "}";
}

// The value decoded into a T (after "ok "), or the failure text.
template <class T>
std::string DecodeAs(const std::string& value, bool weak) {
  // The value is pasted in as YAML source, so its quoting matters: 443 is an integer here and
  // '443' a string.
  Holder<T> h;
  if (auto e = (weak ? kWeak : kStrict).Decode(YAML::Load("v: " + value), h)) return e.Message();
  return "ok " + Show(h.V);
}

// One table row: the name of a target type, the YAML source, the decoder to use, and the expected
// text of DecodeAs.
struct ConversionCase {
  std::string target, value;
  bool weak;
  std::string want;
};

// Maps the type name of a row to a template instance. A new target needs a line here; an unknown
// name returns a text that makes the row fail instead of passing unnoticed.
std::string RunCase(const ConversionCase& c) {
  const auto& t = c.target;
  if (t == "bool") return DecodeAs<bool>(c.value, c.weak);
  if (t == "int") return DecodeAs<int>(c.value, c.weak);
  if (t == "int8") return DecodeAs<std::int8_t>(c.value, c.weak);
  if (t == "int64") return DecodeAs<std::int64_t>(c.value, c.weak);
  if (t == "uint16") return DecodeAs<std::uint16_t>(c.value, c.weak);
  if (t == "uint64") return DecodeAs<std::uint64_t>(c.value, c.weak);
  if (t == "float32") return DecodeAs<float>(c.value, c.weak);
  if (t == "float64") return DecodeAs<double>(c.value, c.weak);
  if (t == "string") return DecodeAs<std::string>(c.value, c.weak);
  if (t == "bytes") return DecodeAs<std::vector<std::uint8_t>>(c.value, c.weak);
  if (t == "list") return DecodeAs<std::vector<int>>(c.value, c.weak);
  if (t == "lists") return DecodeAs<std::vector<std::vector<int>>>(c.value, c.weak);
  if (t == "map") return DecodeAs<std::map<std::string, int>>(c.value, c.weak);
  if (t == "record") return DecodeAs<Pair>(c.value, c.weak);
  if (t == "optional") return DecodeAs<std::optional<int>>(c.value, c.weak);
  if (t == "any") return DecodeAs<YAML::Node>(c.value, c.weak);
  return "unknown target " + t;
}

// Failure texts name the input's own type. An integer counts as int unless it is too big for a
// signed 64-bit value, as 18446744073709551615 is; that one is uint64. This is why a strict uint64
// accepts it while a strict uint16 refuses 443.
TEST(Structure, ConversionTable) {
  // Numbers given as numbers keep their low bits: 200 - 256 = -56 for int8, 70000 - 65536 = 4464
  // for uint16, and 4294967739 - 4294967296 = 443 for int. The same values given as text are
  // range-checked and refused. Floats follow the same split: 1e39 as a number becomes infinity in
  // a float32, while as text it is out of range.
  const std::vector<ConversionCase> cases = {
      // boolean: integers only when weak, never strings or floats
      {"bool", "true", false, "ok true"},
      {"bool", "FALSE", false, "ok false"},
      {"bool", "1", true, "ok true"},
      {"bool", "0", true, "ok false"},
      {"bool", "18446744073709551615", true, "ok true"},
      {"bool", "1", false, "'v' expected type 'bool', got unconvertible type 'int'"},
      {"bool", "'true'", true, "'v' expected type 'bool', got unconvertible type 'string'"},
      {"bool", "1.5", true, "'v' expected type 'bool', got unconvertible type 'float64'"},
      {"bool", "[1]", true, "'v' expected type 'bool', got unconvertible type '[]interface {}'"},
      {"bool", "{a: 1}", true, "'v' expected type 'bool', got unconvertible type 'map[string]interface {}'"},
      {"bool", "{1: 1}", true, "'v' expected type 'bool', got unconvertible type 'map[interface {}]interface {}'"},
      {"bool", "~", false, "ok false"},

      // signed integers: numbers are cut to the width, texts must fit
      {"int", "443", false, "ok 443"},
      {"int", "0x1bb", false, "ok 443"},
      {"int", "'443'", false, "'v' expected type 'int', got unconvertible type 'string'"},
      {"int", "2.9", false, "'v' expected type 'int', got unconvertible type 'float64'"},
      {"int", "2.9", true, "ok 2"},
      {"int", "-2.9", true, "ok -2"},
      {"int", "true", true, "'v' expected type 'int', got unconvertible type 'bool'"},
      {"int", "4294967739", true, "ok 443"},
      {"int8", "200", true, "ok -56"},
      {"int64", "18446744073709551615", false, "'v' expected type 'int64', got unconvertible type 'uint64'"},
      {"int64", "18446744073709551615", true, "ok -1"},
      {"int8", "'200'", true, "cannot parse 'v' as int: strconv.ParseInt: parsing \"200\": value out of range"},
      {"int8", "'-128'", true, "ok -128"},
      {"int", "'abc'", true, "cannot parse 'v' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"int", "''", true, "cannot parse 'v' as int: strconv.ParseInt: parsing \"\": invalid syntax"},

      // unsigned integers: signed input only when weak, and it wraps
      {"uint16", "443", false, "'v' expected type 'uint16', got unconvertible type 'int'"},
      {"uint16", "443", true, "ok 443"},
      {"uint16", "-1", true, "ok 65535"},
      {"uint16", "70000", true, "ok 4464"},
      {"uint16", "1e3", true, "ok 1000"},
      {"uint64", "18446744073709551615", false, "ok 18446744073709551615"},
      {"uint16", "'70000'", true,
       "cannot parse 'v' as int: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"uint16", "'-1'", true, "cannot parse 'v' as int: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"uint16", "'+1'", true, "cannot parse 'v' as int: strconv.ParseUint: parsing \"+1\": invalid syntax"},

      // floats: the parse failure says "as int" too
      {"float64", "1.5", false, "ok 1.5"},
      {"float64", "5", false, "'v' expected type 'float64', got unconvertible type 'int'"},
      {"float64", "5", true, "ok 5"},
      {"float64", "'2.5e1'", true, "ok 25"},
      {"float64", "'0x1p4'", true, "ok 16"},
      {"float64", "'-Inf'", true, "ok -inf"},
      {"float64", "'1_000.5'", true, "ok 1000.5"},
      {"float64", "'x'", true, "cannot parse 'v' as int: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"float64", "'1e'", true, "cannot parse 'v' as int: strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"float64", "'0x1'", true, "cannot parse 'v' as int: strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"float32", "'1e39'", true,
       "cannot parse 'v' as int: strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"float32", "1e39", false, "ok inf"},
      {"float32", "'0.1'", true, "ok 0.1"},
      {"float64", "'1e-400'", true, "ok 0"},

      // strings: numbers become text only when weak
      {"string", "abc", false, "ok \"abc\""},
      {"string", "'true'", false, "ok \"true\""},
      {"string", "!!str 5", false, "ok \"5\""},
      {"string", "5", false, "'v' expected type 'string', got unconvertible type 'int'"},
      {"string", "5", true, "ok \"5\""},
      {"string", "-7", true, "ok \"-7\""},
      {"string", "18446744073709551615", true, "ok \"18446744073709551615\""},
      {"string", "1.5", true, "ok \"1.5E+00\""},
      {"string", "100.0", true, "ok \"1E+02\""},
      {"string", "0.000123", true, "ok \"1.23E-04\""},
      {"string", "-.inf", true, "ok \"-Inf\""},
      {"string", ".nan", true, "ok \"NaN\""},
      {"string", "true", true, "'v' expected type 'string', got unconvertible type 'bool'"},
      {"string", "[a]", true, "'v' expected type 'string', got unconvertible type '[]interface {}'"},

      // byte lists: Base64 text, or a list of numbers
      {"bytes", "aGk=", false, "ok [104 105]"},
      {"bytes", "[104, 105]", true, "ok [104 105]"},
      {"bytes", "[104]", false, "'v[0]' expected type 'uint8', got unconvertible type 'int'"},
      {"bytes", "aGk", false, "try decode 'v' by base64 error: illegal base64 data at input byte 0"},
      {"bytes", "aGk*", false, "try decode 'v' by base64 error: illegal base64 data at input byte 3"},
      {"bytes", "5", false, "'v' is not a slice"},

      // lists
      {"list", "[1, '2']", true, "ok [1 2]"},
      {"list", "[1, ~, 3]", true, "ok [1 0 3]"},
      {"list", "[1, ~, 3]", false, "'v[1]' can not be null"},
      {"lists", "[[1], ~]", false, "ok [[1] []]"},
      {"list", "[a, 1, b]", true,
       "cannot parse 'v[0]' as int: strconv.ParseInt: parsing \"a\": invalid syntax,"
       "cannot parse 'v[2]' as int: strconv.ParseInt: parsing \"b\": invalid syntax"},
      {"list", "5", true, "'v' is not a slice"},
      {"list", "{a: 1}", true, "'v' is not a slice"},

      // mappings: keys are decoded too; a null value is refused
      {"map", "{a: 1, b: '2'}", true, "ok {a=1 b=2}"},
      {"map", "{1: 2}", true, "ok {1=2}"},
      {"map", "{1: 2}", false, "'v[1]' expected type 'string', got unconvertible type 'int'"},
      {"map", "{a: ~, b: 1}", true, "filed v[a] invalid"},
      {"map", "[1]", true, "'v' expected a map, got 'slice'"},
      {"map", "x", true, "'v' expected a map, got 'string'"},

      // records, optionals, anything
      {"record", "{a: 1}", false, "ok {a=1}"},
      {"record", "7", false, "'v' expected a map, got 'int'"},
      {"record", "{1: 1}", false, "'v' needs a map with string keys, has 'interface' keys"},
      {"record", "{}", false, "'v' has unset fields: a"},
      {"optional", "5", false, "ok 5"},
      {"any", "{x: [1, 2]}", false, "ok {x: [1, 2]}"},
  };
  for (const auto& c : cases) {
    // The row's target, source and mode are added to a failure, because the loop itself would not
    // show which row it was.
    EXPECT_EQ(RunCase(c), c.want) << c.target << " <- " << c.value << (c.weak ? " (weak)" : "");
  }
}

// Plain scalars are typed as a YAML 1.2 core-schema reader types them, with
// the integer forms profiles use; quoted and block scalars are strings.
TEST(Structure, ScalarKinds) {
  // Decoding weakly into a string reveals the type the reader chose: integers come out in decimal,
  // floats in exponent form, strings unchanged. So 0443 is octal, 4*64 + 4*8 + 3 = 291. 08 is not
  // valid octal and becomes a float, as does 99999999999999999999, which exceeds 64 bits. 1e400
  // exceeds a double and stays text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0x1F", "\"31\""},          {"0X1f", "\"31\""},       {"0o17", "\"15\""},
      {"0O17", "\"15\""},          {"0b101", "\"5\""},       {"0B101", "\"5\""},
      {"0443", "\"291\""},         {"-0x10", "\"-16\""},     {"+12", "\"12\""},
      {"1_000", "\"1000\""},       {"0x_1F", "\"31\""},      {"1__0", "\"1__0\""},
      {"_1", "\"_1\""},            {"1_", "\"1_\""},         {"08", "\"8E+00\""},
      {"1e3", "\"1E+03\""},        {".5", "\"5E-01\""},      {"+.INF", "\"+Inf\""},
      {"99999999999999999999", "\"1E+20\""},                 {"1e400", "\"1e400\""},
      {"yes", "\"yes\""},          {"0x", "\"0x\""},         {"'0x1F'", "\"0x1F\""},
      {"\"12\"", "\"12\""},        {"|\n  12", "\"12\""}, {"!!int 12", "\"12\""},
      {"!!float 2", "\"2E+00\""},  {"!custom 12", "\"12\""},
  };
  for (const auto& [value, want] : cases) {
    // A new holder for each row, so a failed decode cannot pass on the previous row's value.
    Holder<std::string> h;
    auto e = kWeak.Decode(YAML::Load("v: " + value), h);
    EXPECT_FALSE(e) << value << ": " << e.Message();
    EXPECT_EQ(Show(h.V), want) << value;
  }
}

// Nodes built in code read like plain scalars unless made with StringNode.
TEST(Structure, BuiltNodes) {
  // The same text is stored twice. Assigned directly it is typed like plain YAML, so 0x10 is the
  // integer 16 and is printed as "16".
  YAML::Node doc;
  doc["v"] = "0x10";
  Holder<std::string> h;
  ASSERT_FALSE(kWeak.Decode(doc, h));
  EXPECT_EQ(h.V, "16");
  doc["v"] = StringNode("0x10");
  // The strict decoder refuses integers for a string field, so success here proves that StringNode
  // marked the value as a string.
  ASSERT_FALSE(kStrict.Decode(doc, h));
  EXPECT_EQ(h.V, "0x10");
}

// Text given where a number is wanted is read in integer-literal syntax.
TEST(Structure, IntegerLiteralTexts) {
  // The prefix picks the base, and a bare leading zero means octal, so '0443' is 291 and '08' is a
  // syntax error, unlike the plain scalar 08, which reads as a float. Underscores are allowed
  // between digits or after a base prefix, but not doubled, leading or trailing. 2147483648 is one
  // more than a 32-bit int holds, while its negative just fits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'443'", "ok 443"},   {"'0x1bb'", "ok 443"}, {"'0X1BB'", "ok 443"}, {"'0443'", "ok 291"},
      {"'0o17'", "ok 15"},   {"'0b101'", "ok 5"},   {"'-0b101'", "ok -5"}, {"'+0x10'", "ok 16"},
      {"'1_000'", "ok 1000"}, {"'0_7'", "ok 7"},    {"'0'", "ok 0"},       {"'-0'", "ok 0"},
      {"'08'", "cannot parse 'v' as int: strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"'0x'", "cannot parse 'v' as int: strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"'1__0'", "cannot parse 'v' as int: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"'_1'", "cannot parse 'v' as int: strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"'1_'", "cannot parse 'v' as int: strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"' 1'", "cannot parse 'v' as int: strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"'2147483648'", "cannot parse 'v' as int: strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"'-2147483648'", "ok -2147483648"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(DecodeAs<int>(value, true), want) << value;
  // The largest values of both 64-bit types must still parse. The last text is 2^64, one past the
  // unsigned maximum.
  EXPECT_EQ(DecodeAs<std::int64_t>("'0x7fffffffffffffff'", true), "ok 9223372036854775807");
  EXPECT_EQ(DecodeAs<std::uint64_t>("'0xffffffffffffffff'", true), "ok 18446744073709551615");
  EXPECT_EQ(DecodeAs<std::uint64_t>("'0x10000000000000000'", true),
            "cannot parse 'v' as int: strconv.ParseUint: parsing \"0x10000000000000000\": value out of range");
}

// ---- records -------------------------------------------------------------------

struct BasicOption {
  // Reused in two ways below: as a squashed member and as a base class. Both keys are optional, so
  // records that include it need not mention them.
  std::string Interface;
  int RoutingMark = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("interface-name,omitempty", &BasicOption::Interface),
                      Field("routing-mark,omitempty", &BasicOption::RoutingMark)};
  }
};

// Reached through an optional member, so the record exists only if its key was given.
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  static constexpr auto Fields() {
    return std::tuple{Field("path,omitempty", &WSOptions::Path), Field("headers,omitempty", &WSOptions::Headers)};
  }
};

// The endpoint is required and the reserved list is not, so one bad list entry can produce two
// failures: the parse error and the unset field.
struct Peer {
  std::string Endpoint;
  std::vector<int> Reserved;
  static constexpr auto Fields() {
    return std::tuple{Field("endpoint", &Peer::Endpoint), Field("reserved,omitempty", &Peer::Reserved)};
  }
};

// Brings the tag forms together: squashed, required, optional, nested and excluded. Only name,
// server and port lack omitempty, so they are the ones reported when unset.
struct ProxyOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  bool SkipCertVerify = false;
  std::optional<bool> TLS;
  // A non-empty default, so a test can tell an absent key from one that was decoded as empty.
  std::vector<std::string> ALPN = {"h2"};
  std::optional<WSOptions> WSOpts;
  std::vector<Peer> Peers;
  // Tagged "-" below. Its initial text would change if the decoder ever matched the key
  // "internal".
  std::string Internal = "untouched";
  static constexpr auto Fields() {
    return std::tuple{
        Field(",squash", &ProxyOption::Basic),
        Field("name", &ProxyOption::Name),
        Field("server", &ProxyOption::Server),
        Field("port", &ProxyOption::Port),
        Field("skip-cert-verify,omitempty", &ProxyOption::SkipCertVerify),
        Field("tls,omitempty", &ProxyOption::TLS),
        Field("alpn,omitempty", &ProxyOption::ALPN),
        Field("ws-opts,omitempty", &ProxyOption::WSOpts),
        Field("peers,omitempty", &ProxyOption::Peers),
        Field("-", &ProxyOption::Internal),
    };
  }
};

// For inputs expected to succeed. It uses EXPECT because ASSERT works only in functions returning
// void; after a failure the caller still gets whatever was filled in.
ProxyOption MustDecode(const Decoder& d, const std::string& yaml) {
  ProxyOption o;
  auto e = d.Decode(YAML::Load(yaml), o);
  EXPECT_FALSE(e) << e.Message();
  return o;
}

TEST(Structure, RecordFillsNestedFieldsAndKeepsDefaults) {
  // The quoted port needs the weak decoder to become a number. routing-mark stands at the top
  // level but lands in the squashed Basic member, and 0x10 is 16. The unknown key is not a
  // failure.
  auto o = MustDecode(kProxy, R"(
name: a
server: example.com
port: "443"
tls: ~
routing-mark: 0x10
internal: changed
ws-opts: {path: /ws, headers: {Host: h}}
peers: [{endpoint: "1.2.3.4:51820", reserved: [1, 2, 3]}]
unknown: ignored
)");
  EXPECT_EQ(o.Name, "a");
  EXPECT_EQ(o.Port, 443);
  EXPECT_EQ(o.Basic.RoutingMark, 16);
  EXPECT_FALSE(o.TLS.has_value());                   // null leaves the field alone
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"h2"});  // absent keeps the default
  EXPECT_EQ(o.Internal, "untouched");                 // "-" is never decoded
  ASSERT_TRUE(o.WSOpts.has_value());
  EXPECT_EQ(o.WSOpts->Path, "/ws");
  EXPECT_EQ(o.WSOpts->Headers.at("Host"), "h");
  // Stops the test if the list has the wrong size, since the next line indexes it.
  ASSERT_EQ(o.Peers.size(), 1u);
  EXPECT_EQ(o.Peers[0].Reserved, (std::vector<int>{1, 2, 3}));
}

TEST(Structure, KeyReplacerAndLetterCase) {
  // Supplies the three required keys. Each use appends one more key and the closing brace.
  const std::string base = "{name: a, server: s, port: 1, ";
  EXPECT_TRUE(MustDecode(kProxy, base + "skip_cert_verify: true}").SkipCertVerify);
  // This key needs both rules at once: underscores replaced by dashes, and letter case ignored.
  EXPECT_TRUE(MustDecode(kProxy, base + "Skip_Cert_Verify: true}").SkipCertVerify);
  EXPECT_FALSE(MustDecode(kWeak, base + "skip_cert_verify: true}").SkipCertVerify);  // no replacer
  // Letter case is ignored by the decoder itself, with no key replacer set.
  EXPECT_EQ(MustDecode(kWeak, "{Name: a, SERVER: s, port: 1}").Server, "s");
  // The exact key wins over one that only matches without letter case.
  EXPECT_EQ(MustDecode(kWeak, "{Name: wrong, name: right, server: s, port: 1}").Name, "right");
}

// Decoding goes on after a failure and gathers the rest, so a user sees the problems of a profile
// together. Messages use the key from Fields(), so the input's Port is reported as 'port'.
TEST(Structure, AllProblemsOfARecordInOneFailure) {
  ProxyOption o;
  auto e = kProxy.Decode(YAML::Load(R"(
Port: abc
tls: "yes"
alpn: [h2, [x]]
ws-opts: {path: [1], headers: {Host: ~}}
peers: [{reserved: [a]}, 5]
)"),
                         o);
  // A record's unset fields come after the failures inside it, so the outer record's list is last.
  // Port is missing from that list because it was given, though with a bad value. The second peer
  // is still checked after the first has failed.
  EXPECT_EQ(e.Message(),
            "cannot parse 'port' as int: strconv.ParseInt: parsing \"abc\": invalid syntax,"
            "'tls' expected type 'bool', got unconvertible type 'string',"
            "'alpn[1]' expected type 'string', got unconvertible type '[]interface {}',"
            "'ws-opts.path' expected type 'string', got unconvertible type '[]interface {}',"
            "filed ws-opts.headers[Host] invalid,"
            "cannot parse 'peers[0].reserved[0]' as int: strconv.ParseInt: parsing \"a\": invalid syntax,"
            "'peers[0]' has unset fields: endpoint,"
            "'peers[1]' expected a map, got 'int',"
            "'' has unset fields: name, server");
}

TEST(Structure, TopLevelInput) {
  ProxyOption o;
  // The top level has no name, so messages quote an empty one.
  EXPECT_EQ(kWeak.Decode(YAML::Load("[1]"), o).Message(), "'' expected a map, got 'slice'");
  // An empty node acts like a mapping without keys. The unset fields are listed alphabetically,
  // not in the order of Fields(), which has server before port.
  EXPECT_EQ(kWeak.Decode(YAML::Node(), o).Message(), "'' has unset fields: name, port, server");
  // A record refuses non-string keys even in weak mode, while a plain map target would convert the
  // key 1 to "1".
  EXPECT_EQ(kWeak.Decode(YAML::Load("{1: a}"), o).Message(), "'' needs a map with string keys, has 'interface' keys");
  // JSON is YAML: its strings stay strings, its numbers are numbers.
  o = MustDecode(kStrict, R"({"name": "7", "server": "s", "port": 443})");
  // Strict mode takes both values because the quoted "7" is a string and the bare 443 an integer,
  // matching their fields.
  EXPECT_EQ(o.Name, "7");
  EXPECT_EQ(o.Port, 443);
}

// Gets its shared fields by inheritance instead of squashing: tuple_cat joins the base's field
// list with its own. The remain field takes the keys no other field has claimed.
struct Extended : BasicOption {
  std::string Type;
  std::map<std::string, YAML::Node> Rest;
  static constexpr auto Fields() {
    return std::tuple_cat(BasicOption::Fields(),
                          std::tuple{Field("type", &Extended::Type), Field(",remain", &Extended::Rest)});
  }
};

// Puts a remain field inside a squashed record, so the left-over keys must be worked out across
// the outer fields as well.
struct WithSquashedRemain {
  Extended Inner;
  int Extra = 0;
  static constexpr auto Fields() {
    return std::tuple{Field(",squash", &WithSquashedRemain::Inner), Field("extra,omitempty", &WithSquashedRemain::Extra)};
  }
};

TEST(Structure, SquashAndRemain) {
  Extended x;
  ASSERT_FALSE(kWeak.Decode(YAML::Load("{type: t, interface-name: eth0, foo: 1, Bar: [x]}"), x));
  EXPECT_EQ(x.Interface, "eth0");
  EXPECT_EQ(x.Type, "t");
  // The two keys without a field are kept, with their original letter case and as undecoded nodes
  // of any shape.
  ASSERT_EQ(x.Rest.size(), 2u);
  EXPECT_EQ(x.Rest.at("foo").as<int>(), 1);
  EXPECT_EQ(x.Rest.at("Bar")[0].as<std::string>(), "x");

  // Keys taken by fields outside the squashed record do not remain.
  WithSquashedRemain w;
  ASSERT_FALSE(kWeak.Decode(YAML::Load("{type: t, extra: 2, other: 3}"), w));
  // "type" belongs to the inner record and "extra" to the outer one, which leaves just "other" for
  // Rest.
  EXPECT_EQ(w.Extra, 2);
  ASSERT_EQ(w.Inner.Rest.size(), 1u);
  EXPECT_TRUE(w.Inner.Rest.contains("other"));

  // Nothing left over: the remain field is not touched.
  Extended y;
  // Filled in beforehand, so the check below would notice a decoder that clears or replaces the
  // map.
  y.Rest["keep"] = YAML::Node(1);
  ASSERT_FALSE(kWeak.Decode(YAML::Load("{type: t}"), y));
  EXPECT_TRUE(y.Rest.contains("keep"));

  // Left-over null values cannot enter a typed mapping.
  Extended z;
  EXPECT_EQ(kWeak.Decode(YAML::Load("{type: t, foo: ~}"), z).Message(), "filed [foo] invalid");
}

// ---- hooks for types of one's own -------------------------------------------------

struct Pattern {
  // Appears in the failure text after "as", in place of a C++ type name.
  static constexpr std::string_view kTypeName = "*regexp.Regexp";
  std::string source;
  // The hook for types read from text. The decoder first reads the value as a string, under its
  // own strict or weak rules, and passes the result here. The member is assigned only once the
  // text has been accepted.
  Error UnmarshalText(std::string_view text) {
    if (text.find('(') != std::string_view::npos) return Error::New("missing closing )");
    source = text;
    return {};
  }
};

// Takes "a-b" text or a two-element list.
struct PortRange {
  int lo = 0, hi = 0;
  // The hook for types that need to see the node itself. It receives the decoder, so nested values
  // follow the caller's options: in weak mode the text '90' becomes the number 90.
  static Error Decode(const Decoder& d, const std::string& name, const YAML::Node& in, PortRange& out) {
    // A list of any other length falls through to the text branch and fails there as a value that
    // is not a string.
    if (in.IsSequence() && in.size() == 2) {
      // The index is added to the name so that a failure points at the element, in the same form
      // as for ordinary lists.
      if (auto e = d.DecodeValue(name + "[0]", in[0], out.lo)) return e;
      return d.DecodeValue(name + "[1]", in[1], out.hi);
    }
    std::string text;
    if (auto e = d.DecodeValue(name, in, text)) return e;
    // sscanf returns the number of values converted. "1-x" converts just the first, so the result
    // is 1 and the text is refused.
    if (std::sscanf(text.c_str(), "%d-%d", &out.lo, &out.hi) != 2) return Errorf("'%s' is not a range", name);
    return {};
  }
};

// An enum cannot have member functions, so its decoding is supplied from outside by the Codec
// specialization below.
enum class Level { kLow, kHigh };

}  // namespace

// A specialization has to be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and reopened after. It must also come before the first use
// that would decode a Level.
template <>
struct Codec<Level> {
  static Error Decode(const Decoder& d, const std::string& name, const YAML::Node& in, Level& out) {
    std::string text;
    if (auto e = d.DecodeValue(name, in, text)) return e;
    // Checked before the assignment, so an unknown word leaves the target as it was. %q puts the
    // word in quotes in the message.
    if (text != "low" && text != "high") return Errorf("'%s' bad level %q", name, text);
    out = text == "high" ? Level::kHigh : Level::kLow;
    return {};
  }
};

namespace {

// Uses the text hook inside an optional and inside a list, the node hook on a plain member, and
// the Codec on an enum, to show that they work in nested positions too.
struct HookOption {
  std::optional<Pattern> Filter;
  std::vector<Pattern> Names;
  PortRange Ports;
  Level Lvl = Level::kLow;
  static constexpr auto Fields() {
    return std::tuple{Field("filter,omitempty", &HookOption::Filter), Field("names,omitempty", &HookOption::Names),
                      Field("ports,omitempty", &HookOption::Ports), Field("level,omitempty", &HookOption::Lvl)};
  }
};

TEST(Structure, CustomTypes) {
  HookOption h;
  ASSERT_FALSE(kWeak.Decode(YAML::Load("{filter: ^hk, names: [a, 5], ports: [80, '90'], level: high}"), h));
  ASSERT_TRUE(h.Filter.has_value());
  EXPECT_EQ(h.Filter->source, "^hk");
  ASSERT_EQ(h.Names.size(), 2u);
  EXPECT_EQ(h.Names[1].source, "5");  // read as a string first, weakly
  // Both elements go through the decoder, so a number and a quoted number may be mixed in one
  // list.
  EXPECT_EQ(h.Ports.hi, 90);
  EXPECT_EQ(h.Lvl, Level::kHigh);

  HookOption bad;
  // The four fields fail at different stages. '(x' is refused by the type's own hook, while true
  // fails earlier, when it is read as a string, so that message names string and not the custom
  // type. The failures are still joined in one text.
  EXPECT_EQ(kWeak.Decode(YAML::Load("{filter: '(x', names: [true], ports: 1-x, level: mid}"), bad).Message(),
            "cannot parse 'filter' as *regexp.Regexp: missing closing ),"
            "'names[0]' expected type 'string', got unconvertible type 'bool',"
            "'ports' is not a range,"
            "'level' bad level \"mid\"");
}

}  // namespace
}  // namespace vornik::structure
