// The built engine over its protocol against the fake relay on the dev
// build's service origin: an agent goes from nothing to connected, switches
// its line and model, sends a test message, is launched through the logging
// hook, repaired, gets an MCP server and a prompt, and is finally restored,
// and the home ends byte for byte as it began.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "base/build_config.h"
#include "base/json.h"
#include "runtime/app/app_test_util.h"
#include "runtime/protocol/protocol_test_util.h"
#include "testing/archive_fixtures.h"
#include "testing/engine_harness.h"
#include "testing/fake_relay.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace flowtest;
using namespace protocoltest;
using ::qv::testing::EngineProcess;

// Every entry under a folder but the engine's own data folder: its kind,
// bytes (files and link targets) and mode.
using Snapshot = std::map<std::string, std::tuple<char, std::string, unsigned>>;
Snapshot snapshot(const std::string& root) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".quorvantix") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = {'l', fs::read_symlink(it->path()).string(), 0};
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = {'d', "", st.st_mode & 07777};
    } else {
      out[rel] = {'f', readFile(it->path().string()), st.st_mode & 07777};
    }
  }
  return out;
}

// A stand-in agent: it answers the version probe, and when started as the
// agent it records its working folder, PATH and Codex key.
void writeAgent(const std::string& dir, const std::string& name, const std::string& record) {
  const std::string path = dir + "/" + name;
  writeFile(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"" + name +
                      " 1.0.0\"; exit 0; fi\n{ pwd; echo \"$PATH\"; echo "
                      "\"key=${QUORVANTIX_CODEX_KEY:-}\"; } > '" +
                      record + "'\n");
  ::chmod(path.c_str(), 0755);
}

