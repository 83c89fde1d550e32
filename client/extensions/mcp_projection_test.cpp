#include "extensions/mcp_projection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/core.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::extensions {
namespace {

using core::Agent;

namespace fs = std::filesystem;
using qv::testing::modeOf;
using qv::testing::readFile;
using qv::testing::writeFile;

MCPServer server(std::string name, std::string type = "stdio") {
  MCPServer s;
  s.id = "m-" + std::string(12, 'a');
  s.name = std::move(name);
  s.type = std::move(type);
  if (s.type == "stdio") {
    s.command = "npx";
  } else {
    s.url = "https://mcp.example/v1";
  }
  return s;
}

class Projection : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path(); }
  std::string claude() const { return home() + "/.claude.json"; }
  std::string codex() const { return home() + "/.codex/config.toml"; }
  MCPServer flags(Agent agent, const MCPServer& s) {
    auto list = decorate({home()}, agent, {s});
    EXPECT_TRUE(list) << (list ? "" : list.error().message());
    return list && !list->empty() ? list->front() : MCPServer{};
  }
  std::string projectError(Agent agent, const MCPServer* old, const MCPServer* add,
                           const MCPList& list) {
    Status s = project(paths_, agent, list, old, add);
    return s ? "" : s.error().message();
  }
  qv::testing::TempDir dir_;
  // One home's paths, as the engine hands them to all its writers: they
  // share its file locks.
  const core::Paths paths_{dir_.path()};
};

TEST_F(Projection, ClaudeEntryIsOursWhenItHoldsTheSameData) {
  MCPServer s = server("files");
  s.args = {"-y", "pkg"};
  s.env = {{"N", "1"}};
  struct Case {
    const char* what;
    std::string entry;
    bool enabled, conflict;
  } cases[] = {
      {"same text", R"({"args":["-y","pkg"],"command":"npx","env":{"N":"1"},"type":"stdio"})", true,
       false},
      {"other order and blanks",
       R"({ "type" : "stdio", "env": {"N":"1"},
            "command": "npx", "args": [ "-y", "pkg" ] })",
       true, false},
      {"one extra key",
       R"({"args":["-y","pkg"],"command":"npx","env":{"N":"1"},"type":"stdio","x":1})", false,
       true},
      {"another value", R"({"args":["pkg"],"command":"npx","env":{"N":"1"},"type":"stdio"})", false,
       true},
  };
  for (const auto& c : cases) {
    writeFile(claude(), R"({"mcpServers":{"files":)" + c.entry + "}}");
    const MCPServer got = flags(Agent::Claude, s);
    EXPECT_EQ(got.enabled, c.enabled) << c.what;
    EXPECT_EQ(got.conflict, c.conflict) << c.what;
  }
  // Numbers compare by value.
  EXPECT_TRUE(sameJSON(*core::parseJSON(R"({"a":[1.0,2e0]})"), *core::parseJSON(R"({"a":[1,2]})")));
  EXPECT_FALSE(sameJSON(*core::parseJSON(R"({"a":"1"})"), *core::parseJSON(R"({"a":1})")));
}

TEST_F(Projection, ClaudeFileFormsThatReadAndThatAreRefused) {
  const std::string bad = "Claude 的配置文件 ~/.claude.json 格式不正确，没有改动它";
  struct Case {
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \n\t", ""},
      {"null", ""},
      {R"({"mcpServers":null})", ""},
      {"[]", bad},
      {"{", bad},
      {R"({"mcpServers":[]})", "Claude 的 MCP 设置格式不正确，没有改动它"},
  };
  const MCPServer s = server("files");
  for (const auto& c : cases) {
    fs::remove(claude());
    if (c.text) writeFile(claude(), *c.text);
    const std::string before = c.text ? readFile(claude()) : "";
    EXPECT_EQ(projectError(Agent::Claude, nullptr, &s, {s}), c.error)
        << c.text.value_or("<missing>");
    if (!c.error.empty()) {
      EXPECT_EQ(readFile(claude()), before);
    } else {
      EXPECT_EQ(readFile(claude()),
                "{\n  \"mcpServers\": {\n    \"files\": {\n      \"args\": [],\n      "
                "\"command\": \"npx\",\n      \"type\": \"stdio\"\n    }\n  }\n}");
    }
  }
}

