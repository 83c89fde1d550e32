#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/curl_url.h"
#include "base/http.h"

namespace qv {
namespace {

TEST(Url, ParsesAndSerialisesLikeABrowser) {
  struct Case {
    std::string in, href;  // empty href: failure
  };
  std::vector<Case> cases = {
      {"HTTPS://Example.COM:443/a/./b/../c?q=1 2#f g", "https://example.com/a/c?q=1%202#f%20g"},
      {"http://127.1:80", "http://127.0.0.1/"},
      {"https://relay.example/client-dist/updates/stable/latest.json",
       "https://relay.example/client-dist/updates/stable/latest.json"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"https://", ""},
      {"http://h:65536/", ""},
      {"http://h:8x/", ""},
      {"quorvantix://Open/%2e/x/..", "quorvantix://Open/"},
      {"quorvantix:install?ticket=a", "quorvantix:install?ticket=a"},
      {"quorvantix://a@b@c/", "quorvantix://a%40b@c/"},
      {"quorvantix://@/", ""},
      {"quorvantix://:1/", ""},
      {"quorvantix://h<>/", ""},
      {"1abc:x", ""},
      {"file:///etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto url = parseBrowserUrl(c.in);
    EXPECT_EQ(url ? url->serialize() : "", c.href) << c.in;
  }
}

// Why base reads URLs two ways: a browser and libcurl see different hosts and
// ports in the same text, so each rule keeps the reading of the one it
// answers for.
TEST(Url, TheBrowsersReadingIsNotLibcurls) {
  struct Case {
    std::string in, browserHost, curlHost, curlPort;
  };
  const Case cases[] = {
      {"http://a.example\\@b.example/x", "a.example", "b.example", ""},
      {"https://a.example:443/", "a.example", "a.example", "443"},
  };
  for (const auto& c : cases) {
    auto browser = parseBrowserUrl(c.in);
    auto curl = parseUrl(c.in);
    ASSERT_TRUE(browser && browser->host && curl) << c.in;
    EXPECT_EQ(*browser->host, c.browserHost) << c.in;
    EXPECT_FALSE(browser->port) << c.in;
    EXPECT_EQ(curl->host, c.curlHost) << c.in;
    EXPECT_EQ(curl->port, c.curlPort) << c.in;
  }
}

}  // namespace
}  // namespace qv
