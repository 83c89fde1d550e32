#include "runtime/service/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/build_config.h"

namespace qv::runtime {
namespace {

TEST(EmbeddedSettings, ShippedText) {
  ASSERT_TRUE(loadEmbeddedSettings());
  const auto& s = embeddedSettings();
  EXPECT_EQ(s.support.qq, qv::build::kSupportQQ);
  EXPECT_EQ(s.support.email, "");
  ASSERT_EQ(s.support.lines.size(), 2u);
  EXPECT_EQ(s.support.lines[0], "加客服 QQ，说一下遇到了什么。余额用完了，也在这里联系客服续上。");
  EXPECT_EQ(s.support.lines[1], "工作时间：工作日 10:00–19:00");
  EXPECT_EQ(s.debtDeduct, "续上时先扣");
  EXPECT_EQ(s.debtPrompt, "联系客服续上后先扣");
  EXPECT_EQ(s.tryFirstPrompt, "用三句话告诉我你能帮我做什么");
  EXPECT_EQ(s.debtPromptOff, "续上后先扣");
  // The restore commands stay a record with their placeholder.
  ASSERT_EQ(s.restoreCommand.size(), 2u);
  for (const auto& [platform, line] : s.restoreCommand) {
    EXPECT_NE(line.find("{origin}/u"), std::string::npos) << platform;
  }
  // The text itself is indented with two spaces.
  EXPECT_EQ(embeddedSettingsText().substr(0, 13), "{\n  \"_note\": ");
}

TEST(EmbeddedSettings, RejectsMalformedTexts) {
  const char* cases[] = {
      "",
      "[]",
      R"({"support": {"qq": "1", "email": "", "lines": ["only one"]},
          "debtDeduct": "", "debtPrompt": "", "tryFirstPrompt": "", "debtPromptOff": ""})",
      R"({"support": {"qq": 1, "email": "", "lines": ["a", "b"]},
          "debtDeduct": "", "debtPrompt": "", "tryFirstPrompt": "", "debtPromptOff": ""})",
      R"({"support": {"qq": "1", "email": "", "lines": ["a", "b"]},
          "debtDeduct": "", "debtPrompt": "", "tryFirstPrompt": ""})",
      R"({"restoreCommand": {"mac": 1}, "support": {"qq": "1", "email": "", "lines": ["a", "b"]},
          "debtDeduct": "", "debtPrompt": "", "tryFirstPrompt": "", "debtPromptOff": ""})",
  };
  for (const char* text : cases) EXPECT_FALSE(parseEmbeddedSettings(text)) << text;
}

TEST(EmbeddedSettings, SupportFlagAndEmail) {
  struct Case {
    const char* name;
    std::string qq, embeddedEmail;
    std::optional<std::string> runtimeEmail;  // set by the service, when present
    std::string wantQQ, wantEmail;
    bool wantSupport;
  } cases[] = {
      {"shipped: QQ only", "12345", "", std::nullopt, "12345", "", true},
      {"QQ trimmed", " 12345\t", "", std::nullopt, "12345", "", true},
      {"service e-mail of blanks keeps QQ support", "12345", "", "   ", "12345", "", true},
      {"nothing at all", "  ", "", std::nullopt, "", "", false},
      {"embedded e-mail untrimmed until the service speaks", "", " help@x.test ", std::nullopt, "",
       " help@x.test ", true},
      {"service e-mail replaces the embedded one, trimmed", "", "a@x.test", " b@x.test ", "",
       "b@x.test", true},
      {"empty service e-mail hides the embedded one", "", "a@x.test", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddedSettings s;
    s.support = {.qq = c.qq, .email = c.embeddedEmail, .lines = {"a", "b"}};
    SupportContact contact(s);
    if (c.runtimeEmail) contact.setRuntimeEmail(*c.runtimeEmail);
    EXPECT_EQ(contact.qq(), c.wantQQ);
    EXPECT_EQ(contact.email(), c.wantEmail);
    EXPECT_EQ(contact.offered(), c.wantSupport);
  }
}

}  // namespace
}  // namespace qv::runtime
