#include "base/shared_library.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The name the build compiled in opens the libcurl it was built against:
// with a wrong one every request of the engine would fail.
TEST(SharedLibrary, OpensTheBuildsLibcurlAndBindsItsFunctions) {
  auto lib = SharedLibrary::open(QV_CURL_SONAME);
  ASSERT_TRUE(lib) << lib.error().message();
  decltype(&curl_version) version = nullptr;
  ASSERT_TRUE(lib->bind("curl_version", version));
  EXPECT_TRUE(std::string(version()).starts_with("libcurl/")) << version();
}

TEST(SharedLibrary, MissingLibraryOrFunctionFailsNamingIt) {
  auto missing = SharedLibrary::open("libqv-no-such-library.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("libqv-no-such-library.so.0"), std::string::npos);

  auto lib = SharedLibrary::open(QV_CURL_SONAME);
  ASSERT_TRUE(lib);
  decltype(&curl_version) fn = nullptr;
  auto bound = lib->bind("curl_no_such_function", fn);
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message().find("curl_no_such_function"), std::string::npos);
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace qv
