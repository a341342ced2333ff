/*
 * Compiles small override programs, runs them on YAML mappings and compares either the mapping,
 * rendered as one line of text, or the error message. Most tables go through RunOn, which folds
 * both outcomes into one string; the compile-error tests call OverrideExpr::Compile directly.
 * Apply changes the mapping it is given, so table rows parse a fresh one for every run. The last
 * test uses CompileOverrides and ApplyOverrides, which handle a list of programs and add the index
 * and text of the failing one to its message.
 */
#include "adapter/provider/override/override.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace vornik::provider {
namespace {

// Strings quoted, other scalars plain, so a value's type shows.
std::string Render(const YAML::Node& n) {
  std::string out;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out = "{";
      // The text starts as a single brace, so a size above 1 means an entry has been written and a
      // comma is due. Entries appear in the order the mapping holds them, which makes key order
      // part of every expected string.
      for (const auto& kv : n) out += (out.size() > 1 ? ", " : "") + kv.first.Scalar() + ": " + Render(kv.second);
      return out + "}";
    case YAML::NodeType::Sequence:
      out = "[";
      for (const auto& e : n) out += (out.size() > 1 ? ", " : "") + Render(e);
      return out + "]";
    case YAML::NodeType::Scalar:
      // yaml-cpp gives quoted scalars the tag "!" and plain ones "?", so the string "443" prints
      // with quotes and the number 443 without.
      return n.Tag() == "!" ? "\"" + n.Scalar() + "\"" : n.Scalar();
    // Null and undefined nodes both end here and look the same.
    default: return "null";
  }
}

// Offers a string, an integer, booleans and a sequence, so most operators find an operand of each
// type here.
const char* kSS = R"({name: HK 1, type: ss, server: 1.2.3.4, port: 8388, udp: false, sni: a.example, skip-cert-verify: true, alpn: [h2, http/1.1]})";
// The port is quoted on purpose: it is a string until a program converts it with tonumber.
const char* kVmess = R"({name: us, type: vmess, server: v.example, port: "443"})";

// The program's result on the mapping, or the failure text.
std::string RunOn(std::string_view program, const char* mapping = kSS) {
  // The "compile: " and "error: " prefixes keep the two kinds of failure apart, so a row that
  // expects a run-time error cannot pass on a compile error.
  auto e = OverrideExpr::Compile(program);
  if (!e) return "compile: " + e.error().Message();
  // Parsed anew for each call, so no row sees the changes of an earlier one.
  YAML::Node m = YAML::Load(mapping);
  if (Error err = e->Apply(m)) return "error: " + err.Message();
  // At most 400 characters are compared, which is more than any result listed in the tables needs.
  return Render(m).substr(0, 400);
}

// Rows that give only two strings run on kSS through the default of the last field.
struct Case {
  const char* program;
  const char* want;
  const char* mapping = kSS;
};

