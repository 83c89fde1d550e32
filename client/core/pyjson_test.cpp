/*
 * Pins the exact bytes the JSON reader and writer produce, so a change in layout, escaping, key
 * order or number text fails a comparison. Tables drive the round trip, the rejections and the
 * canonical form, while the depth limit, object edits and HTML-safe escapes have tests of their
 * own. The tests share no state and can run in any order.
 */
#include "core/pyjson.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::core {
namespace {

// Each input is read and written back; the output must be what the table
// says, and reading and writing that output again must give the same bytes.
TEST(PyJSON, RoundTripTable) {
  // A repeated key keeps its first place but takes its last value: a, b, a with 1, 2, 3 gives a 3,
  // then b 2. A surrogate pair becomes one four-byte character, and a half on its own becomes
  // U+FFFD.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":2})", "{\n  \"b\": 1,\n  \"a\": 2\n}\n"},
      {R"([1.0, 1e5, -0, 1234567890123456789012345, 1.50E-3])",
       "[\n  1.0,\n  1e5,\n  -0,\n  1234567890123456789012345,\n  1.50E-3\n]\n"},
      {R"({"a":1,"b":2,"a":3})", "{\n  \"a\": 3,\n  \"b\": 2\n}\n"},
      {R"("\u00e9\/\u001b\"\\\b\f\n\r\t")", "\"\xc3\xa9/\\u001b\\\"\\\\\\b\\f\\n\\r\\t\"\n"},
      {R"("<>&\u2028\u2029")", "\"<>&\xe2\x80\xa8\xe2\x80\xa9\"\n"},
      {R"("\ud83d\ude00 \ud83d x \ude00")", "\"\xf0\x9f\x98\x80 \xef\xbf\xbd x \xef\xbf\xbd\"\n"},
      {"\"bad \xff byte\"", "\"bad \xef\xbf\xbd byte\"\n"},
      {"\"\x7f\"", "\"\x7f\"\n"},
      {R"({"e":{},"l":[],"n":null,"t":true,"f":false})",
       "{\n  \"e\": {},\n  \"l\": [],\n  \"n\": null,\n  \"t\": true,\n  \"f\": false\n}\n"},
      {R"({"env":{"A":"1","hooks":[{"x":[1,[2]]}]}})",
       "{\n  \"env\": {\n    \"A\": \"1\",\n    \"hooks\": [\n      {\n        \"x\": [\n          "
       "1,\n"
       "          [\n            2\n          ]\n        ]\n      }\n    ]\n  }\n}\n"},
      {"  {\"a\":1}  \n\n\t ", "{\n  \"a\": 1\n}\n"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    const std::string out = dumpJSON(*v);
    EXPECT_EQ(out, c.want) << c.in;
    // The writer's final line feed must be accepted here as a blank after the document.
    auto again = parseJSON(out);
    ASSERT_TRUE(again) << out;
    EXPECT_EQ(dumpJSON(*again), out);
  }
}

TEST(PyJSON, RejectsMalformedDocuments) {
  // "01" counts as trailing data because 0 is already a complete number, which leaves the 1 behind
  // it.
  const struct {
    std::string in;
    std::string error;  // expected text, or empty for any syntax error
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"{} {}", "trailing data"},
      {"{}x", "trailing data"},
      {"[1] 2", "trailing data"},
      {"{1:2}", "bad key"},
      {"{\"a\":1,}", "bad key"},
      {"[,1]", "bad delim"},
      {"]", "bad delim"},
      {"[1,]", ""},
      {"[1 2]", ""},
      {"{\"a\" 1}", ""},
      {"[1}", ""},
      {"{\"a\":1]", ""},
      {"01", "trailing data"},
      {"1.", ""},
      {"-", ""},
      {"+1", ""},
      {".5", ""},
      {"1e", ""},
      {"tru", ""},
      {"nul!", ""},
      {"\"a\tb\"", ""},
      {"\"\\x\"", ""},
      {"\"\\u12g4\"", ""},
      {"\"open", ""},
      {"{\"a\":", ""},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.in);
    ASSERT_FALSE(v) << c.in;
    if (!c.error.empty()) {
      EXPECT_EQ(v.error().message(), c.error) << c.in;
    }
  }
}

