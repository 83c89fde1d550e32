#include "base/test_settings.h"

#include <gtest/gtest.h>

namespace qv::build {
namespace {

TEST(TestSettings, OnlyLoopbackOriginsWithAPort) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:52011", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:65535", true},
      {"http://[::1]:52011", true},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:052011", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:52011/", false},
      {"http://127.0.0.1:52011?x", false},
      {"http://127.0.0.1:+80", false},
      {"https://127.0.0.1:52011", false},
      {"http://localhost:52011", false},
      {"http://127.0.0.2:52011", false},
      {"http://127.0.0.1.example:52011", false},
      {"http://user@127.0.0.1:52011", false},
      {"http://[::1]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackTestOrigin(c.text), c.loopback) << c.text;
}

TEST(TestSettings, PortNumbers) {
  EXPECT_EQ(portNumber("47391"), 47391);
  EXPECT_EQ(portNumber("1"), 1);
  for (const char* bad : {"", "0", "65536", "99999", "-1", "12a", " 80", "080", "123456"})
    EXPECT_FALSE(portNumber(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qv::build
