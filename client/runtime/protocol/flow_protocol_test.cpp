// The built engine connecting both agents over its protocol against the fake
// relay on the dev build's service origin, then restoring the home for an
// uninstall.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/build_config.h"
#include "base/json.h"
#include "runtime/app/app_test_util.h"
#include "runtime/protocol/protocol_test_util.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace flowtest;
using namespace protocoltest;
using ::qv::testing::EngineProcess;

TEST(ConnectionOverProtocol, TicketsConnectBothAgentsAndUninstallRestores) {
  QV_SERVE_TEST_ORIGIN(origin, relay);

  EngineEnv env;
  writeTool(env.tools.path(), "claude");
  writeTool(env.tools.path(), "codex");
  auto engine = EngineProcess::start(QV_ENGINE_PATH);
  const std::string relayHome = engine.home();
  writeFile(relayHome + "/.zshrc", "export EDITOR=vim\n");
  writeFile(relayHome + "/.claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  const auto before = tree(relayHome);

  int id = 0;
  for (const char* agent : {"claude", "codex"}) {
    std::string ticket = relay.mintTicket(agent);
    std::string rid = std::to_string(++id);
    ASSERT_TRUE(engine.send(R"({"id":")" + rid + R"(","action":"connect-ticket","agent":")" +
                            agent + R"(","ticket":")" + ticket + R"("})"));
    Json reply = replyTo(engine, rid);
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    const Json& view = reply["state"]["view"];
    EXPECT_EQ(jsonString(view, "screen"), "home") << view.dump();
    EXPECT_EQ(jsonString(view, "notice"),
              std::string(agent == std::string("codex") ? "Codex" : "Claude Code") +
                  " 已经接上，可以打开使用了。");
    if (agent == std::string("claude")) {
      ASSERT_TRUE(engine.send(
          R"({"id":"cn","action":"select-model","agent":"claude","mode":"cn","model":"glm-4.6"})"));
      EXPECT_FALSE(replyTo(engine, "cn").contains("error"));
    } else {
      // Connecting Codex leaves what the Claude Code card shows as it was:
      // its catalog, in the mode chosen before, is in the very reply.
      const Json& catalogs = reply["state"]["catalogs"];
      ASSERT_TRUE(catalogs.contains("claude")) << reply["state"].dump();
      EXPECT_EQ(jsonString(catalogs["claude"], "claude_mode"), "cn");
      EXPECT_EQ(jsonString(catalogs["claude"], "active_model"), "glm-4.6");
      EXPECT_EQ(jsonString(catalogs["codex"], "active_model"), "gpt-5.6-sol");
    }
  }

  ASSERT_TRUE(engine.send(R"({"id":"refresh","action":"refresh"})"));
  EXPECT_FALSE(replyTo(engine, "refresh").contains("error"));
  ASSERT_TRUE(engine.send(R"({"id":"state","action":"state"})"));
  Json state = replyTo(engine, "state")["state"];
  for (const Json& row : state["statuses"]) {
    EXPECT_TRUE(jsonBool(row, "installed")) << row.dump();
    EXPECT_TRUE(jsonBool(row, "configured")) << row.dump();
    EXPECT_EQ(jsonString(row, "state"), "ok") << row.dump();
  }
  // The account behind the keys: its balance text and label.
  ASSERT_TRUE(state.contains("balance")) << state.dump();
  EXPECT_EQ(jsonString(state["balance"], "text"), "余额 ¥88.50");
  EXPECT_EQ(jsonString(state, "accountLabel"), "演示账户");
  ASSERT_TRUE(state.contains("catalogs")) << state.dump();
  EXPECT_EQ(jsonString(state["catalogs"]["claude"], "active_model"), "glm-4.6");
  EXPECT_EQ(jsonString(state["catalogs"]["codex"], "active_model"), "gpt-5.6-sol");

  auto settings = parseJson(readFile(relayHome + "/.claude/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["theme"], "dark");
  EXPECT_EQ((*settings)["env"]["ANTHROPIC_BASE_URL"], origin);
  EXPECT_EQ((*settings)["env"]["ANTHROPIC_AUTH_TOKEN"], relay.keyFor("claude"));
  EXPECT_NE(readFile(relayHome + "/.codex/config.toml").find(origin + "/v1"), std::string::npos);
  // Codex reads its key from the file its provider block names.
  EXPECT_EQ(readFile(relayHome + "/.quorvantix/codex.env"),
            "export QUORVANTIX_CODEX_KEY='" + relay.keyFor("codex") + "'\n");
  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);

  // The uninstall restore in the same home.
  ScopedEnv same("RELAY_HOME", relayHome.c_str());
  qv::RunOptions run;
  run.spawn.argv = {QV_ENGINE_PATH, "--restore-on-uninstall"};
  run.timeout = 30s;
  auto restored = qv::runProcess(std::move(run));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->exitCode, 0) << restored->err;
  // The engine's own folder is left out on both sides: the engine, started
  // just before the first look, may be writing its own files there.
  auto ours = [](const auto& e) { return e.first.starts_with(".quorvantix/"); };
  auto after = tree(relayHome);
  std::erase_if(after, ours);
  auto mine = before;
  std::erase_if(mine, ours);
  EXPECT_EQ(after, mine);
}