// Covers assignment, update and deletion on whole mappings. New keys go to the end, changed keys
// stay in place, and deleting a missing path does nothing.
TEST(OverrideExpr, Statements) {
  // An assignment through select does nothing when the condition fails, as the vmess row shows.
  // Paths create missing maps and pad lists with null, so .list[2] gives [null, null, "x"], but
  // they leave a scalar alone: .server.x on "a" changes nothing. with_entries returns keys sorted,
  // hence name, port, type. For "HK 1" the groups are HK and 1, so "${2}-$1" gives "1-HK".
  // Programs that hold )" need the R"~( form, since a plain raw string would end there.
  const Case cases[] = {
      {R"(.name = .name + "-hk")", R"({name: "HK 1-hk", type: "ss", server: "1.2.3.4", port: 8388, udp: false, sni: "a.example", skip-cert-verify: true, alpn: ["h2", "http/1.1"]})"},
      {R"((select(.type == "ss") | .udp) = true)", R"({name: "HK 1", type: "ss", server: "1.2.3.4", port: 8388, udp: true, sni: "a.example", skip-cert-verify: true, alpn: ["h2", "http/1.1"]})"},
      {R"((select(.type == "ss") | .udp) = true)", R"({name: "us", type: "vmess", server: "v.example", port: "443"})", kVmess},
      {"del(.skip-cert-verify, .sni, .missing)", R"({name: "HK 1", type: "ss", server: "1.2.3.4", port: 8388, udp: false, alpn: ["h2", "http/1.1"]})"},
      {".ports = [1, 2] | .name |= upcase", R"({name: "HK 1", type: "vmess", server: "v.example", port: "443", ports: [1, 2]})", R"({name: hk 1, type: vmess, server: v.example, port: "443"})"},
      {R"({"name": .name})", R"({name: "HK 1"})"},
      {R"(.x = [.a, .b])", R"({name: "us", type: "vmess", server: "v.example", port: "443", x: [null, null]})", kVmess},
      {R"(.name = "ab" * 3)", R"({name: "ababab", type: "vmess", server: "v.example", port: "443"})", kVmess},
      {R"(.port += 1 | .alpn -= ["h2"] | .udp |= not)", R"({name: "HK 1", type: "ss", server: "1.2.3.4", port: 8389, udp: true, sni: "a.example", skip-cert-verify: true, alpn: ["http/1.1"]})"},
      {R"(.opts.headers.Host = .server | .list[2] = "x")", R"({name: "us", type: "vmess", server: "v.example", port: "443", opts: {headers: {Host: "v.example"}}, list: [null, null, "x"]})", kVmess},
      {R"(.alpn[] |= upcase | .alpn[-1] = "h3")", R"({name: "HK 1", type: "ss", server: "1.2.3.4", port: 8388, udp: false, sni: "a.example", skip-cert-verify: true, alpn: ["H2", "h3"]})"},
      {R"(.server = "a" | .server.x = 1 | .name[0] = 2)", R"({name: "us", type: "vmess", server: "a", port: "443"})", kVmess},
      {R"(. * {"ws-opts": {"path": "/p"}} | .port = (.port | tonumber))", R"({name: "us", type: "vmess", server: "v.example", port: 443, ws-opts: {path: "/p"}})", kVmess},
      {R"~(with_entries(select(.key != "server")) | .name = "\(.type)-\(.port)")~", R"({name: "vmess-443", port: "443", type: "vmess"})", kVmess},
      {"del(.alpn[0])  # a comment", R"({name: "HK 1", type: "ss", server: "1.2.3.4", port: 8388, udp: false, sni: "a.example", skip-cert-verify: true, alpn: ["http/1.1"]})"},
      {R"(.name = (.name | sub("^(\\w+) (\\d+)$"; "${2}-$1")))", R"({name: "1-HK", type: "ss", server: "1.2.3.4", port: 8388, udp: false, sni: "a.example", skip-cert-verify: true, alpn: ["h2", "http/1.1"]})"},
      {R"(.z = (.missing // "dflt") | .w = (.nope and true) | .v = (.nope or .server))", R"({name: "us", type: "vmess", server: "v.example", port: "443", z: "dflt", w: false, v: true})", kVmess},
      // Failures, with their messages.
      {".x = (.a, .b)", "error: expression produced 2 results; collect them with [...]", kVmess},
      {R"(.name = "ab" * 20000000)", "error: string multiplier cannot exceed 10 million"},
      {R"(.name = "ab" * -1)", "error: string multiplier must be a non-negative integer"},
      {". = 1", "error: root expression must produce a mapping, got !!int"},
      {".name", "error: filter expression must produce a mapping, got !!str"},
      {R"(select(.type == "x"))", "error: filter expression produced no result; a mapping is required"},
      {".port += {}", "error: update .port: operator + cannot be used with !!int and !!map"},
      {R"((select(.udp == false) | .sni) += {})", "error: update selected path: cannot add string and !!map"},
      {".a[-1] = 1", "error: update .a[-1]: array index -1 is out of range"},
      {".x = (.port % 0)", "error: cannot modulo by zero"},
      {".x = (.alpn < 1)", "error: cannot compare !!seq and !!int"},
      {R"(.x = ("0b101" | tonumber))", "error: cannot convert \"0b101\" to number"},
      {R"(.x = (.name | test("(")))", "error: invalid regular expression: missing ): ("},
      {R"(.x = (.name | test("(a)\\1")))", "error: invalid regular expression: invalid escape sequence: \\1"},
      {R"(.x = (.name | test("a"; "i")))", "error: unsupported test options \"i\""},
      {".x = (.port | split(\",\"))", "error: split requires string input"},
      {".x = (.name | split(1))", "error: split argument 1 must be a string"},
      {".x = ([1] | from_entries)", "error: entry 0 must be a mapping"},
      {R"(.x = ([{"key": 1, "value": 2}] | from_entries))", "error: entry 0 key must be a string in override-expr"},
      {".x = (.alpn | sort) | .y = ([[1]] | sort)", "error: sort only supports scalar array values in override-expr"},
      {".x = (.name | contains(1))", "error: !!int cannot check contained in !!str"},
      {".x = (.name / 1)", "error: operator / cannot be used with !!str and !!int"},
      {".x = (.alpn - 1)", "error: !!int cannot be subtracted from !!seq"},
      {".x = ({} + 1)", "error: cannot add mapping and !!int"},
      {".x = (.name | flatten)", "error: flatten only supports arrays, got !!str"},
      {".x = (.name | all)", "error: all only supports arrays, got !!str"},
  };
  // The failure rows are compared as exact text too. An assignment through select reports
  // "selected path" instead of a path, and .a[-1] fails on the missing .a because there is no last
  // element to count back from.
  for (const auto& c : cases) EXPECT_EQ(RunOn(c.program, c.mapping), c.want) << c.program;
}

// Some results that are easy to misjudge: sort orders null, booleans, numbers, then strings;
// unique treats 1 and "1" as equal and keeps the first; flatten(1) opens one level only; iterating
// over a missing path yields nothing. In sub, "a*" on "aaa" matches once and gives "-", with no
// extra empty match at the end, while "x*" on "abc" matches empty at all four positions and gives
// "-a-b-c-".
TEST(OverrideExpr, Functions) {
  // Each program stores its result in .r; the table lists .r.
  const std::pair<const char*, const char*> cases[] = {
      {R"([.alpn[] | test("^h\\d$")])", "[true, false]"},
      {R"(.alpn | map(. + "!") | join("|"))", R"("h2!|http/1.1!")"},
      {R"(.alpn | any_c(. == "h2"))", "true"},
      {R"(.alpn | all_c(. == "h2"))", "false"},
      {R"([.port, .name, null, true, 1.5, false] | sort)", R"([null, false, true, 1.5, 8388, "HK 1"])"},
      {R"([1, "1", 1, [2], [2]] | unique)", "[1, [2]]"},
      {"[[1, [2, [3]]], 4] | flatten(1)", "[1, [2, [3]], 4]"},
      {"[[1, [2, [3]]], 4] | flatten", "[1, 2, 3, 4]"},
      {R"({"b": 1, "a": 2} | keys)", R"(["a", "b"])"},
      {R"({"b": 1, "a": 2} | to_entries | map(.key))", R"(["a", "b"])"},
      {R"({"b": 1} | map_values(. * 10))", "{b: 10}"},
      {R"(.alpn | contains(["h2"]))", "true"},
      {R"({"a": {"b": 1, "c": 2}} | contains({"a": {"b": 1}}))", "true"},
      {R"("a,b,,c" | split(","))", R"(["a", "b", "", "c"])"},
      {R"("a-b" / "-")", R"(["a", "b"])"},
      {R"(.name | length)", "4"},
      {R"(.port | tostring | length)", "4"},
      {R"([.alpn, .sni, .udp, .port, 1.5, .nope] | map(type))", R"(["!!seq", "!!str", "!!bool", "!!int", "!!float", "!!null"])"},
      {R"(["0x1F", "0o17", "-12", "2.5e1"] | map(tonumber))", "[31, 15, -12, 25.0]"},
      {R"("  pad " | trim | downcase)", R"("pad")"},
      {R"(.alpn | reverse | has(1))", "true"},
      {R"(has("sni"))", "true"},
      {R"([1, 2, 3] - [2] + [4] | filter(. > 1))", "[3, 4]"},
      {"7 / 2", "3.5"},
      {"7 % 3", "1"},
      {"[null < null, null <= null, 1 < 1.5, \"a\" < \"b\", false < true, null > 1]", "[false, true, true, true, true, false]"},
      {R"("x" + 1 + true)", R"("x1true")"},
      {R"(1 + "x")", R"("1x")"},
      {"0x10 + -2", "14"},
      {R"~(.name | sub("(?P<w>\\w)"; "<$w>"))~", R"("<H><K> <1>")"},
      {R"("aaa" | sub("a*"; "-"))", R"("-")"},
      {R"("abc" | sub("x*"; "-"))", R"("-a-b-c-")"},
      {R"([.alpn[]] == .alpn)", "true"},
      {R"({"a": {"x": 1}} * {"a": {"y": 2}})", "{a: {x: 1, y: 2}}"},
      {R"({"a": {"x": 1}} + {"a": {"y": 2}})", "{a: {y: 2}}"},
      {"[.nope[] | upcase]", "[]"},
      {R"([.alpn[] | select(. != "h2")])", R"(["http/1.1"])"},
      {R"(.d = 1 | .d)", "1"},
  };
  for (const auto& [expr, want] : cases) {
    // The parentheses keep pipes inside the expression; without them, a pipe would end the
    // assignment and begin the next statement.
    std::string program = std::string(".r = (") + expr + ")";
    auto e = OverrideExpr::Compile(program);
    ASSERT_TRUE(e) << program << ": " << e.error().Message();
    YAML::Node m = YAML::Load(kSS);
    Error err = e->Apply(m);
    EXPECT_FALSE(err) << program << ": " << err.Message();
    // Only .r is compared, so any other change an expression makes to the mapping is not checked
    // here.
    if (!err) EXPECT_EQ(Render(m["r"]), want) << program;
  }
}

// Columns count from 1, and an error at the end of the text points one past it: ".a = " has five
// characters and reports column 6. Inside an interpolation the inner column counts from the start
// of the embedded expression, so ".b +" reports column 5 while the outer column 6 marks the
// opening quote.
TEST(OverrideExpr, CompileErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "expression is empty"},
      {"  # only a comment", "expression is empty"},
      {".a = 1 !", "unexpected \"!\" at column 8"},
      {".a = 1 & 2", "unexpected \"&\" at column 8"},
      {R"(.a = "abc)", "unterminated string at column 6"},
      {R"(.a = "ab\)", "invalid string escape at column 9"},
      {R"~(.a = "\(.b")~", "column 6: unterminated interpolation"},
      {R"~(.a = "\(.b +)")~", "column 6: invalid interpolation: column 5: expected value"},
      {".a = 1.2.3", "column 6: invalid number \"1.2.3\""},
      {".a = 12abc", "column 6: invalid number \"12abc\""},
      {".a = -.b", "column 7: unary '-' is only supported for number literals"},
      {"del .a", "column 5: expected '(' after del"},
      {"del(.a", "column 7: expected ')' after del arguments"},
      {"del(a)", "column 5: expected path starting with '.'"},
      {"del(.)", "column 6: del(.) cannot be represented by a mapping override"},
      {".a = ", "column 6: expected value"},
      {".a = 1 |", "column 9: expected expression after pipe"},
      {".a = 1 2", "column 8: unexpected \"2\""},
      {".a[x = 1", "column 6: expected ']' after path index"},
      {".a[1.5] = 1", "column 4: invalid array index \"1.5\""},
      {".a[-] = 1", "column 5: expected array index after '-'"},
      {".a[,] = 1", "column 5: expected field name or array index"},
      {".a. = 1", "column 5: expected field name after '.'"},
      {".a = foo", "column 6: unknown function \"foo\""},
      {".a = (.b | split)", "column 17: split expects 1 arguments, got 0"},
      {".a = (.b | test)", "column 16: test expects 1 or 2 arguments, got 0"},
      {".a = (.b | all_c)", "column 17: all_c expects a condition"},
      {".a = [1, 2", "column 11: expected ']' after array"},
      {".a = {name: 1}", "column 7: expected quoted map key"},
      {R"(.a = {"n" 1})", "column 11: expected ':' after map key"},
      {R"(.a = {"n": 1)", "column 13: expected '}' after map"},
      {"(select(.a)) = 1", "column 14: conditional assignment must select a path"},
      {"(select(.a) | x) = 1", "column 15: expected path starting with '.'"},
      {"(select .a) = 1", "column 9: expected '(' after select"},
      {".a = (.b | split(\",\")", "column 22: expected ')'"},
      {".a = split(\",\"", "column 15: expected ')' after function arguments"},
  };
  for (const auto& [program, want] : cases) {
    auto e = OverrideExpr::Compile(program);
    EXPECT_FALSE(e) << program;
    // The error is read only if compilation failed, so a program that wrongly compiles is reported
    // by the line above and the loop goes on.
    if (!e) EXPECT_EQ(e.error().Message(), want) << program;
  }
}

