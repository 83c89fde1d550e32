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
      // A lone continuation byte is not a space and stays.
      {"\xa0x", "\xa0x"},
      // A multi-byte letter whose bytes end like a space sequence stays whole.
      {"\xe3\x80\x81", "\xe3\x80\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