TEST(ActionsOverProtocol, ConnectSwitchTestLaunchRepairAndRestoreTheFirstBytes) {
  QV_SERVE_TEST_ORIGIN(origin, relay);

  EngineEnv env;
  qv::testing::TempDir scratch;
  for (const char* agent : {"claude", "codex"})
    writeAgent(env.tools.path(), agent, scratch.path() + "/" + agent + ".out");
  const std::string launchTmp = scratch.path() + "/tmp";
  const std::string work = scratch.path() + "/it's a proj";
  fs::create_directories(launchTmp);
  fs::create_directories(work);
  ScopedEnv noOpen("QUORVANTIX_NO_OPEN", "1");
  ScopedEnv tmpdir("TMPDIR", launchTmp.c_str());
  auto engine = EngineProcess::start(QV_ENGINE_PATH);
  const std::string h = engine.home();

  // The user's own settings, with comments and modes of their own.
  writeFile(h + "/.claude/settings.json",
            "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"HTTP_PROXY\": "
            "\"http://proxy.local:3128\"\n  }\n}\n");
  writeFile(h + "/.codex/config.toml",
            "# my Codex settings\nmodel = \"o3\" # keep this one\n\n[profiles.work]\n"
            "# the work profile\napproval_policy = \"never\"\n\n[mcp_servers.own]\n"
            "command = \"own-tool\"\n");
  ::chmod((h + "/.codex/config.toml").c_str(), 0640);
  writeFile(h + "/.zshrc", "# my shell\nexport EDITOR=vim\n");
  // The Claude desktop app's configuration folders, as a home where the app
  // has run has them: the connection writes the gateway files there and the
  // restore removes them again, leaving the folders.
  fs::create_directories(h + "/Library/Application Support/Claude");
  fs::create_directories(h + "/Library/Application Support/Claude-3p/configLibrary");
  // Claude Code's own state file is rewritten whole with its values kept, so
  // it comes back byte for byte when it was in that form to begin with.
  writeFile(
      h + "/.claude.json",
      "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"my-tool\",\n"
      "      \"type\": \"stdio\"\n    }\n  },\n  \"numStartups\": 3,\n  \"theme\": \"dark\"\n}\n");
  writeFile(h + "/.claude/CLAUDE.md", "# my rules\n");
  ::chmod((h + "/.claude.json").c_str(), 0600);
  // A skill of the user's own, and Codex's empty skills folder.
  writeFile(h + "/.claude/skills/my-notes/SKILL.md", "---\nname: 我的笔记\n---\n");
  fs::create_directories(h + "/.codex/skills");
  const Snapshot before = snapshot(h);

  EngineSession s(engine);
  ASSERT_EQ(s.error({{"action", "refresh"}}), "");
  for (const char* agent : {"claude", "codex"}) {
    EXPECT_EQ(s.rowField(agent, "installed"), "true") << agent;
    EXPECT_EQ(s.rowField(agent, "configured"), "false") << agent;
    EXPECT_EQ(s.rowField(agent, "state"), "none") << agent;
  }

  // Tickets outside the pattern never reach the service; a well-formed one
  // whose claim fails may be sent again and is claimed again.
  const auto claims = [&] { return relay.requestsTo("/api/install/claim").size(); };
  const std::string invalid = "连接无效，请回网页重新接上";
  EXPECT_EQ(s.error({{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", "abcdefg"}}),
            invalid);
  EXPECT_EQ(s.error({{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", "abcd.efgh"}}),
            invalid);
  EXPECT_EQ(
      s.error(
          {{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", std::string(129, 'a')}}),
      invalid);
  EXPECT_EQ(claims(), 0u);
  for (const std::string& unknown :
       {std::string("abcdEFG8"), std::string("abcdEFG8"), std::string(128, 'z')}) {
    const auto sent = claims();
    EXPECT_EQ(s.error({{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", unknown}}),
              "");
    EXPECT_EQ(claims(), sent + 1) << unknown.size();
    EXPECT_EQ(jsonString(s.view(), "screen"), "error") << s.view().dump();
  }

  // From nothing to connected with a minted ticket; replaying it changes
  // nothing and claims nothing.
  const std::string ticket = relay.mintTicket("claude");
  ASSERT_EQ(s.error({{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", ticket}}), "");
  EXPECT_EQ(jsonString(s.view(), "notice"), "Claude Code 已经接上，可以打开使用了。")
      << s.view().dump();
  EXPECT_EQ(s.rowField("claude", "configured"), "true");
  EXPECT_EQ(s.rowField("claude", "state"), "ok");
  EXPECT_EQ(s.rowField("claude", "tier"), "default");
  EXPECT_EQ(jsonString(s.state(), "accountLabel"), "演示账户");
  const Json connectedView = s.view();
  const auto claimed = claims();
  EXPECT_EQ(s.error({{"action", "connect-ticket"}, {"agent", "claude"}, {"ticket", ticket}}), "");
  EXPECT_EQ(s.view(), connectedView);
  EXPECT_EQ(claims(), claimed);

  // The claim stored a client credential: Codex connects from it.
  ASSERT_EQ(s.error({{"action", "connect"}, {"agent", "codex"}}), "");
  EXPECT_EQ(jsonString(s.view(), "notice"), "Codex 已经接上，可以打开使用了。") << s.view().dump();
  EXPECT_EQ(s.rowField("codex", "state"), "ok");

  // Another line, then another model.
  ASSERT_EQ(s.error({{"action", "switch-tier"}, {"agent", "claude"}, {"tier", "fast"}}), "");
  EXPECT_EQ(jsonString(s.view(), "notice"),
            "已将 Claude Code 切到「高速线路」线路，下一个任务生效。");
  EXPECT_EQ(s.rowField("claude", "tier"), "fast");
  EXPECT_EQ(s.error({{"action", "switch-tier"}, {"agent", "claude"}, {"tier", "nope"}}),
            "没有这条线路");
  ASSERT_EQ(
      s.error({{"action", "select-model"}, {"agent", "claude"}, {"model", "claude-opus-4-1"}}), "");
  EXPECT_EQ(jsonString(s.view(), "notice"),
            "已将 Claude Code 默认模型切换为 claude-opus-4-1，新开的会话立即生效。");
  EXPECT_EQ(jsonString(s.state()["catalogs"]["claude"], "tier"), "fast") << s.state().dump();
  auto settings = parseJson(readFile(h + "/.claude/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["env"]["ANTHROPIC_MODEL"], "claude-opus-4-1");
  EXPECT_EQ((*settings)["env"]["HTTP_PROXY"], "http://proxy.local:3128");

  // One real message each, in each agent's own request form.
  struct Chat {
    std::string agent, endpoint, model, name;
  } chats[] = {{"claude", "/v1/messages", "claude-opus-4-1", "Claude Code"},
               {"codex", "/v1/responses", "gpt-5.6-sol", "Codex"}};
  for (const auto& c : chats) {
    ASSERT_EQ(s.error({{"action", "test-chat"}, {"agent", c.agent}}), "") << c.agent;
    EXPECT_TRUE(RE2::FullMatch(jsonString(s.view(), "notice"),
                               "对话已通（" + RE2::QuoteMeta(c.model) + R"( · \d+\.\ds），打开 )" +
                                   c.name + " 就能直接发话。"))
        << s.view().dump();
    auto sent = relay.requestsTo(c.endpoint);
    ASSERT_FALSE(sent.empty()) << c.endpoint;
    EXPECT_EQ(sent.back().json()["model"], c.model);
  }

  // A tool that is there already is not installed again (its PATH block
  // goes into the login profiles, which the restore takes out again); the
  // suite install starts a task and answers at once, and this build, with
  // no desktop-app installer, says so in the task.
  ASSERT_EQ(s.error({{"action", "install"}, {"agent", "codex"}}), "");
  EXPECT_EQ(jsonString(s.view(), "screen"), "home");
  EXPECT_EQ(jsonString(s.view(), "notice"), "安装好了，现在可以接上。");
  EXPECT_EQ(s.error({{"action", "install-suite"}, {"agent", "codex"}}), "");
  Json done;
  for (int i = 0; i < 100 && done.is_null(); ++i) {
    s.act({{"action", "state"}});
    for (const Json& t : s.state().value("installTasks", Json::array()))
      if (jsonString(t, "agent") == "codex" && !t.value("busy", true)) done = t;
    if (done.is_null()) std::this_thread::sleep_for(100ms);
  }
  // This system has no desktop app: the suite is the command-line tool,
  // which is there already, and the task says only that.
  EXPECT_EQ(jsonString(done, "line"), "命令行版本已安装好，可以打开使用了。") << done.dump();
  EXPECT_EQ(jsonString(done, "error"), "") << done.dump();
  EXPECT_EQ(s.rowField("codex", "installed"), "true");

  // Launching writes the script and only logs it; run by hand it starts
  // the agent in the chosen folder with the tool folder first on PATH and,
  // for Codex, the key loaded, and removes itself.
  ASSERT_EQ(s.error({{"action", "set-work-dir"}, {"workDir", work}}), "");
  for (const auto& c : chats) {
    ASSERT_EQ(s.error({{"action", "launch"}, {"agent", c.agent}}), "") << c.agent;
    EXPECT_EQ(jsonString(s.view(), "notice"), "已请求打开 " + c.name + "，请在新窗口中继续。");
    std::string log = readFile(launchTmp + "/quorvantix-opened.log");
    ASSERT_TRUE(log.ends_with(".command\n")) << log;
    log.pop_back();
    const std::string script =
        log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
    EXPECT_EQ(fs::path(script).filename(), c.agent + ".command");
    ASSERT_EQ(std::system(("HOME='" + h + "' sh '" + script + "'").c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::path(script).parent_path()));
    std::istringstream out(readFile(scratch.path() + "/" + c.agent + ".out"));
    std::string pwd, pathLine, key;
    std::getline(out, pwd);
    std::getline(out, pathLine);
    std::getline(out, key);
    EXPECT_EQ(pwd, work);
    EXPECT_TRUE(pathLine.starts_with(h + "/.quorvantix/tools/bin:")) << pathLine;
    EXPECT_EQ(key, c.agent == "codex" ? "key=" + relay.keyFor("codex") : "key=");
  }

  // Repair of an agent logged in to its vendor's account asks first. Another
  // agent's confirmation, or a confirmation after another view was shown,
  // logs nothing out.
  const std::string vendorLogin = h + "/.claude/.credentials.json";
  writeFile(vendorLogin, "{}");
  ASSERT_EQ(s.error({{"action", "repair"}, {"agent", "claude"}}), "");
  EXPECT_EQ(jsonString(s.view(), "screen"), "confirm");
  EXPECT_EQ(jsonString(s.view(), "action"), "logout-confirm");
  EXPECT_EQ(jsonString(s.view(), "agent"), "claude");
  EXPECT_EQ(s.error({{"action", "restore-confirm"}, {"confirm", true}}), "请先确认全部恢复设置");
  ASSERT_EQ(s.error({{"action", "logout-confirm"}, {"agent", "claude"}, {"confirm", true}}), "");
  EXPECT_EQ(jsonString(s.view(), "action"), "logout-confirm");
  ASSERT_EQ(s.error({{"action", "logout-confirm"}, {"agent", "codex"}, {"confirm", true}}), "");
  EXPECT_EQ(jsonString(s.view(), "notice"), "Codex 已经接上，可以打开使用了。") << s.view().dump();
  EXPECT_TRUE(fs::exists(vendorLogin));
  ASSERT_EQ(s.error({{"action", "repair"}, {"agent", "claude"}}), "");
  ASSERT_EQ(s.error({{"action", "logout-confirm"}, {"agent", "claude"}, {"confirm", true}}), "");
  EXPECT_FALSE(fs::exists(vendorLogin));
  EXPECT_EQ(jsonString(s.view(), "notice"), "Claude Code 已经接上，可以打开使用了。")
      << s.view().dump();
  EXPECT_EQ(s.rowField("claude", "state"), "ok");

  // An MCP server for each agent reaches the agent's own file beside the
  // user's entries; the state object names its secrets but never shows them.
  Json files = {{"name", "files"},
                {"type", "stdio"},
                {"command", "npx"},
                {"args", {"-y", "files-server"}},
                {"env", {{"FILES_TOKEN", "s3cret-env"}}}};
  Json web = {{"name", "web"},
              {"type", "http"},
              {"url", "https://mcp.example/v1"},
              {"headers", {{"Authorization", "Bearer s3cret-header"}}}};
  for (const auto& [agent, record, own] :
       {std::tuple{"claude", files, "mine"}, std::tuple{"codex", web, "own"}}) {
    const std::string name = jsonString(record, "name");
    Json saved = s.act({{"action", "mcp-save"}, {"agent", agent}, {"mcp", record}});
    ASSERT_EQ(jsonString(saved, "error"), "") << agent;
    const Json& list = s.state()["mcp"][agent];
    ASSERT_EQ(list.size(), 2u) << s.state().dump();
    EXPECT_EQ(list[0]["enabled"], false);
    EXPECT_EQ(list[1]["id"], std::string("external-") + own);
    Json enabled = s.act({{"action", "mcp-enable"}, {"agent", agent}, {"promptId", list[0]["id"]}});
    ASSERT_EQ(jsonString(enabled, "error"), "") << agent;
    EXPECT_EQ(s.state()["mcp"][agent][0]["enabled"], true) << s.state().dump();
    EXPECT_EQ(enabled.dump().find("s3cret"), std::string::npos) << enabled.dump();
  }
  EXPECT_EQ(s.state()["mcp"]["claude"][0]["env"], Json({{"FILES_TOKEN", ""}}));
  EXPECT_EQ(s.state()["mcp"]["codex"][0]["headers"], Json({{"Authorization", ""}}));
  auto claudeJson = parseJson(readFile(h + "/.claude.json"));
  ASSERT_TRUE(claudeJson);
  EXPECT_EQ((*claudeJson)["mcpServers"]["files"]["env"]["FILES_TOKEN"], "s3cret-env");
  EXPECT_EQ((*claudeJson)["mcpServers"]["mine"]["command"], "my-tool");
  EXPECT_EQ((*claudeJson)["hasCompletedOnboarding"], true);
  const std::string config = readFile(h + "/.codex/config.toml");
  EXPECT_NE(config.find("[profiles.work]\n# the work profile\napproval_policy = \"never\"\n\n"
                        "[mcp_servers.own]\ncommand = \"own-tool\"\n"),
            std::string::npos)
      << config;
  EXPECT_TRUE(config.ends_with(
      "# quorvantix-mcp-start\n[mcp_servers.web]\nurl = \"https://mcp.example/v1\"\n\n"
      "[mcp_servers.web.http_headers]\nAuthorization = \"Bearer s3cret-header\"\n"
      "# quorvantix-mcp-end\n"))
      << config;
  EXPECT_NE(config.find("[model_providers.quorvantix]"), std::string::npos) << config;

  // A prompt goes live in CLAUDE.md; the user's own text is kept in the
  // library and, chosen again, is back in the file as it was.
  ASSERT_EQ(s.error({{"action", "prompt-save"},
                     {"agent", "claude"},
                     {"name", "简洁回答"},
                     {"content", "回答要简短。"}}),
            "");
  const std::string promptId = jsonString(s.state()["prompts"]["claude"][0], "id");
  ASSERT_EQ(s.error({{"action", "prompt-enable"}, {"agent", "claude"}, {"promptId", promptId}}),
            "");
  EXPECT_EQ(readFile(h + "/.claude/CLAUDE.md"), "回答要简短。");
  const Json& prompts = s.state()["prompts"]["claude"];
  ASSERT_EQ(prompts.size(), 2u) << s.state().dump();
  EXPECT_EQ(prompts[1]["name"], "原有设置（自动备份）");
  ASSERT_EQ(
      s.error({{"action", "prompt-enable"}, {"agent", "claude"}, {"promptId", prompts[1]["id"]}}),
      "");
  EXPECT_EQ(readFile(h + "/.claude/CLAUDE.md"), "# my rules\n");

  // The service's catalog, then one of its skills installed in one step:
  // it lands enabled in Claude Code's folder. Disabled there, it can be
  // enabled in Codex; deleting waits until no agent has it.
  relay.setSkillPackage(
      "pdf-tools", ::qv::testing::buildArchive(
                       ArchiveFormat::kZip,
                       {{.path = "pdf-tools/SKILL.md", .data = "---\nname: PDF 工具\n---\n"}}));
  ASSERT_EQ(s.error({{"action", "skills-catalog-load"}}), "");
  ASSERT_EQ(s.state()["skillCatalog"]["items"].size(), 2u) << s.state().dump();
  EXPECT_EQ(s.state()["skillCatalog"]["items"][0]["slug"], "pdf-tools");
  ASSERT_EQ(
      s.error({{"action", "skill-install-remote"}, {"agent", "claude"}, {"skillDir", "pdf-tools"}}),
      "");
  EXPECT_EQ(jsonString(s.view(), "notice"),
            "已一键安装并启用 Skill（pdf-tools），新开的会话会自动加载。");
  EXPECT_EQ(readFile(h + "/.claude/skills/pdf-tools/SKILL.md"), "---\nname: PDF 工具\n---\n");
  const Json& installed = s.state()["skills"]["claude"];
  ASSERT_EQ(installed.size(), 2u) << s.state().dump();
  EXPECT_EQ(installed[0]["dir"], "pdf-tools");
  EXPECT_EQ(installed[0]["enabled"], true);
  EXPECT_EQ(installed[1]["dir"], "my-notes");
  EXPECT_EQ(installed[1]["managed"], false);
  ASSERT_EQ(s.error({{"action", "skill-disable"}, {"agent", "claude"}, {"skillDir", "pdf-tools"}}),
            "");
  EXPECT_FALSE(fs::exists(h + "/.claude/skills/pdf-tools"));
  ASSERT_EQ(s.error({{"action", "skill-enable"}, {"agent", "codex"}, {"skillDir", "pdf-tools"}}),
            "");
  EXPECT_EQ(readFile(h + "/.codex/skills/pdf-tools/.quorvantix-skill"), "enabled\n");
  EXPECT_EQ(s.error({{"action", "skill-delete"}, {"agent", "codex"}, {"skillDir", "pdf-tools"}}),
            "请先在 Claude Code 和 Codex 里都停用它，再删除");

  // Restore asks, then puts every file back and starts a new wallet epoch
  // twice over.
  ASSERT_EQ(s.error({{"action", "restore"}}), "");
  EXPECT_EQ(jsonString(s.view(), "action"), "restore-confirm");
  EXPECT_EQ(jsonString(s.view(), "extra"), "");
  EXPECT_EQ(s.error({{"action", "restore-confirm"}, {"confirm", false}}), "请先确认全部恢复设置");
  ASSERT_EQ(s.error({{"action", "restore"}}), "");
  const std::uint64_t epoch = s.epoch();
  ASSERT_EQ(s.error({{"action", "restore-confirm"}, {"confirm", true}}), "");
  EXPECT_EQ(jsonString(s.view(), "notice"), "两个助手的Quorvantix设置已经恢复。");
  EXPECT_GE(s.epoch(), epoch + 2);
  EXPECT_FALSE(s.state().contains("catalogs")) << s.state().dump();
  for (const char* agent : {"claude", "codex"}) {
    EXPECT_EQ(s.rowField(agent, "configured"), "false") << agent;
    EXPECT_EQ(s.rowField(agent, "state"), "none") << agent;
  }
  // The vendor login the repair set aside is back, as Claude Code keeps it.
  EXPECT_EQ(readFile(vendorLogin), "{}");
  EXPECT_EQ(fs::status(vendorLogin).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(vendorLogin);
  EXPECT_EQ(snapshot(h), before);
  // The servers stay in the engine's store, listed as not in use.
  EXPECT_EQ(s.state()["mcp"]["claude"][0]["enabled"], false) << s.state().dump();
  EXPECT_EQ(s.state()["mcp"]["codex"][0]["enabled"], false);
  // The placed skill went back into the library, which still lists it.
  EXPECT_FALSE(s.state().contains("skillCatalog"));
  EXPECT_EQ(s.state()["skills"]["codex"][0]["enabled"], false) << s.state().dump();
  ASSERT_EQ(s.error({{"action", "skill-delete"}, {"agent", "codex"}, {"skillDir", "pdf-tools"}}),
            "");
  EXPECT_EQ(s.state()["skills"]["codex"], nullptr) << "an empty list is published as null";

  engine.closeInput();
  EXPECT_EQ(engine.waitExit(), 0);
}

}  // namespace
}  // namespace qv::runtime
