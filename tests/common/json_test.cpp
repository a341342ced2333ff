#include "common/json.h"

#include <gtest/gtest.h>

namespace vornik {
namespace {

TEST(Json, ReadingConventions) {
  auto v = json::Parse("{\"ID\":\"x\",\"id\":\"y\",\"Name\":\"\xff\",\"n\":5}\r\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const auto& o = v->as_object();
  EXPECT_EQ(*json::Find(o, "id"), "y");  // case-insensitive, last wins
  EXPECT_EQ(*json::Find(o, "name"), "\xEF\xBF\xBD");
  EXPECT_EQ(json::Find(o, "i-d"), nullptr);  // no folding beyond letter case
  EXPECT_FALSE(json::Parse("{\"a\":1} x").ok());
}

TEST(Json, WritingConventions) {
  json::object record;
  record["z"] = "<a href=\"x\">&</a>\xE2\x80\xA8\n";
  record["a"] = nullptr;
  record["n"] = 1e21;
  record["f"] = 0.0000001;
  record["i"] = 5.0;
  EXPECT_EQ(json::Write(record),
            R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\n","a":null,"n":1e+21,"f":1e-7,"i":5})");
  json::object map{{"b", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(json::Write(json::SortedObject(map)), R"({"B":3,"a":2,"b":1})");
  EXPECT_EQ(json::Write(json::value("\xff")), R"("\ufffd")");
}

}  // namespace
}  // namespace vornik