// A link of another account while the agent is connected asks first and
// writes nothing until the user agrees; declining leaves the agent's files
// and the stored credential as they were and forgets the claimed key. A
// fresh home and a new ticket of the same account stay one click.
TEST(ConnectionOverProtocol, ALinkOfAnotherAccountAsksBeforeItMovesTheAgent) {
  QV_SERVE_TEST_ORIGIN(origin, relay);
  relay.account("other").label = "别人的账户";
  relay.keyFor("claude", "other");

  EngineEnv env;
  writeTool(env.tools.path(), "claude");
  auto engine = EngineProcess::start(QV_ENGINE_PATH);
  EngineSession s(engine);
  const std::string home = engine.home();
  auto link = [&](const std::string& account) {
    return s.error({{"action", "connect-ticket"},
                    {"agent", "claude"},
                    {"ticket", relay.mintTicket("claude", account)}});
  };
  auto token = [&] {
    auto settings = parseJson(readFile(home + "/.claude/settings.json"));
    return settings ? jsonString((*settings)["env"], "ANTHROPIC_AUTH_TOKEN") : std::string();
  };
  const std::string connected = " 已经接上，可以打开使用了。";

  // One click, the first time and with a new ticket of the same account.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(link("demo"), "");
    EXPECT_EQ(jsonString(s.view(), "notice"), "Claude Code" + connected) << s.view().dump();
  }
  // Keys and credentials are compared as truths, so a failure prints none.
  ASSERT_TRUE(token() == relay.keyFor("claude"));

  // The agent's files and the engine's stored credential, byte for byte;
  // the tool checks' own diagnostics grow as they please.
  auto files = [&] {
    auto all = tree(home);
    auto config = tree(env.userHome.path());
    all.insert(config.begin(), config.end());
    std::erase_if(all, [](const auto& e) { return e.first.starts_with(".quorvantix/tools/"); });
    return all;
  };
  const auto before = files();

  // Declined twice over: by going home, and by the dialog's close (also home).
  ASSERT_EQ(link("other"), "");
  const Json asked = s.view();
  EXPECT_EQ(jsonString(asked, "screen"), "confirm");
  EXPECT_EQ(jsonString(asked, "action"), "connect-confirm");
  EXPECT_EQ(jsonString(asked, "agent"), "claude");
  EXPECT_EQ(jsonString(asked, "line"),
            "这个链接要把 Claude Code 换到账户「别人的账户」上，它现在接的是账户「演示账户」。");
  EXPECT_EQ(jsonString(asked, "secondAction"), "home");
  EXPECT_TRUE(files() == before);
  ASSERT_EQ(s.error({{"action", "home"}}), "");
  EXPECT_TRUE(files() == before);
  // The claimed key is gone: a confirmation now has nothing to apply.
  EXPECT_EQ(s.error({{"action", "connect-confirm"}, {"agent", "claude"}, {"confirm", true}}),
            "连接无效，请回网页重新接上");
  EXPECT_TRUE(files() == before);
  EXPECT_TRUE(token() == relay.keyFor("claude"));

  // Agreed: the agent moves to the other account, credential and all.
  ASSERT_EQ(link("other"), "");
  ASSERT_EQ(jsonString(s.view(), "action"), "connect-confirm");
  // An answer without the confirmation keeps the question.
  ASSERT_EQ(s.error({{"action", "connect-confirm"}, {"agent", "claude"}, {"confirm", false}}), "");
  EXPECT_TRUE(files() == before);
  ASSERT_EQ(s.error({{"action", "connect-confirm"}, {"agent", "claude"}, {"confirm", true}}), "");
  EXPECT_EQ(jsonString(s.view(), "notice"), "Claude Code" + connected) << s.view().dump();
  EXPECT_TRUE(token() == relay.keyFor("claude", "other"));
  const auto after = files();
  const std::string credential = ".config/quorvantix-client";
  auto stored = [&](const auto& t) {
    std::string out;
    for (const auto& [path, bytes] : t)
      if (path.starts_with(credential)) out += bytes.first;
    return out;
  };
  EXPECT_TRUE(stored(after) != stored(before));
  EXPECT_TRUE(stored(after).find(relay.clientAuthFor("other")) != std::string::npos);

  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

}  // namespace
}  // namespace qv::runtime
