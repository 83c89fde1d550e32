// The built engine with the agents' folders moved by CODEX_HOME or
// CLAUDE_CONFIG_DIR: an MCP server, a prompt and a skill each land in the
// folder the agent reads, nothing appears in the default one, and the
// restore takes the engine's part out where it was put.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "runtime/app/app_test_util.h"
#include "runtime/protocol/protocol_test_util.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace flowtest;
using namespace protocoltest;
using ::qv::testing::EngineProcess;

// Every entry under root but the engine's own folder: files with their
// bytes, folders as "<dir>".
std::map<std::string, std::string> entries(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".quorvantix") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? "<dir>" : readFile(it->path().string());
  }
  return out;
}

TEST(AgentFoldersOverProtocol, ExtensionsLandInTheFolderTheAgentReadsAndRestoreTakesThemOut) {
  const struct {
    std::string name;
    std::string codexHome;        // below the home; empty: not set
    std::string claudeConfigDir;  // below the home; empty: not set
  } cases[] = {
      {"neither", "", ""},
      {"CODEX_HOME", "conf/codex", ""},
      {"CLAUDE_CONFIG_DIR", "", "conf/claude"},
  };
  EngineEnv env;
  // The engine's environment is the case's alone: the test's own must not
  // name a folder.
  ScopedEnv noCodexHome("CODEX_HOME", nullptr);
  ScopedEnv noClaudeDir("CLAUDE_CONFIG_DIR", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir home;
    const std::string h = home.path();
    const std::string codexDir = h + "/" + (c.codexHome.empty() ? ".codex" : c.codexHome);
    const std::string claudeDir =
        h + "/" + (c.claudeConfigDir.empty() ? ".claude" : c.claudeConfigDir);
    const std::string claudeState =
        c.claudeConfigDir.empty() ? h + "/.claude.json" : claudeDir + "/.claude.json";
    std::vector<std::string> extra = {"RELAY_HOME=" + h};
    if (!c.codexHome.empty()) extra.push_back("CODEX_HOME=" + codexDir);
    if (!c.claudeConfigDir.empty()) extra.push_back("CLAUDE_CONFIG_DIR=" + claudeDir);

    // The agents' folders as a user of both tools has them, with a skill of
    // the user's own in Claude Code's.
    writeFile(claudeDir + "/skills/my-notes/SKILL.md", "---\nname: 我的笔记\n---\n");
    fs::create_directories(codexDir + "/skills");
    const auto before = entries(h);

    auto engine = EngineProcess::start(QV_ENGINE_PATH, {}, extra);
    EngineSession s(engine);
    const std::pair<const char*, Json> servers[] = {
        {"claude", {{"name", "files"}, {"type", "stdio"}, {"command", "npx"}}},
        {"codex", {{"name", "web"}, {"type", "http"}, {"url", "https://mcp.example/v1"}}},
    };
    for (const auto& [agent, record] : servers) {
      ASSERT_EQ(s.error({{"action", "mcp-save"}, {"agent", agent}, {"mcp", record}}), "") << agent;
      const Json id = s.state()["mcp"][agent][0]["id"];
      ASSERT_EQ(s.error({{"action", "mcp-enable"}, {"agent", agent}, {"promptId", id}}), "")
          << agent;
      ASSERT_EQ(s.error({{"action", "prompt-save"},
                         {"agent", agent},
                         {"name", "简洁回答"},
                         {"content", std::string("回答要简短。") + agent}}),
                "")
          << agent;
      const Json prompt = s.state()["prompts"][agent][0]["id"];
      ASSERT_EQ(s.error({{"action", "prompt-enable"}, {"agent", agent}, {"promptId", prompt}}), "")
          << agent;
    }
    ASSERT_EQ(s.error({{"action", "skill-import"}, {"agent", "claude"}, {"skillDir", "my-notes"}}),
              "");
    ASSERT_EQ(s.error({{"action", "skill-enable"}, {"agent", "codex"}, {"skillDir", "my-notes"}}),
              "");

    auto state = parseJson(readFile(claudeState));
    ASSERT_TRUE(state) << claudeState;
    EXPECT_EQ((*state)["mcpServers"]["files"]["command"], "npx");
    EXPECT_NE(readFile(codexDir + "/config.toml").find("[mcp_servers.web]"), std::string::npos);
    EXPECT_EQ(readFile(claudeDir + "/CLAUDE.md"), "回答要简短。claude");
    EXPECT_EQ(readFile(codexDir + "/AGENTS.md"), "回答要简短。codex");
    EXPECT_EQ(readFile(claudeDir + "/skills/my-notes/.quorvantix-skill"), "imported\n");
    EXPECT_EQ(readFile(codexDir + "/skills/my-notes/.quorvantix-skill"), "enabled\n");
    // The lists the page shows are read from the same files.
    EXPECT_EQ(s.state()["mcp"]["codex"][0]["enabled"], true) << s.state().dump();
    EXPECT_EQ(s.state()["skills"]["codex"][0]["enabled"], true) << s.state().dump();
    if (!c.codexHome.empty()) {
      EXPECT_FALSE(fs::exists(h + "/.codex"));
    }
    if (!c.claudeConfigDir.empty()) {
      EXPECT_FALSE(fs::exists(h + "/.claude"));
      EXPECT_FALSE(fs::exists(h + "/.claude.json"));
    }

    ASSERT_EQ(s.error({{"action", "restore"}}), "");
    ASSERT_EQ(s.error({{"action", "restore-confirm"}, {"confirm", true}}), "");
    // Everything the engine put in is out again; the prompts in use stay in
    // the agents' instruction files, as a restore always leaves them.
    auto want = before;
    want[fs::relative(claudeDir + "/CLAUDE.md", h).string()] = "回答要简短。claude";
    want[fs::relative(codexDir + "/AGENTS.md", h).string()] = "回答要简短。codex";
    EXPECT_EQ(entries(h), want);
    EXPECT_EQ(s.state()["mcp"]["claude"][0]["enabled"], false) << s.state().dump();
  }
}

}  // namespace
}  // namespace qv::runtime
