#include "base/json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(JsonTest, StringEscapesAndReplacements) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"中文 ¥", "\"中文 ¥\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a lone surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonTest, WriterPlacesSeparatorsAndKeepsOrderedObjectsInOrder) {
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = nlohmann::ordered_json::array({true, nullptr, "<"});
  JsonWriter w;
  w.beginObject().key("o").json(ordered).field("n", -5).fieldIfNotEmpty("skip", "");
  w.key("sorted").json(Json{{"b", 1}, {"a", 2}}).endObject();
  EXPECT_EQ(w.str(), R"({"o":{"z":1,"a":[true,null,"\u003c"]},"n":-5,"sorted":{"a":2,"b":1}})");
}

TEST(JsonTest, ParseRefusesTrailingValues) {
  EXPECT_TRUE(parseJson(" {\"a\":1} \n").has_value());
  EXPECT_FALSE(parseJson("{} {}").has_value());
  EXPECT_FALSE(parseJson("").has_value());
}

}  // namespace
}  // namespace qv