TEST_F(Projection, ClaudeFileKeepsTheUsersValuesModeAndLink) {
  // Top-level keys come out in byte order; each value keeps its inner order
  // and number text; texts get the page-safe escapes.
  const std::string mine =
      R"({"zeta":{"b":1.50,"a":[true,null]},"mcpServers":{"own":{"url":"u","type":"http"}},"alpha":"<&>"})";
  const std::string real = home() + "/dotfiles/claude.json";
  writeFile(real, mine);
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, claude());
  MCPServer web = server("web", "sse");
  web.headers = {{"X-Key", "k"}};
  ASSERT_EQ(projectError(Agent::Claude, nullptr, &web, {web}), "");
  EXPECT_TRUE(fs::is_symlink(claude()));
  EXPECT_EQ(modeOf(real), 0640u);
  EXPECT_EQ(readFile(real),
            "{\n  \"alpha\": \"\\u003c\\u0026\\u003e\",\n  \"mcpServers\": {\n    \"own\": {\n"
            "      \"url\": \"u\",\n      \"type\": \"http\"\n    },\n    \"web\": {\n"
            "      \"headers\": {\n        \"X-Key\": \"k\"\n      },\n      \"type\": \"sse\",\n"
            "      \"url\": \"https://mcp.example/v1\"\n    }\n  },\n  \"zeta\": {\n"
            "    \"b\": 1.50,\n    \"a\": [\n      true,\n      null\n    ]\n  }\n}");

  // The user's own entry is listed as external and never removed; ours is.
  auto list = decorate({home()}, Agent::Claude, {web});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ((*list)[1].id, "external-own");
  const MCPServer own = server("own", "http");
  EXPECT_EQ(projectError(Agent::Claude, nullptr, &own, {own}),
            "助手里已有同名的 MCP 服务，是你自己加的，没有覆盖。请换个名称");
  ASSERT_EQ(projectError(Agent::Claude, &web, nullptr, {}), "");
  auto after = decorate({home()}, Agent::Claude, {});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].name, "own");
}

TEST_F(Projection, NewAgentFilesHoldingSecretsAreTheUsersAlone) {
  MCPServer s = server("files");
  s.env = {{"TOKEN", "secret"}};
  ASSERT_EQ(projectError(Agent::Claude, nullptr, &s, {s}), "");
  ASSERT_EQ(projectError(Agent::Codex, nullptr, &s, {s}), "");
  EXPECT_EQ(modeOf(claude()), 0600u);
  EXPECT_EQ(modeOf(codex()), 0600u);
  EXPECT_EQ(modeOf(home() + "/.codex"), 0755u);
  // Disabling the last server leaves an empty object and an empty file.
  ASSERT_EQ(projectError(Agent::Claude, &s, nullptr, {s}), "");
  ASSERT_EQ(projectError(Agent::Codex, &s, nullptr, {s}), "");
  EXPECT_EQ(readFile(claude()), "{\n  \"mcpServers\": {}\n}");
  EXPECT_TRUE(fs::exists(codex()));
  EXPECT_EQ(readFile(codex()), "");
}

TEST_F(Projection, CodexNamesInsideAndOutsideTheBlock) {
  struct Case {
    const char* what;
    std::string text;
    std::set<std::string> inside, outside;
  } cases[] = {
      {"bare and quoted", "[mcp_servers.a]\n[mcp_servers.\"my server\"]\n", {}, {"a", "my server"}},
      {"inside the block",
       "# quorvantix-mcp-start\n[mcp_servers.ours]\n# quorvantix-mcp-end\n",
       {"ours"},
       {}},
      // toml++ finds what the line pattern misses.
      {"single quotes", "[mcp_servers.'sq']\ncommand = \"x\"\n", {}, {"sq"}},
      {"spaces around the dot", "[ mcp_servers . spaced ]\ncommand = \"x\"\n", {}, {"spaced"}},
      {"dotted keys", "mcp_servers.dotted.command = \"x\"\n", {}, {"dotted"}},
      {"inline table", "mcp_servers = { inl = { command = \"x\" } }\n", {}, {"inl"}},
      {"lone sub-table", "[mcp_servers.sub.env]\nA = \"1\"\n", {}, {"sub"}},
      {"array table is no server", "[[mcp_servers_list]]\n", {}, {}},
      // An opening marker that nothing closes opens nothing.
      {"unclosed marker",
       "# quorvantix-mcp-start\n[mcp_servers.kept]\ncommand = \"x\"\n",
       {},
       {"kept"}},
  };
  for (const auto& c : cases) {
    const CodexSplit split = splitCodexMCP(c.text);
    EXPECT_EQ(split.inside, c.inside) << c.what;
    EXPECT_EQ(split.outside, c.outside) << c.what;
  }
}

