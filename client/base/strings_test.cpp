#include "base/strings.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TrimSpace, AsciiAndUnicodeBlanks) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u3000/路径\u00a0", "/路径"},
      {"\u2003x\u3000 \n", "x"},
      {"x\u0085", "x"},
      {"\u2028y", "y"},
      {"\u00a0", ""},
      // A lone continuation byte is not a space and stays.
      {"\xa0x", "\xa0x"},
      // A multi-byte letter whose bytes end like a space sequence stays whole.
      {"\xe3\x80\x81", "\xe3\x80\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The lines keep an empty last one after a final line break, lose only the
// "\r" that ends them, and keep a "\r" inside.
TEST(TextLines, PiecesBetweenLineBreaks) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b", ""}},
      {"a\n\nb\r", {"a", "", "b"}},
      {"a\rb\n\r", {"a\rb", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(textLines(c.text), c.lines) << c.text;
}

TEST(Base64, StandardFormBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe{\n", 5), "AP/+ewo="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm-v", "Zm9v\n", "=m9v"})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qv