TEST(PyJSON, NestingIsBounded) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is inclusive: 512 nested lists are read, 513 are refused.
  EXPECT_TRUE(parseJSON(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parseJSON(nested(kMaxJsonDepth + 1)));
  // Far deeper input fails quickly rather than exhausting the stack.
  EXPECT_FALSE(parseJSON(std::string(1000000, '[')));
  EXPECT_FALSE(parseJSON(std::string(100000, '{')));
}

TEST(PyJSON, ObjectKeepsOrderThroughEdits) {
  auto v = parseJSON(R"({"c":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // A reference into v, so the edits below show when v is dumped at the end.
  auto& o = v->object();
  o.set("b", JsonValue("x"));   // in place
  o.set("d", JsonValue(true));  // appended
  // Removing the first key moves b and a down one place; the later lookup of a fails if the
  // positions do not follow.
  o.del("c");
  o.del("missing");
  EXPECT_EQ(o.keys(), (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_EQ(o.len(), 3u);
  ASSERT_NE(o.get("a"), nullptr);
  EXPECT_EQ(std::get<JsonNumber>(o.get("a")->v).literal, "3");
  // A deleted key that is set again counts as new and goes last. The stored null is a value,
  // unlike the nullptr that get returns for an absent key.
  o.set("c", JsonValue(nullptr));
  EXPECT_EQ(dumpJSON(*v), "{\n  \"b\": \"x\",\n  \"a\": 3,\n  \"d\": true,\n  \"c\": null\n}\n");
}

TEST(PyJSON, HTMLSafeEscapes) {
  std::string out;
  // The bad byte \xff is replaced by the writer itself, as no parse comes before it.
  writeString(out, "<a>&\xe2\x80\xa8\xe2\x80\xa9\x01\xc3\xa9\xff", JsonEscape::kHTMLSafe);
  EXPECT_EQ(out, "\"\\u003ca\\u003e\\u0026\\u2028\\u2029\\u0001\xc3\xa9\xef\xbf\xbd\"");
}

TEST(PyJSON, CanonicalFormSortsKeysAndShortensNumbers) {
  // Keys sort by byte, so B (0x42) precedes z (0x7a), and é (first byte 0xc3) comes last. Digits
  // beyond the shortest form turn into zeros, as in 12345678901234567000, and negative zero keeps
  // its sign.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1.0,"a":{"z":[2.50,-0.0],"\u00e9":1,"B":true}})",
       "{\n  \"a\": {\n    \"B\": true,\n    \"z\": [\n      2.5,\n      -0\n    ],\n"
       "    \"\u00e9\": 1\n  },\n  \"b\": 1\n}\n"},
      {R"([1e21, 1e20, 0.000001, 1.5e-7, 12345678901234567890, 100, 1E2])",
       "[\n  1e+21,\n  100000000000000000000,\n  0.000001,\n  1.5e-7,\n  12345678901234567000,\n"
       "  100,\n  100\n]\n"},
      {R"({"x":"<&>","k":{}, "l":[]})",
       "{\n  \"k\": {},\n  \"l\": [],\n  \"x\": \"\\u003c\\u0026\\u003e\"\n}\n"},
  };
  for (const auto& [in, want] : cases) {
    auto parsed = parseJSON(in);
    ASSERT_TRUE(parsed) << in;
    auto canonical = canonicalJSON(*parsed);
    ASSERT_TRUE(canonical) << in;
    EXPECT_EQ(dumpJSON(*canonical, JsonEscape::kHTMLSafe), want);
  }
  // Parsing keeps the literal as text, so 1e400 is accepted; only the conversion to a double,
  // which ends near 1.8e308, fails.
  auto huge = parseJSON("[1e400]");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(canonicalJSON(*huge));
}

}  // namespace
}  // namespace qv::core