TEST_F(Projection, CodexWritesKeepTheUsersPartAndAlwaysParse) {
  const std::string provider =
      "# quorvantix-provider-start\n[model_providers.quorvantix]\nname = \"Quorvantix\"\n"
      "base_url = \"https://relay/v1\"\n# quorvantix-provider-end\n";
  const std::string user =
      "model_provider = \"quorvantix\"\r\n[profiles.a]\r\nmodel = \"o3\"\r\n"
      "# quorvantix-mcp-start\r\n[mcp_servers.gone]\r\ncommand = \"old\"\r\n"
      "# quorvantix-mcp-end\r\n[profiles.b]\r\nmodel = \"o4\"\r\n\r\n" +
      provider + "\n\n";
  writeFile(codex(), user);
  MCPServer a = server("alpha");
  a.args = {"line\nbreak", "quote\"back\\slash", "\x01", "\x7f"};
  a.cwd = "/work";
  a.env = {{"Z", "z"}, {"A", "a"}};
  MCPServer w = server("web", "http");
  w.headers = {{"X-Key", "k"}};
  ASSERT_EQ(projectError(Agent::Codex, nullptr, &a, {w, a}), "");
  ASSERT_EQ(projectError(Agent::Codex, nullptr, &w, {w, a}), "");
  const std::string written = readFile(codex());
  EXPECT_EQ(written,
            "model_provider = \"quorvantix\"\n[profiles.a]\nmodel = \"o3\"\n[profiles.b]\n"
            "model = \"o4\"\n\n" +
                provider +
                "\n# quorvantix-mcp-start\n[mcp_servers.alpha]\ncommand = \"npx\"\n"
                "args = [\"line\\nbreak\", \"quote\\\"back\\\\slash\", \"\\u0001\", \"\\u007F\"]\n"
                "cwd = \"/work\"\n\n[mcp_servers.alpha.env]\nA = \"a\"\nZ = \"z\"\n\n"
                "[mcp_servers.web]\nurl = \"https://mcp.example/v1\"\n\n"
                "[mcp_servers.web.http_headers]\nX-Key = \"k\"\n# quorvantix-mcp-end\n");
  const toml::table doc = toml::parse(written);
  EXPECT_EQ(doc["profiles"]["b"]["model"].value_or(""), std::string("o4"));
  EXPECT_EQ(doc["model_providers"]["quorvantix"]["name"].value_or(""), std::string("Quorvantix"));
  EXPECT_EQ(doc["mcp_servers"]["alpha"]["args"][0].value_or(""), std::string("line\nbreak"));
  EXPECT_FALSE(doc["mcp_servers"]["gone"]);
}

