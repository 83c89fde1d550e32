#include "base/proxy.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ProxyRule, ChoosesByScheme) {
  ProxyConfig config{.httpProxy = "proxy.example:3128",
                     .httpsProxy = "http://user:secret@sproxy.example:8080",
                     .noProxy =
                         "internal.example, "
                         ".corp.example,10.0.0.0/8,192.168.1.5,*.wild.example,ported.example:8443"};
  struct Case {
    const char* url;
    const char* proxy;  // nullptr: direct
  } cases[] = {
      {"http://api.example/x", "http://proxy.example:3128"},
      {"https://api.example/x", "http://user:secret@sproxy.example:8080"},
      {"http://127.0.0.1:8080/v1/models", nullptr},
      {"http://127.9.9.9/", nullptr},
      {"https://localhost:8443/", nullptr},
      {"http://[::1]:80/", nullptr},
      {"https://internal.example/", nullptr},
      {"https://a.internal.example/", nullptr},
      {"https://notinternal.example/", "http://user:secret@sproxy.example:8080"},
      {"https://corp.example/",
       "http://user:secret@sproxy.example:8080"},  // ".corp" is subdomains only
      {"https://x.corp.example/", nullptr},
      {"http://10.2.3.4/", nullptr},
      {"http://11.2.3.4/", "http://proxy.example:3128"},
      {"http://192.168.1.5/", nullptr},
      {"https://a.wild.example/", nullptr},
      {"https://ported.example:8443/", nullptr},
      {"https://ported.example/", "http://user:secret@sproxy.example:8080"},
  };
  for (const auto& c : cases) {
    auto got = proxyFor(config, c.url);
    ASSERT_TRUE(got) << c.url;
    if (c.proxy == nullptr) {
      EXPECT_FALSE(got->has_value()) << c.url;
    } else {
      ASSERT_TRUE(got->has_value()) << c.url;
      EXPECT_EQ(**got, c.proxy) << c.url;
    }
  }
  EXPECT_FALSE(proxyFor({.httpProxy = "http://"}, "http://api.example/").has_value());
  auto bad = proxyFor({.httpsProxy = "gopher://user:hunter2@p.example"}, "https://api.example/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos);
  // Only https URLs use HTTPS_PROXY, and an empty proxy means direct.
  EXPECT_FALSE(proxyFor({.httpsProxy = "p.example:1"}, "http://api.example/")->has_value());
  EXPECT_EQ(proxyFor({.noProxy = "*"}, "http://api.example/")->has_value(), false);
  EXPECT_FALSE(
      proxyFor({.httpProxy = "p.example:1", .noProxy = "*"}, "http://api.example/")->has_value());
}

}  // namespace
}  // namespace qv
