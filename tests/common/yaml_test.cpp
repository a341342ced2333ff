#include "common/yaml.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vornik