// What a hostile subscription could send: each is stopped by a cap with a
// clear message, quickly and without exhausting memory or the stack.
TEST(OverrideExpr, HostileProgramsAreBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The first program exceeds the byte limit and is refused for its length, not its nesting. After
  // the five characters of ".a = ", column 71 is the 66th bracket. Flat chains have a limit of 256
  // instead: column 1032 is the 257th plus sign (6 + 256 * 4 + 2), and column 768 is the 256th
  // opening bracket of the path (2 + 255 * 3 + 1).
  const std::pair<std::string, std::string> compile_cases[] = {
      {".a = " + repeat("(", 100000) + "1" + repeat(")", 100000), "expression is longer than 16384 bytes"},
      {".a = " + repeat("(", 100) + "1" + repeat(")", 100), "column 71: expression nests deeper than 64 levels"},
      {".a = " + repeat("[", 100) + repeat("]", 100), "column 71: expression nests deeper than 64 levels"},
      {".a = 1" + repeat(" + 1", 300), "column 1032: expression nests deeper than 256 levels"},
      {".a" + repeat("[0]", 300) + " = 1", "column 768: expression nests deeper than 256 levels"},
      {".a = " + repeat(R"~("\()~", 80) + "1" + repeat(R"~()")~", 80), ""},
  };
  for (const auto& [program, want] : compile_cases) {
    auto e = OverrideExpr::Compile(program);
    // The label shows just the first 60 characters, since some of these programs run to thousands.
    ASSERT_FALSE(e) << program.substr(0, 60);
    // A row with an empty expected text is only searched for the nesting message, because nested
    // interpolations put a chain of column prefixes in front of it.
    if (!want.empty()) EXPECT_EQ(e.error().Message(), want);
    else EXPECT_NE(e.error().Message().find("expression nests deeper than 64 levels"), std::string::npos) << e.error().Message();
  }
  // The byte cap is 64 MiB, or 67108864. A multiplier of 10000000 is still allowed, so only this
  // cap stops the repeated string, and seven copies of 10000000 bytes already pass it. The list .l
  // has 100 entries, so adding it four times asks for 100^4 combinations against 1000000 steps.
  // The empty pattern matches at 9 positions in "abcdefgh", and 9 replacements of 10000000 bytes
  // are again too much.
  const std::pair<std::string, std::string> run_cases[] = {
      {".a[200000] = 1", "error: update .a[200000]: array index 200000 exceeds the limit of 100000"},
      {R"(.a = "x" * 10000000 | .b = .a * 10000000)", "error: expression built more than 67108864 bytes of values"},
      {R"(.a = "x" * 10000000 | .b = .a + .a + .a + .a + .a + .a + .a)", "error: expression built more than 67108864 bytes of values"},
      {".a = [1, 2, 3, 4, 5, 6, 7, 8]" + repeat(" | .a = .a + .a", 40), "error: expression built more than 67108864 bytes of values"},
      {".l = [" + repeat("1, ", 99) + "1] | .x = [.l[] + .l[] + .l[] + .l[]]", "error: expression exceeded 1000000 evaluation steps"},
      {".a = 1" + repeat(" | .a = [.a]", 200), "error: value nests deeper than 128 levels"},
      {R"(.x = ([.alpn[], .alpn[]] | map(. * 10000000) | join("")))", "error: expression built more than 67108864 bytes of values"},
      {R"(.x = ("abcdefgh" | sub(""; "0123456789" * 1000000)))", "error: expression built more than 67108864 bytes of values"},
  };
  for (const auto& [program, want] : run_cases) EXPECT_EQ(RunOn(program), want) << program.substr(0, 60);

  // A pattern that backtracking engines take exponential time on runs in
  // linear time, and a mapping nested past the cap is refused, not walked.
  std::string long_name(20000, 'a');
  YAML::Node m = YAML::Load(kSS);
  m["name"] = long_name + "!";
  // The final "!" means the pattern cannot match, which is the case that makes a backtracking
  // engine try every way of splitting the 20000 letters.
  auto e = OverrideExpr::Compile(R"(.x = (.name | test("^(a+)+$")))");
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->Apply(m));
  EXPECT_EQ(m["x"].Scalar(), "false");
  YAML::Node deep = YAML::Load("{name: x}");
  YAML::Node at = deep;
  // Each pass hangs an empty map under n and steps down into it, ending far beyond the 128 levels
  // allowed.
  for (int i = 0; i < 300; ++i) {
    YAML::Node inner(YAML::NodeType::Map);
    at["n"] = inner;
    at = inner;
  }
  // The program never touches n, so the refusal comes from the depth of the mapping itself and not
  // from a value the program builds.
  auto set = OverrideExpr::Compile(".a = 1");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Apply(deep).Message(), "value nests deeper than 128 levels");
}

