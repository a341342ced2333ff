#include "common/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace vornik {
namespace {

TEST(Yaml, ScalarsBecomeTheirJsonKinds) {
  auto doc = LoadYaml(R"(
port: 7890
big: 18446744073709551615
neg: -12
hex: 0x1F
ratio: 1.5
on: true
quoted: "7890"
nothing: ~
text: hello
list: [1, "a", null]
)");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Write(YamlToJson(*doc)),
            R"({"port":7890,"big":18446744073709551615,"neg":-12,"hex":31,"ratio":1.5,"on":true,"quoted":"7890",)"
            R"("nothing":null,"text":"hello","list":[1,"a",null]})");
  EXPECT_FALSE(LoadYaml("a: [1, 2").ok());
}

// The tree as the kernel reads it: kinds, tags and texts, keys in order.
std::string Shape(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null: return "~";
    case YAML::NodeType::Undefined: return "?undefined";
    case YAML::NodeType::Scalar: return n.Tag() + "'" + n.Scalar() + "'";
    case YAML::NodeType::Sequence: {
      std::string s = n.Tag() + "[";
      for (const auto& item : n) s += Shape(item) + ",";
      return s + "]";
    }
    case YAML::NodeType::Map: {
      std::string s = n.Tag() + "{";
      for (const auto& kv : n) s += Shape(kv.first) + ":" + Shape(kv.second) + ",";
      return s + "}";
    }
  }
  return "";
}

// JSON read by its own rules into the tree the decoders walk: texts stay
// texts, numbers keep their written form, surrogate pairs are one
// character, the last of repeated keys wins in the first one's place.
TEST(Yaml, JsonKeepsItsTypesAndTexts) {
  struct Case {
    std::string json, shape;
  } cases[] = {
      {R"({"a":"0123","b":"08","c":"1.50","d":"0x10","e":"true","f":"~","g":""})",
       "?{!'a':!'0123',!'b':!'08',!'c':!'1.50',!'d':!'0x10',!'e':!'true',!'f':!'~',!'g':!'',}"},
      {R"([1.50,-0,1e3,18446744073709551616,true,false,null])",
       "?[!json-number'1.50',!json-number'-0',!json-number'1e3',!json-number'18446744073709551616',?'true',"
       "?'false',~,]"},
      {R"({"flag":"\uD83C\uDDED\uD83C\uDDF0","<<":{"x":1}})",
       "?{!'flag':!'\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0',!'<<':?{!'x':!json-number'1',},}"},
      {R"({"k":1,"m":2,"k":{"deep":[]}})", "?{!'k':?{!'deep':?[],},!'m':!json-number'2',}"},
      {"{\"bad\":\"\xFF\"} \n", "?{!'bad':!'\xEF\xBF\xBD',}"},
      {"null", "~"},
  };
  for (const auto& c : cases) {
    auto doc = LoadJson(c.json);
    ASSERT_TRUE(doc.ok()) << c.json << ": " << doc.error().Message();
    EXPECT_EQ(Shape(*doc), c.shape) << c.json;
  }
  // Many keys take the other way of finding repeats.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  big.back() = '}';
  auto many = LoadJson(big);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 20u);
  EXPECT_EQ((*many)["k3"].Scalar(), "23");
  EXPECT_EQ(json::Write(YamlToJson(*LoadJson(R"({"n":1.50,"s":"1.50"})"))), R"({"n":1.5,"s":"1.50"})");
  for (std::string bad : {std::string("{"), std::string("[1,]"), std::string("{\"a\":1} x"), std::string("01"),
                          std::string(1001, '[') + std::string(1001, ']')})
    EXPECT_FALSE(LoadJson(bad).ok()) << bad;
}

// Documents read by yaml-cpp's own reader and by ours must give the same tree.
TEST(Yaml, SameTreeAsYamlCpp) {
  const char* docs[] = {
      "",
      "# only a comment\n",
      "a: 1\nb: '2'\nc: \"3\"\nd:\ne: ~\nf: null\ng: NULL\nh: ''\n",
      "- !!str 1\n- !!int '2'\n- ! 3\n- !custom x\n- !<tag:example.com,2000:x> y\n",
      "lit: |\n  one\n  two\nfold: >-\n  a\n  b\n",
      "flow: {a: [1, 2, {b: c}], d: []}\nempty: {}\n",
      "base: &b {x: 1}\nuse: *b\nlist: [&i 5, *i]\n",
      "a: 1\na: 2\n",
      "first: 1\n---\nsecond: 2\n",
      "{\"json\": [1, 2.5, true, \"s\", null], \"n\": {\"k\": -3}}",
      "? complex\n: value\n\"quoted key\": 1\n",
      "- - nested\n  - list\n- key: value\n  other: [x]\n",
  };
  for (const char* doc : docs) {
    auto ours = LoadYaml(doc);
    ASSERT_TRUE(ours.ok()) << doc << ": " << ours.error().Message();
    EXPECT_EQ(Shape(*ours), Shape(YAML::Load(doc))) << doc;
  }
}

TEST(Yaml, MergeKeys) {
  auto doc = LoadYaml(R"(
defaults: &d {type: ss, port: 1, udp: true}
more: &m {port: 2, tfo: true}
a: {<<: *d, name: a, port: 9}
b:
  <<: [*m, *d]
  name: b
)");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(json::Write(YamlToJson((*doc)["a"])), R"({"name":"a","port":9,"type":"ss","udp":true})");
  EXPECT_EQ(json::Write(YamlToJson((*doc)["b"])), R"({"name":"b","port":2,"tfo":true,"type":"ss","udp":true})");
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ((*LoadYaml("{'<<': 1}"))["<<"].as<int>(), 1);
}

// Ten levels of ten aliases each: a few hundred bytes standing for 10^10 nodes.
std::string Laughs() {
  std::string doc = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += prev + (j < 9 ? ", " : "]\n");
  }
  return doc;
}

TEST(Yaml, RefusedDocuments) {
  struct Case {
    std::string doc;
    const char* message;
  } cases[] = {
      {"a: 1\nb: [1, 2\n", "yaml: line 3: did not find expected ',' or ']' (while parsing a flow sequence at line 2)"},
      {"a: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
      {"a: 1\n b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"x: {<<: [1]}\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"a: &a [1, *a]\n", "yaml: anchor 'a' value contains itself"},
      {"a: &a {b: *a}\n", "yaml: anchor 'a' value contains itself"},
      {"a: " + std::string(1001, '[') + std::string(1001, ']'), "yaml: exceeded max depth of 1000"},
      {Laughs(), "yaml: document contains excessive aliasing"},
  };
  for (const auto& c : cases) {
    auto doc = LoadYaml(c.doc);
    ASSERT_FALSE(doc.ok()) << c.doc;
    EXPECT_EQ(doc.error().Message(), c.message) << c.doc;
  }
}

}  // namespace
}  // namespace vornik
