#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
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

// A path that is already clean comes back as it is; one part away from that
// (a doubled or trailing slash, a "." or ".." part) it is cleaned.
TEST(CleanPathTest, KeepsCleanPathsAndCleansTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"a", "a"},
      {"/a/b.c", "/a/b.c"},
      {".a/..b/c..", ".a/..b/c.."},
      {"/home/用户/Desktop", "/home/用户/Desktop"},
      {"/a/", "/a"},
      {"a//b", "a/b"},
      {"//a", "/a"},
      {"./a", "a"},
      {"a/.", "a"},
      {"a/..", "."},
      {"/..", "/"},
      {"../a", "../a"},
      {".", "."},
      {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace qv
