#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

std::vector<std::string> texts(const std::vector<std::string_view>& parts) {
  return {parts.begin(), parts.end()};
}

// pathParts keeps the empty parts that the archive checks look at (a rooted
// name, a doubled or trailing slash); pathNames drops them.
TEST(PathPartsTest, SplitsAtEverySlash) {
  struct Case {
    std::string path;
    std::vector<std::string> parts;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a/b", {"a", "b"}, {"a", "b"}},
      {"/a", {"", "a"}, {"a"}},
      {"a//b/", {"a", "", "b", ""}, {"a", "b"}},
      {"./a/..", {".", "a", ".."}, {".", "a", ".."}},
      {"/", {"", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(pathParts(c.path)), c.parts) << c.path;
    EXPECT_EQ(texts(pathNames(c.path)), c.names) << c.path;
  }
}

}  // namespace
}  // namespace qv
