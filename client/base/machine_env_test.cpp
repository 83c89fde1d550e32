#include "base/machine_env.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "testing/test_files.h"

namespace qv {
namespace {

TEST(TempDirTest, FollowsTmpdirAndFallsBackToTmp) {
  ::qv::testing::ScopedEnv env;
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* want;
  };
  for (const Case& c :
       {Case{nullptr, "/tmp"}, Case{"", "/tmp"}, Case{"/var/tmp//", "/var/tmp"}, Case{"/", "/"}}) {
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(processMachineEnv().tempDir, c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

// The proxy variables count in either letter case; the upper-case name wins
// when both are set.
TEST(ProxyRule, EnvironmentInEitherCase) {
  struct Case {
    std::optional<std::string> upper, lower;
    std::string want;
  } cases[] = {
      {"http://up.example:1", std::nullopt, "http://up.example:1"},
      {std::nullopt, "http://low.example:2", "http://low.example:2"},
      {"http://up.example:1", "http://low.example:2", "http://up.example:1"},
      {"", "http://low.example:2", "http://low.example:2"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    qv::testing::ScopedEnv env;
    for (const char* scheme : {"HTTP", "HTTPS", "NO"}) {
      std::string name = std::string(scheme) + "_PROXY";
      env.set(name, c.upper);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      env.set(name, c.lower);
    }
    ProxyConfig config = processMachineEnv().proxy;
    EXPECT_EQ(config.httpProxy, c.want) << c.want;
    EXPECT_EQ(config.httpsProxy, c.want) << c.want;
    EXPECT_EQ(config.noProxy, c.want) << c.want;
  }
}

}  // namespace
}  // namespace qv