TEST_F(Projection, CodexNameTakenOutsideTheBlockOrUnreadableTextIsNeverWritten) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"quoted table", "[mcp_servers.\"files\"]\ncommand = \"mine\"\n",
       "助手里已有同名的 MCP 服务，是你自己加的，没有覆盖。请换个名称"},
      {"dotted keys", "mcp_servers.files.command = \"mine\"\n",
       "助手里已有同名的 MCP 服务，是你自己加的，没有覆盖。请换个名称"},
      {"inline table", "mcp_servers = { files = { command = \"mine\" } }\n",
       "助手里已有同名的 MCP 服务，是你自己加的，没有覆盖。请换个名称"},
      {"lone env table", "[mcp_servers.files.env]\nA = \"1\"\n",
       "助手里已有同名的 MCP 服务，是你自己加的，没有覆盖。请换个名称"},
      {"unclosed marker before the user's table",
       "# quorvantix-mcp-start\n[mcp_servers.files]\ncommand = \"mine\"\n",
       "助手里已有同名的 MCP 服务，是你自己加的，没有覆盖。请换个名称"},
      // The composed text would be a duplicate table: nothing is written.
      {"user file that does not parse", "[profiles.a]\nmodel = \"o3\"\n[profiles.a]\n",
       "没能写入 Codex 的配置文件"},
  };
  const MCPServer s = server("files");
  for (const auto& c : cases) {
    writeFile(codex(), c.text);
    EXPECT_EQ(projectError(Agent::Codex, nullptr, &s, {s}), c.error) << c.what;
    EXPECT_EQ(readFile(codex()), c.text) << c.what;
    const MCPServer got = flags(Agent::Codex, s);
    EXPECT_FALSE(got.enabled) << c.what;
  }
  // A table of the engine's block that belongs to no stored server is not
  // listed and goes at the next write; an unclosed marker's lines stay.
  writeFile(codex(),
            "# quorvantix-mcp-start\n[mcp_servers.stale]\ncommand = \"x\"\n"
            "# quorvantix-mcp-end\n# quorvantix-mcp-start\n[mcp_servers.mine]\n"
            "command = \"m\"\n");
  auto list = decorate({home()}, Agent::Codex, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "external-mine");
  ASSERT_EQ(projectError(Agent::Codex, nullptr, nullptr, {}), "");
  EXPECT_EQ(readFile(codex()), "[mcp_servers.mine]\ncommand = \"m\"\n");
}

TEST_F(Projection, WritesGoUnderTheBackupRulesSoRestoreGivesTheFirstBytes) {
  const std::string claudeText = "{\"theme\":\"dark\",  \"numStartups\": 3}\n";
  const std::string codexText = "# mine\r\nmodel = \"o3\"\r\n\r\n";
  writeFile(claude(), claudeText);
  writeFile(codex(), codexText);
  const MCPServer s = server("files");
  ASSERT_EQ(projectError(Agent::Claude, nullptr, &s, {s}), "");
  ASSERT_EQ(projectError(Agent::Codex, nullptr, &s, {s}), "");
  EXPECT_EQ(readFile(claude() + ".quorvantix.bak"), claudeText);
  const core::Paths paths{home()};
  auto edited = paths.EditedSinceWrite();
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->empty());
  ASSERT_TRUE(paths.Restore(false));
  EXPECT_EQ(readFile(claude()), claudeText);
  EXPECT_EQ(readFile(codex()), codexText);
  EXPECT_FALSE(fs::exists(claude() + ".quorvantix.bak"));

  // Files the engine created are gone after the restore and the clearing.
  fs::remove(claude());
  fs::remove(codex());
  ASSERT_EQ(projectError(Agent::Claude, nullptr, &s, {s}), "");
  ASSERT_EQ(projectError(Agent::Codex, nullptr, &s, {s}), "");
  ASSERT_TRUE(paths.Restore(true));
  for (Agent agent : core::kAllAgents)
    ASSERT_TRUE(project({home()}, agent, {s}, &s, nullptr, /*removeIfEmpty=*/true))
        << core::agentId(agent);
  EXPECT_FALSE(fs::exists(claude()));
  EXPECT_FALSE(fs::exists(codex()));
}

TEST_F(Projection, TheConfigurationWriterAndTheMCPWriterLoseNothingOfEachOther) {
  writeFile(codex(), "[profiles.a]\nmodel = \"o3\"\n");
  const MCPServer s = server("files");
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      core::CodexOpts opts;
      opts.Origin = "https://relay.example";
      opts.Secret = "sk-test";
      opts.Model = "m" + std::to_string(i % 2);
      opts.ExplicitModel = true;
      ASSERT_TRUE(paths_.WriteCodex(opts));
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(projectError(Agent::Codex, nullptr, &s, {s}), "");
    ASSERT_EQ(projectError(Agent::Codex, &s, nullptr, {s}), "");
  }
  ASSERT_EQ(projectError(Agent::Codex, nullptr, &s, {s}), "");
  writer.join();
  const std::string text = readFile(codex());
  const toml::table doc = toml::parse(text);
  EXPECT_TRUE(doc["mcp_servers"]["files"]) << text;
  EXPECT_TRUE(doc["model_providers"]["quorvantix"]) << text;
  EXPECT_EQ(doc["profiles"]["a"]["model"].value_or(""), std::string("o3"));
}

}  // namespace
}  // namespace qv::extensions