TEST(OverrideExpr, AppliedToProviderProxiesInOrder) {
  // Each program sees the result of the one before. The second changes only the vmess proxy, and
  // the third finds its key only in the ss proxy, so the two outcomes below differ by more than
  // the new name.
  std::vector<std::string> texts = {R"(.name = "[P] " + .name)", R"((select(.type == "vmess") | .udp) = true)",
                                    "del(.skip-cert-verify)"};
  auto exprs = CompileOverrides(texts);
  ASSERT_TRUE(exprs) << exprs.error().Message();
  std::vector<YAML::Node> proxies = {YAML::Load(kSS), YAML::Load(kVmess)};
  ASSERT_FALSE(ApplyOverrides(*exprs, proxies));
  EXPECT_EQ(Render(proxies[0]), R"({name: "[P] HK 1", type: "ss", server: "1.2.3.4", port: 8388, udp: false, sni: "a.example", alpn: ["h2", "http/1.1"]})");
  EXPECT_EQ(Render(proxies[1]), R"({name: "[P] us", type: "vmess", server: "v.example", port: "443", udp: true})");

  // Values that read as other types keep their own: the string "443" stays a
  // string, a quoted "true" is no boolean.
  YAML::Node typed = YAML::Load(R"({name: x, port: "443", flag: "true"})");
  auto keep = OverrideExpr::Compile(R"(.t = [(.port | type), (.flag | type)])");
  ASSERT_TRUE(keep);
  ASSERT_FALSE(keep->Apply(typed));
  // The type names are strings themselves and therefore print in quotes.
  EXPECT_EQ(Render(typed["t"]), R"(["!!str", "!!str"])");

  std::vector<std::string> bad = {".a = 1", ".a = (1"};
  auto compiled = CompileOverrides(bad);
  ASSERT_FALSE(compiled);
  // The index counts from 0, so [1] is the second program. Its text has seven characters, and
  // column 8 is where the closing parenthesis was expected.
  EXPECT_EQ(compiled.error().Message(), "override-expr[1] \".a = (1\": column 8: expected ')'");
  auto failing = CompileOverrides(std::vector<std::string>{".a = 1", ".port += {}"});
  // Adding a map to a number is well-formed, so it compiles; the operand types are known only once
  // a mapping is supplied.
  ASSERT_TRUE(failing);
  std::vector<YAML::Node> one = {YAML::Load(kSS)};
  // At run time the same index and program text come first, followed by the message that Apply
  // gives on its own.
  EXPECT_EQ(ApplyOverrides(*failing, one).Message(),
            "override-expr[1] \".port += {}\": update .port: operator + cannot be used with !!int and !!map");
  EXPECT_FALSE(one[0]["a"].IsDefined() && !one[0]["a"].IsNull() && one[0]["port"].Scalar() != "8388");
}

}  // namespace
}  // namespace vornik::provider
