#include "window_commands.h"

#include <gtest/gtest.h>

#include <deque>

#include "policy.h"
#include "test_support.h"

namespace qv::desktop {
namespace {

using test_support::repeat;

using nlohmann::json;

// Records requests and answers with a state that names the last action.
class FakeEngine : public EngineLink {
 public:
  json stateValue = {{"qq", "12345"}, {"email", "help@example.invalid"}, {"report", ""}};
  std::vector<json> sent;
  std::optional<std::string> replyError;

  json state() const override { return stateValue; }
  Result<json> request(json payload) override {
    sent.push_back(payload);
    if (replyError) return fail(*replyError);
    json s = stateValue;
    s["lastAction"] = payload["action"];
    return s;
  }
};

class FakeClipboard : public Clipboard {
 public:
  bool works = true;
  std::optional<std::string> text;
  bool setText(const std::string& t) override {
    if (!works) return false;
    text = t;
    return true;
  }
};

// Answers each picker call from a script; records which pickers opened.
class ScriptedPicker : public Picker {
 public:
  std::optional<std::string> answer;
  std::vector<std::string> opened;
  std::optional<std::string> pick_skill_zip() override {
    opened.push_back("zip");
    return answer;
  }
  std::optional<std::string> pick_work_dir() override {
    opened.push_back("dir");
    return answer;
  }
};

struct Fixture {
  FakeEngine engine;
  FakeClipboard clipboard;
  ScriptedPicker picker;
  CommandContext ctx() { return {&engine, &clipboard, &picker, nullptr}; }
};

json args(json extra) {
  json a = {{"confirm", false}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// Every field limit, through the command, as (field, value) → accepted or message.
TEST(WindowCommandsTest, FieldLimits) {
  struct Case {
    json extra;  // merged into {"action":"prompt-save","agent":"claude","confirm":false}
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{{"promptId", repeat("p", 64)}}, std::nullopt},
      {{{"promptId", repeat("p", 65)}}, kMsgPromptTooLong},
      {{{"name", repeat("名", 80)}}, std::nullopt},  // 80 characters, 240 bytes
      {{{"name", repeat("n", 81)}}, kMsgPromptTooLong},
      {{{"content", repeat("c", 32768)}}, std::nullopt},
      {{{"content", repeat("c", 32769)}}, kMsgPromptTooLong},
      {{{"skillDir", repeat("\xF0\x9F\x98\x80", 64)}}, std::nullopt},
      {{{"skillDir", repeat("s", 65)}}, kMsgSkillDirTooLong},
      {{{"mcp", {{"name", repeat("m", 40)}, {"type", "stdio"}}}}, std::nullopt},
      {{{"mcp", {{"name", repeat("m", 41)}, {"type", "stdio"}}}}, kMsgMcpTooLarge},
      {{{"tier", repeat("t", 32)}}, std::nullopt},
      {{{"tier", repeat("t", 33)}}, kMsgTierInvalid},
      {{{"model", repeat("m", 128)}}, std::nullopt},
      {{{"model", repeat("m", 129)}}, kMsgModelInvalid},
      {{{"mode", repeat("m", 16)}}, std::nullopt},
      {{{"mode", repeat("m", 17)}}, kMsgModeInvalid},
      {{{"range", repeat("r", 16)}}, std::nullopt},
      {{{"range", repeat("r", 17)}}, kMsgRangeInvalid},
      {{{"workDir", repeat("w", 1024)}}, std::nullopt},
      {{{"workDir", repeat("w", 1025)}}, kMsgWorkDirTooLong},
      {{{"agent", "Claude"}}, kMsgPickAgent},
      {{{"agent", ""}}, kMsgPickAgent},
      // The first failing check decides.
      {{{"tier", repeat("t", 33)}, {"promptId", repeat("p", 65)}}, kMsgPromptTooLong},
      {{{"workDir", repeat("w", 1025)}, {"range", repeat("r", 17)}}, kMsgRangeInvalid},
  };
  for (const auto& c : cases) {
    Fixture f;
    json a = args({{"action", "prompt-save"}, {"agent", "claude"}});
    for (auto& [k, v] : c.extra.items()) a[k] = v;
    auto r = desktop_action(f.ctx(), a);
    SCOPED_TRACE(c.extra.dump().substr(0, 80));
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.message);
      EXPECT_TRUE(f.engine.sent.empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(f.engine.sent.size(), 1u);
    }
  }
}

TEST(WindowCommandsTest, ActionsAndPickers) {
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> picked;   // what the picker answers
    std::vector<std::string> opened;     // pickers expected to open
    std::optional<std::string> message;  // failure text
    json sentSubset;                     // null: nothing sent
  };
  const Case cases[] = {
      {"home without agent is forwarded",
       args({{"action", "home"}}),
       {},
       {},
       {},
       {{"action", "home"}, {"agent", ""}}},
      {"home with empty agent",
       args({{"action", "home"}, {"agent", ""}}),
       {},
       {},
       kMsgPickAgent,
       nullptr},
      {"agent required", args({{"action", "connect"}}), {}, {}, kMsgPickAgent, nullptr},
      {"zip import without agent fails before the picker",
       args({{"action", "skill-import-zip"}}),
       "/x.zip",
       {},
       kMsgPickAgent,
       nullptr},
      {"zip picked",
       args({{"action", "skill-import-zip"}, {"agent", "codex"}}),
       "/tmp/s.zip",
       {"zip"},
       {},
       {{"action", "skill-import-zip"}, {"skillZip", "/tmp/s.zip"}, {"agent", "codex"}}},
      {"zip picker cancelled",
       args({{"action", "skill-import-zip"}, {"agent", "codex"}}),
       std::nullopt,
       {"zip"},
       {},
       nullptr},
      {"zip picker opens before the tier check",
       args({{"action", "skill-import-zip"}, {"agent", "codex"}, {"tier", repeat("t", 33)}}),
       "/tmp/s.zip",
       {"zip"},
       kMsgTierInvalid,
       nullptr},
      {"picked folder replaces workDir",
       args({{"action", "pick-work-dir"}, {"workDir", "/given"}}),
       "/picked",
       {"dir"},
       {},
       {{"action", "pick-work-dir"}, {"workDir", "/picked"}}},
      {"folder picker cancelled with workDir given",
       args({{"action", "pick-work-dir"}, {"workDir", "/given"}}),
       std::nullopt,
       {"dir"},
       {},
       nullptr},
      {"picked folder too long",
       args({{"action", "pick-work-dir"}}),
       "/" + repeat("d", 1024),
       {"dir"},
       kMsgWorkDirTooLong,
       nullptr},
      {"page cannot pass skillZip or ticket",
       args({{"action", "skill-import"},
             {"agent", "claude"},
             {"skillZip", "/evil.zip"},
             {"ticket", "t"}}),
       {},
       {},
       {},
       {{"action", "skill-import"}, {"skillZip", ""}}},
      {"mcp written in full",
       args({{"action", "mcp-save"},
             {"agent", "claude"},
             {"mcp", {{"name", "a"}, {"type", "stdio"}}}}),
       {},
       {},
       {},
       {{"mcp",
         {{"args", json::array()},
          {"command", ""},
          {"cwd", ""},
          {"env", json::object()},
          {"headers", json::object()},
          {"id", ""},
          {"name", "a"},
          {"type", "stdio"},
          {"url", ""}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.picker.answer = c.picked;
    auto r = desktop_action(f.ctx(), c.args);
    EXPECT_EQ(f.picker.opened, c.opened);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    if (c.sentSubset.is_null()) {
      EXPECT_TRUE(f.engine.sent.empty());
      if (!c.message) {
        EXPECT_EQ(*r, f.engine.stateValue);  // a cancel returns the mirror
      }
    } else {
      ASSERT_EQ(f.engine.sent.size(), 1u);
      for (auto& [k, v] : c.sentSubset.items()) EXPECT_EQ(f.engine.sent[0][k], v) << k;
      EXPECT_EQ((*r)["lastAction"], f.engine.sent[0]["action"]);
    }
  }
}

TEST(WindowCommandsTest, RequestCarriesFourteenKeys) {
  Fixture f;
  ASSERT_TRUE(desktop_action(f.ctx(), args({{"action", "refresh"}, {"unknown", 1}})));
  ASSERT_EQ(f.engine.sent.size(), 1u);
  EXPECT_EQ(
      f.engine.sent[0].dump(),
      R"({"action":"refresh","agent":"","confirm":false,"content":"","mcp":null,"mode":"","model":"",)"
      R"("name":"","promptId":"","range":"","skillDir":"","skillZip":"","tier":"","workDir":""})");
  ASSERT_TRUE(desktop_action(f.ctx(), args({{"action", "restore-confirm"}, {"confirm", true}})));
  EXPECT_EQ(f.engine.sent[1]["confirm"], true);
}

TEST(WindowCommandsTest, ArgumentDecoding) {
  struct Case {
    json args;
    std::string mentions;
  };
  const Case cases[] = {
      {{{"action", "refresh"}}, "confirm"},
      {{{"action", "refresh"}, {"confirm", nullptr}}, "confirm"},
      {{{"action", "refresh"}, {"confirm", "yes"}}, "confirm"},
      {{{"action", "COPY-QQ"}, {"confirm", false}}, "copy-first-prompt"},  // lists the names
      {{{"action", "connect-ticket"}, {"confirm", false}}, "action"},
      {{{"action", "state"}, {"confirm", false}}, "action"},
      {{{"confirm", false}}, "action"},
      {{{"action", "home"}, {"confirm", false}, {"agent", 7}}, "agent"},
      {{{"action", "home"}, {"confirm", false}, {"tier", true}}, "tier"},
      {{{"action", "mcp-save"},
        {"confirm", false},
        {"mcp", {{"name", "a"}, {"type", "t"}, {"enabled", true}}}},
       "enabled"},
      // Decoding precedes the checks: a bad agent does not hide a bad later argument.
      {{{"action", "home"}, {"confirm", false}, {"agent", "x"}, {"workDir", 1}}, "workDir"},
      {json::array(), "对象"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = desktop_action(f.ctx(), c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_NE(r.error().message().find(c.mentions), std::string::npos)
        << c.args.dump() << " → " << r.error().message();
    EXPECT_TRUE(f.engine.sent.empty());
  }
}

TEST(WindowCommandsTest, CopyActions) {
  struct Case {
    const char* action;
    json state;
    bool clipboardWorks;
    json extra;
    std::optional<std::string> copied;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"copy-qq", {{"qq", "12345"}}, true, json::object(), "12345", {}},
      {"copy-email", {{"email", "a@b"}}, true, json::object(), "a@b", {}},
      {"copy-report", {{"report", ""}}, true, json::object(), {}, kMsgNothingToCopy},
      {"copy-report", {{"report", 5}}, true, json::object(), {}, kMsgNothingToCopy},
      {"copy-report", {{"report", "诊断"}}, true, json::object(), "诊断", {}},
      {"copy-first-prompt", json::object(), true, json::object(), kFirstPrompt, {}},
      {"copy-first-prompt", json::object(), false, json::object(), {}, kMsgCopyFailed},
      {"copy-qq", {{"qq", "1"}}, false, json::object(), {}, kMsgCopyFailed},
      // Copy actions skip the later checks but not the agent check.
      {"copy-qq", {{"qq", "1"}}, true, {{"name", repeat("n", 100)}}, "1", {}},
      {"copy-qq", {{"qq", "1"}}, true, {{"agent", "bad"}}, {}, kMsgPickAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.state.dump());
    Fixture f;
    f.engine.stateValue = c.state;
    f.clipboard.works = c.clipboardWorks;
    json a = args({{"action", c.action}});
    for (auto& [k, v] : c.extra.items()) a[k] = v;
    auto r = desktop_action(f.ctx(), a);
    EXPECT_EQ(f.clipboard.text, c.copied);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.message);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.state);
    }
    EXPECT_TRUE(f.engine.sent.empty());
  }
  std::string prompt = kFirstPrompt;
  EXPECT_EQ(prompt.size(), 81u);
  EXPECT_EQ(charCount(prompt), 27u);
}

TEST(WindowCommandsTest, CommandTable) {
  Fixture f;
  auto ctx = f.ctx();
  EXPECT_EQ(*runCommand(ctx, "desktop_state", nullptr), f.engine.stateValue);
  EXPECT_TRUE(runsOnMainLoop("desktop_state"));
  EXPECT_TRUE(runsOnMainLoop("cancel_app_update"));
  EXPECT_FALSE(runsOnMainLoop("desktop_action"));

  // Without an updater the update commands refuse; cancel never fails.
  for (const char* cmd : {"check_app_update", "apply_app_update"}) {
    auto r = runCommand(ctx, cmd, {{"version", "1.0.0"}, {"confirm", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kMsgUpdateConfigInvalid);
  }
  auto cancel = runCommand(ctx, "cancel_app_update", nullptr);
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->is_null());

  auto unknown = runCommand(ctx, "open_devtools", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("open_devtools"), std::string::npos);

  // Before setup there is no engine: the initial state, and actions refused.
  CommandContext early;
  EXPECT_EQ(*runCommand(early, "desktop_state", nullptr), initialState());
  auto refused = runCommand(early, "desktop_action", args({{"action", "home"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kMsgEngineUnavailable);

  // The engine's error text reaches the page unchanged.
  f.engine.replyError = "连接失败，请稍后再试";
  auto r = runCommand(ctx, "desktop_action", args({{"action", "connect"}, {"agent", "claude"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连接失败，请稍后再试");
}

}  // namespace
}  // namespace qv::desktop
