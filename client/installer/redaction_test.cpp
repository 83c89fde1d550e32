#include "installer/redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace qv::installer {
namespace {

TEST(InstallFailures, Redaction) {
  const Redaction r{{"/home/ann"}, {"sk-relay-0123456789", "client-cred-abcdef"}};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <REDACTED>"},
      {"run api_key=xyz123 now", "run api_key=<REDACTED> now"},
      {"TOKEN: abc, next", "TOKEN: <REDACTED>, next"},
      {"see https://u:p@host.qv.test/a/b?token=1#frag end", "see https://host.qv.test/a/b end"},
      {"at https://[::1/x", "at <URL>"},
      {"open /home/ann/.quorvantix/tools", "open <USER>/.quorvantix/tools"},
      {"key sk-relay-0123456789 used", "key <REDACTED> used"},
      {"{\"token\": \"abc\", \"clientSecret\":\"s3\", \"name\": \"x\"}",
       "{\"token\": \"<REDACTED>\", \"clientSecret\":\"<REDACTED>\", \"name\": \"x\"}"},
      {R"({\"refresh_token\":\"abc\"})", R"({\"refresh_token\":\"<REDACTED>\"})"},
      {"{\"max_tokens\": 5}", "{\"max_tokens\": 5}"},
      // The key rules ignore case as RE2 folds it, beyond ASCII too: the
      // long s (U+017F) is an s and the Kelvin sign (U+212A) a k.
      {"\u017Fecret=abc1 end", "\u017Fecret=<REDACTED> end"},
      {"{\"to\u212Aen\": \"abc\"}", "{\"to\u212Aen\": \"<REDACTED>\"}"},
      {"no keys, no links: /tmp/x 403", "no keys, no links: /tmp/x 403"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactInstallText(c.in, r), c.out) << c.in;

  // The cut keeps the last 12,000 bytes and never splits a character.
  std::string longText = "head " + std::string(5000, 'x');
  for (int i = 0; i < 3000; ++i) longText += "中";
  auto cut = redactInstallText(longText, r);
  EXPECT_LE(cut.size(), 12000u);
  EXPECT_GE(cut.size(), 11998u);
  EXPECT_TRUE(validUTF8(cut));
  EXPECT_TRUE(cut.ends_with("中"));
}

// The URL rule keeps only scheme, host and path of the text as it came; the
// key rules then run on what is left, so a key in the user part or the query
// takes its whole part with it and a key elsewhere still becomes a marker.
TEST(InstallFailures, TheURLRuleRunsBeforeTheKeyRules) {
  const std::string key = "sk-relay-0123456789";
  const Redaction r{{"/home/ann"}, {key}};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://reader:" + key + "@host.qv.test/path?token=" + key + "#f",
       "https://host.qv.test/path"},
      {"npm error 403 GET https://reader:" + key + "@host.qv.test/p/-/x.tgz?token=" + key +
           " - forbidden",
       "npm error 403 GET https://host.qv.test/p/-/x.tgz - forbidden"},
      {"https://reader:hunter2secret@host.qv.test/a?password=hunter2secret",
       "https://host.qv.test/a"},
      {"https://host.qv.test/" + key + "/x", "https://host.qv.test/<REDACTED>/x"},
      {"token=https://u:p@host.qv.test/a?b=1", "token=<REDACTED>"},
      {"at /home/ann/x https://u:" + key + "@host.qv.test/", "at <USER>/x https://host.qv.test/"},
  };
  for (const auto& c : cases) {
    const std::string got = redactInstallText(c.in, r);
    EXPECT_EQ(got, c.out) << c.out;
    EXPECT_EQ(got.find(key), std::string::npos) << c.out;
  }
}

// What a redactor learns counts as a change only when it is new and long
// enough to be a secret; its text then loses it.
TEST(InstallFailures, TheRedactorCountsWhatItLearns) {
  Redactor redactor;
  EXPECT_EQ(redactor.generation(), 0u);
  redactor.setFolders({"/home/ann"});
  struct Case {
    const char* secret;
    std::uint64_t generation;
  } cases[] = {
      {"sk-relay-0123456789", 2},
      {"sk-relay-0123456789", 2},  // known already
      {"short", 2},                // would take ordinary words with it
      {"client-cred-abcdef", 3},
  };
  for (const auto& c : cases) {
    redactor.addSecret(c.secret);
    EXPECT_EQ(redactor.generation(), c.generation) << c.secret;
  }
  EXPECT_EQ(redactor.redact("/home/ann: sk-relay-0123456789 client-cred-abcdef short"),
            "<USER>: <REDACTED> <REDACTED> short");
}

}  // namespace
}  // namespace qv::installer
