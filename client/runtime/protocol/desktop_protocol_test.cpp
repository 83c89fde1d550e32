// The built engine answering every action name over its protocol, in a home
// that has the agents' tools but no connection yet: each request reaches its
// own handler (told apart by its answer and its effect), never the agent rule
// or the unknown-name text by mistake, and the pages the account actions open
// land in the opened-targets log of the QUORVANTIX_NO_OPEN=1 hook.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// The lines of the opened-targets log, each without its line break.
std::vector<std::string> logLines(const std::string& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::string text = readFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ActionNamesOverProtocol, EveryNameReachesItsHandlerAndPagesAreLogged) {
  QV_SERVE_TEST_ORIGIN(origin, relay);

  EngineEnv env;
  qv::testing::TempDir scratch;
  writeTool(env.tools.path(), "claude");
  writeTool(env.tools.path(), "codex");
  const std::string work = scratch.path() + "/proj";
  fs::create_directories(work);
  ScopedEnv noOpen("QUORVANTIX_NO_OPEN", "1");
  ScopedEnv tmpdir("TMPDIR", scratch.path().c_str());
  const std::string log = scratch.path() + "/quorvantix-opened.log";
  auto engine = EngineProcess::start(QV_ENGINE_PATH);

  const std::string chooseAgent = "请选择 Claude Code 或 Codex";
  const std::string unavailable = "这个操作不可用";
  using Check = std::function<void(const Json& state)>;
  auto screen = [](std::string want, std::string kind = "") -> Check {
    return [want, kind](const Json& s) {
      EXPECT_EQ(jsonString(s["view"], "screen"), want) << s["view"].dump();
      if (!kind.empty()) {
        EXPECT_EQ(s["view"]["data"].value("kind", ""), kind) << s["view"].dump();
      }
    };
  };
  auto hasTask = [](std::string agent) -> Check {
    return [agent](const Json& s) {
      bool found = false;
      for (const auto& t : s.value("installTasks", Json::array()))
        found = found || jsonString(t, "agent") == agent;
      EXPECT_TRUE(found) << s.dump();
    };
  };
  auto cached = [](const char* key) -> Check {
    return [key](const Json& s) {
      EXPECT_TRUE(s.contains(key) && s[key].contains("claude")) << key << ": " << s.dump();
    };
  };
  struct Case {
    std::string action;
    Json fields;                           // besides action; agent "claude" unless given
    std::string wantError = {};            // "" = success
    std::vector<std::string> opened = {};  // lines the log gains
    Check check = nullptr;
  };
  const std::string web = origin;
  const std::vector<Case> cases = {
      // Answered by the server itself.
      {"state", Json::object(), ""},
      {"cancel-install", {{"agent", ""}}, ""},
      // The agent rule comes first, also for names no handler has; the
      // shell's own copy actions are unknown to the engine.
      {"copy-qq", {{"agent", ""}}, chooseAgent},
      {"copy-qq", Json::object(), unavailable},
      {"connect", {{"agent", "Claude"}}, chooseAgent},
      // Agent-free actions.
      {"refresh", {{"agent", ""}}, ""},
      {"home", {{"agent", ""}}, "", {}, screen("home")},
      {"support", {{"agent", ""}}, "", {}, screen("support")},
      {"open-web", {{"agent", ""}}, "", {web + "/account"}},
      {"recharge", {{"agent", ""}}, "", {web + "/account"}},
      {"open-pricing", {{"agent", "junk"}}, "", {web + "/models"}},
      {"switch-account", {{"agent", ""}}, "", {web + "/download?agent=claude&continue=1"}},
      {"switch-account", {{"agent", "codex"}}, "", {web + "/download?agent=codex&continue=1"}},
      {"check-updates", {{"agent", ""}}, ""},
      {"set-work-dir",
       {{"agent", ""}, {"workDir", work + "/"}},
       "",
       {},
       [&](const Json& s) {
         EXPECT_EQ(jsonString(s["view"], "notice"), "已切换命令行工作目录：proj");
         EXPECT_EQ(jsonString(s, "workDir"), work);
       }},
      {"pick-work-dir", {{"agent", ""}, {"workDir", "relative"}}, "请选择完整的本机文件夹路径"},
      {"usage-load", {{"agent", ""}, {"range", "7d"}}, ""},
      {"skills-catalog-load",
       {{"agent", ""}},
       "请先接上 Claude Code 或 Codex 后再查看官方 Skill 广场"},
      {"restore", {{"agent", ""}}, "", {}, screen("confirm")},
      {"restore-confirm", {{"agent", ""}, {"confirm", false}}, "请先确认全部恢复设置"},
      // Reads of an agent.
      {"catalog-load", Json::object(), ""},
      {"mcp-list", Json::object(), "", {}, cached("mcp")},
      {"prompts-list", Json::object(), "", {}, cached("prompts")},
      {"skills-list", Json::object(), "", {}, cached("skills")},
      // The extension families reach their stores: each refusal is the
      // store's own. The MCP changes go to Codex, whose MCP servers may
      // change while it runs, so a Claude Code running on this machine
      // changes nothing here.
      {"mcp-save", {{"agent", "codex"}}, "请填写 MCP 服务"},
      {"mcp-save",
       {{"agent", "codex"}, {"mcp", {{"name", "x"}, {"type", "stdio"}}}},
       "请填写要运行的命令"},
      {"mcp-enable", {{"agent", "codex"}, {"promptId", "m1"}}, "没有找到这个 MCP 服务"},
      {"mcp-disable", {{"agent", "codex"}, {"promptId", "m1"}}, "没有找到这个 MCP 服务"},
      {"mcp-delete", {{"agent", "codex"}, {"promptId", "m1"}}, "没有找到这个 MCP 服务"},
      {"prompt-save", {{"name", "n"}, {"content", "c"}}, ""},
      {"prompt-enable", {{"promptId", "p1"}}, "没有找到这条提示词"},
      {"prompt-delete", {{"promptId", "p1"}}, "没有找到这条提示词"},
      {"skill-import", {{"skillDir", "s"}}, "没有找到这个 Skill，或它缺少 SKILL.md"},
      {"skill-import-zip", {{"skillZip", scratch.path() + "/s.zip"}}, "这不是可以打开的 zip 文件"},
      {"skill-enable", {{"skillDir", "s"}}, "没有找到这个 Skill"},
      {"skill-disable", {{"skillDir", "s"}}, "没有找到这个 Skill"},
      {"skill-delete", {{"skillDir", "s"}}, "没有找到这个 Skill"},
      {"skill-install-remote", {{"skillDir", "s"}}, "Skill 标识无效，已拒绝安装"},
      {"skill-install-remote",
       {{"skillDir", "ok-slug"}},
       "请先接上 Claude Code 或 Codex 后再一键安装"},
      // Connection, repair and restore without any connection or credential.
      {"connect", Json::object(), "", {}, screen("error", "reauth")},
      {"connect-ticket", {{"ticket", "bad.ticket"}}, "连接无效，请回网页重新接上"},
      {"repair", Json::object(), "", {}, screen("error", "reauth")},
      {"logout-confirm", {{"confirm", true}}, "", {}, screen("error", "reauth")},
      {"check", Json::object(), "", {}, screen("error")},
      // Launch, install, test, tier and model.
      {"launch", Json::object(), "请先接上这个助手"},
      {"launch-gui", Json::object(), "请先接上这个助手"},
      // The stand-in tool is on the PATH already: nothing to install.
      {"install", Json::object(), "", {}, screen("home")},
      // Both start a task of their own and answer at once; the task holds
      // the outcome.
      {"install-suite", Json::object(), "", {}, hasTask("claude")},
      {"update-tool", {{"agent", "codex"}}, "", {}, hasTask("codex")},
      {"test-chat", Json::object(), "请先接上这个助手再测试对话"},
      {"switch-tier", {{"tier", "fast"}}, "请先接上 Claude Code 再切换线路"},
      {"select-model", {{"model", "m"}}, "请先接上 Claude Code 再切换默认模型"},
  };

  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.fields.dump());
    Json request = c.fields;
    request["action"] = c.action;
    if (!request.contains("agent")) request["agent"] = "claude";
    if (request["agent"] == "") request.erase("agent");
    request["id"] = std::to_string(++id);
    const auto before = logLines(log);
    ASSERT_TRUE(engine.send(request.dump()));
    Json reply = replyTo(engine, request["id"], 60s);
    EXPECT_EQ(jsonString(reply, "error"), c.wantError) << reply.dump();
    ASSERT_TRUE(reply.contains("state")) << reply.dump();
    auto after = logLines(log);
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(after.begin() + long(before.size()), after.end()), c.opened);
    if (c.check) c.check(reply["state"]);
  }

  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

}  // namespace
}  // namespace qv::runtime
