#include "installer/tool_download.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/build_config.h"

namespace qv::installer {
namespace {

TEST(DownloadRules, GeneralRuleTakesOnlyPlainHttpsToListedHosts) {
  const std::string host = downloadHosts()[0];
  const std::string last = downloadHosts()[18];
  const std::string domain = build::kDesktopMirrorDomain;
  std::string upper = host;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://" + host + "/pkg/latest", true},
      {"https://" + last + "/a?x=1", true},
      {"HTTPS://" + upper + "/pkg", true},
      {"https://" + host + "/pkg#", true},
      {"http://" + host + "/pkg", false},
      {"ftp://" + host + "/pkg", false},
      {"https://user@" + host + "/", false},
      {"https://@" + host + "/", false},
      {"https://user:pw@" + host + "/", false},
      {"https://" + host + ":443/", false},
      {"https://" + host + ":8443/", false},
      {"https://" + host + ":/", false},
      {"https://" + host + "/pkg#part", false},
      {"https://sub." + host + "/", false},
      {"https://" + host + ".other.test/", false},
      {"https://other.test/?h=" + host, false},
      {"https://claudeapp." + domain + "/x.zip", true},
      {"https://claudeapp-eu." + domain + "/x.zip", true},
      {"https://CodexApp2." + domain + "/x.zip", true},
      {"https://a.claudeapp." + domain + "/", false},
      {"https://mirror." + domain + "/", false},
      {"https://" + domain + "/", false},
      {"https://claudeapp." + domain + ".other.test/", false},
      {"https://claudeapp." + domain + ":443/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedDownloadURL(c.url), c.allowed) << c.url;
}

TEST(DownloadRules, OverrideRuleTakesAnyHostButLoopbackNames) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://mirror.qv.test/claude.zip", true},
      {"https://10.0.0.5/claude.zip", true},
      {"https://[2001:db8::1]/claude.zip", true},
      {"https://localhost/x", false},
      {"https://LocalHost/x", false},
      {"https://127.0.0.1/x", false},
      {"https://127.8.9.10/x", false},
      {"https://[::1]/x", false},
      // libcurl reads this as 127.0.0.1, and that is where it would connect.
      {"https://0x7f.1/x", false},
      {"https://2130706433/x", false},
      {"http://10.0.0.5/x", false},
      {"https://10.0.0.5:443/x", false},
      {"https://u@10.0.0.5/x", false},
      {"https://[2001:db8::1]:443/x", false},
      {"https://10.0.0.5/x#f", false},
      {"https:///x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedOverrideMirrorURL(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace qv::installer
