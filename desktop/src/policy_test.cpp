#include "policy.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qv::desktop {
namespace {

using test_support::repeat;

using nlohmann::json;

TEST(PolicyTest, ActionVocabulary) {
  ASSERT_EQ(kActionNames.size(), 49u);
  EXPECT_EQ(actionName(Action::CopyQq), "copy-qq");
  EXPECT_EQ(actionName(Action::SkillDelete), "skill-delete");
  EXPECT_EQ(actionName(Action::ConnectConfirm), "connect-confirm");
  for (std::size_t i = 0; i < kActionCount; ++i) {
    auto a = actionFromName(kActionNames[i]);
    ASSERT_TRUE(a) << kActionNames[i];
    EXPECT_EQ(static_cast<std::size_t>(*a), i);
  }
  for (const char* name : {"COPY-QQ", "connect-ticket", "state", " home", "home ", ""})
    EXPECT_FALSE(actionFromName(name)) << name;

  int copy = 0, agent = 0;
  for (std::size_t i = 0; i < kActionCount; ++i) {
    auto a = static_cast<Action>(i);
    copy += isCopyAction(a);
    agent += needsAgent(a);
    EXPECT_FALSE(isCopyAction(a) && needsAgent(a));
  }
  EXPECT_EQ(copy, 4);
  EXPECT_EQ(agent, 30);
  EXPECT_TRUE(needsAgent(Action::SkillImportZip));
  EXPECT_FALSE(needsAgent(Action::PickWorkDir));
}

TEST(PolicyTest, TextTests) {
  struct Case {
    std::string text;
    bool agent, skillDir;
  };
  const Case cases[] = {
      {"claude", true, true},
      {"codex", true, true},
      {"Claude", false, true},
      {"codex ", false, true},
      {"", false, true},
      {repeat("\xF0\x9F\x98\x80", 64), false, true},   // 64 characters, 256 bytes
      {repeat("\xF0\x9F\x98\x80", 65), false, false},  // 65 characters, 260 bytes
      {repeat("a", 64), false, true},
      {repeat("a", 65), false, false},
      {repeat("\xC3\xA9", 64) + "", false, true},  // 64 characters, 128 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_agent(c.text), c.agent) << c.text;
    EXPECT_EQ(skill_dir_fits(c.text), c.skillDir) << c.text.size();
  }
  EXPECT_EQ(charCount("帮我看看"), 4u);
  EXPECT_EQ(charCount(repeat("名", 80)), 80u);
}

TEST(PolicyTest, McpDecoding) {
  struct Case {
    const char* name;
    json value;
    bool ok;
    std::string errorMentions;
  };
  const Case cases[] = {
      {"minimal", {{"name", "a"}, {"type", "stdio"}}, true, ""},
      {"full",
       {{"id", "x"},
        {"name", "a"},
        {"type", "http"},
        {"command", "c"},
        {"args", {"1", "2"}},
        {"env", {{"B", "2"}, {"A", "1"}}},
        {"url", "u"},
        {"headers", {{"h", "v"}}},
        {"cwd", "/"}},
       true,
       ""},
      {"state field enabled",
       {{"name", "a"}, {"type", "stdio"}, {"enabled", true}},
       false,
       "enabled"},
      {"missing name", {{"type", "stdio"}}, false, "name"},
      {"missing type", {{"name", "a"}}, false, "type"},
      {"null args", {{"name", "a"}, {"type", "stdio"}, {"args", nullptr}}, false, "args"},
      {"null text field", {{"name", "a"}, {"type", "stdio"}, {"url", nullptr}}, false, "url"},
      {"number in args", {{"name", "a"}, {"type", "stdio"}, {"args", {1}}}, false, "args"},
      {"env value not text", {{"name", "a"}, {"type", "stdio"}, {"env", {{"A", 1}}}}, false, "env"},
      {"not an object", json::array({"a"}), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = McpServer::decode(c.value);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_NE(r.error().message().find(c.errorMentions), std::string::npos);
    }
  }

  auto minimal = McpServer::decode({{"name", "a"}, {"type", "stdio"}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(
      minimal->toJson().dump(),
      R"({"args":[],"command":"","cwd":"","env":{},"headers":{},"id":"","name":"a","type":"stdio","url":""})");
  auto full = McpServer::decode(
      {{"name", "a"}, {"type", "t"}, {"args", {"z", "a"}}, {"env", {{"B", "2"}, {"A", "1"}}}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->toJson()["args"], json({"z", "a"}));
  EXPECT_EQ(full->toJson()["env"].dump(), R"({"A":"1","B":"2"})");
}

TEST(PolicyTest, McpLimits) {
  auto base = [] {
    McpServer m;
    m.name = "a";
    m.type = "stdio";
    return m;
  };
  auto entries = [](std::size_t n) {
    std::map<std::string, std::string> m;
    for (std::size_t i = 0; i < n; ++i) m.emplace("k" + std::to_string(i), "v");
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(McpServer&)> change;
    bool tooLarge;
  };
  const Case cases[] = {
      {"minimal", [](McpServer&) {}, false},
      {"name 13 Chinese characters (39 bytes)", [](McpServer& m) { m.name = repeat("名", 13); },
       false},
      {"name 14 Chinese characters (42 bytes)", [](McpServer& m) { m.name = repeat("名", 14); },
       true},
      {"type of 10,000 bytes", [](McpServer& m) { m.type = repeat("t", 10000); }, false},
      {"id 64 bytes", [](McpServer& m) { m.id = repeat("i", 64); }, false},
      {"id 65 bytes", [](McpServer& m) { m.id = repeat("i", 65); }, true},
      {"command 1,025 bytes", [](McpServer& m) { m.command = repeat("c", 1025); }, true},
      {"url 2,048 bytes", [](McpServer& m) { m.url = repeat("u", 2048); }, false},
      {"url 2,049 bytes", [](McpServer& m) { m.url = repeat("u", 2049); }, true},
      {"64 args", [](McpServer& m) { m.args.assign(64, "a"); }, false},
      {"65 args", [](McpServer& m) { m.args.assign(65, "a"); }, true},
      {"arg of 2,049 bytes", [](McpServer& m) { m.args = {repeat("a", 2049)}; }, true},
      {"32 env entries", [&](McpServer& m) { m.env = entries(32); }, false},
      {"33 env entries", [&](McpServer& m) { m.env = entries(33); }, true},
      {"env key of 65 bytes",
       [](McpServer& m) {
         m.env = {{repeat("k", 65), "v"}};
       },
       true},
      {"header value of 4,096 bytes",
       [](McpServer& m) {
         m.headers = {{"h", repeat("v", 4096)}};
       },
       false},
      {"header value of 4,097 bytes",
       [](McpServer& m) {
         m.headers = {{"h", repeat("v", 4097)}};
       },
       true},
      {"33 headers", [&](McpServer& m) { m.headers = entries(33); }, true},
      {"cwd 1,024 bytes", [](McpServer& m) { m.cwd = repeat("d", 1024); }, false},
      {"cwd 1,025 bytes", [](McpServer& m) { m.cwd = repeat("d", 1025); }, true},
  };
  for (const auto& c : cases) {
    McpServer m = base();
    c.change(m);
    EXPECT_EQ(m.too_large(), c.tooLarge) << c.name;
  }
}

}  // namespace
}  // namespace qv::desktop
