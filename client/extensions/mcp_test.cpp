#include "extensions/mcp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>

#include "extensions/caches.h"
#include "extensions/mcp_projection.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::extensions {
namespace {

using core::Agent;

using qv::testing::readFile;
using qv::testing::writeFile;

MCPServer stdio(std::string name = "files") {
  MCPServer s;
  s.name = std::move(name);
  s.type = "stdio";
  s.command = "npx";
  return s;
}

MCPServer remote(std::string name = "web") {
  MCPServer s;
  s.name = std::move(name);
  s.type = "http";
  s.url = "https://mcp.example/v1";
  return s;
}

std::string messageOf(const Status& s) { return s ? "" : s.error().message(); }

TEST(ValidateMCP, FirstRuleBrokenGivesItsMessage) {
  const std::string name = "名称只能用英文字母、数字、- 和 _，不超过 40 个字符";
  const std::string type = "请选择本地命令、HTTP 或 SSE";
  const std::string command = "请填写要运行的命令";
  const std::string url = "请填写以 http:// 或 https:// 开头的地址";
  const std::string env = "环境变量名或值无效";
  const std::string header = "请求头名称或值无效";
  struct Case {
    const char* what;
    MCPServer server;
    std::string message;
  };
  auto with = [](MCPServer s, auto change) {
    change(s);
    return s;
  };
  std::map<std::string, std::string> env32, env33, headers33;
  for (int i = 0; i < 33; ++i) {
    if (i < 32) env32["V" + std::to_string(i)] = "x";
    env33["V" + std::to_string(i)] = "x";
    headers33["H" + std::to_string(i)] = "x";
  }
  const Case cases[] = {
      {"plain stdio", stdio(), ""},
      {"plain http", remote(), ""},
      {"name of 40", stdio(std::string(40, 'a')), ""},
      {"name of 41", stdio(std::string(41, 'a')), name},
      {"empty name", stdio(""), name},
      {"name with a dot", stdio("a.b"), name},
      {"name with a final newline", stdio("ab\n"), name},
      // The name is checked first, whatever else is wrong.
      {"bad name and type", with(stdio("a b"), [](auto& s) { s.type = "ws"; }), name},
      {"type in capitals", with(stdio(), [](auto& s) { s.type = "HTTP"; }), type},
      {"blank command", with(stdio(), [](auto& s) { s.command = " \t"; }), command},
      {"command of 1024", with(stdio(), [](auto& s) { s.command = std::string(1024, 'c'); }), ""},
      {"command of 1025", with(stdio(), [](auto& s) { s.command = std::string(1025, 'c'); }),
       command},
      {"command with NUL", with(stdio(), [](auto& s) { s.command = std::string("a\0b", 3); }),
       command},
      {"command not UTF-8", with(stdio(), [](auto& s) { s.command = "a\xff"; }), command},
      {"64 args, empty ones too", with(stdio(), [](auto& s) { s.args.assign(64, ""); }), ""},
      {"65 args", with(stdio(), [](auto& s) { s.args.assign(65, "a"); }), "参数太多"},
      {"arg of 2049", with(stdio(), [](auto& s) { s.args = {std::string(2049, 'a')}; }),
       "参数无效"},
      // Arguments come before the folder, the folder before the variables.
      {"bad arg and cwd",
       with(stdio(),
            [](auto& s) {
              s.args = {"\xc0\xaf"};
              s.cwd = std::string(1025, 'd');
            }),
       "参数无效"},
      {"cwd of 1025", with(stdio(), [](auto& s) { s.cwd = std::string(1025, 'd'); }),
       "工作目录无效"},
      {"32 variables", with(stdio(), [&](auto& s) { s.env = env32; }), ""},
      {"33 variables", with(stdio(), [&](auto& s) { s.env = env33; }), "环境变量太多"},
      {"variable name with a digit first",
       with(stdio(),
            [](auto& s) {
              s.env = {{"1A", "x"}};
            }),
       env},
      {"variable name of 65",
       with(stdio(),
            [](auto& s) {
              s.env = {{"A" + std::string(64, 'b'), "x"}};
            }),
       env},
      {"variable value of 4096",
       with(stdio(),
            [](auto& s) {
              s.env = {{"A", std::string(4096, 'v')}};
            }),
       ""},
      {"variable value of 4097",
       with(stdio(),
            [](auto& s) {
              s.env = {{"A", std::string(4097, 'v')}};
            }),
       env},
      {"url in capitals", with(remote(), [](auto& s) { s.url = "HTTPS://mcp.example"; }), url},
      {"url with a space", with(remote(), [](auto& s) { s.url = "https://a b"; }), url},
      {"url with a tab", with(remote(), [](auto& s) { s.url = "https://a\tb"; }), url},
      {"url of 2048", with(remote(), [](auto& s) { s.url = "http://" + std::string(2041, 'u'); }),
       ""},
      {"url of 2049", with(remote(), [](auto& s) { s.url = "http://" + std::string(2042, 'u'); }),
       url},
      {"33 headers", with(remote(), [&](auto& s) { s.headers = headers33; }), "请求头太多"},
      {"header name with an underscore",
       with(remote(),
            [](auto& s) {
              s.headers = {{"X_Key", "v"}};
            }),
       header},
      {"header value with a line feed",
       with(remote(),
            [](auto& s) {
              s.headers = {{"X-Key", "a\nb"}};
            }),
       header},
      {"header value with a tab",
       with(remote(),
            [](auto& s) {
              s.headers = {{"X-Key", "a\tb"}};
            }),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateMCP(c.server)), c.message) << c.what;
}

class MCPStore : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path(); }
  std::string store(const std::string& agent) const {
    return home() + "/.quorvantix/mcp/" + agent + ".json";
  }
  MCPList save(Agent agent, const MCPServer& s) {
    auto list = servers_.SaveMCP(agent, s);
    EXPECT_TRUE(list) << (list ? "" : list.error().message());
    return list ? *list : MCPList{};
  }
  qv::testing::TempDir dir_;
  MCPServerStore servers_{core::Paths{dir_.path()}};
};

TEST_F(MCPStore, SaveTrimsClearsTheOtherTypeAndStoresPrivately) {
  MCPServer s = remote();
  s.name = "  web\u3000";
  s.url = " https://mcp.example/v1 ";
  s.command = "left over";
  s.env = {{"TOKEN", "x"}};
  const MCPList list = save(Agent::Codex, s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "web");
  EXPECT_EQ(list[0].url, "https://mcp.example/v1");
  EXPECT_TRUE(list[0].command.empty());
  EXPECT_TRUE(list[0].env.empty());
  EXPECT_FALSE(list[0].enabled);
  EXPECT_TRUE(RE2::FullMatch(list[0].id, "m-[0-9a-f]{12}")) << list[0].id;
  EXPECT_EQ(readFile(store("codex")),
            "[\n  {\n    \"id\": \"" + list[0].id +
                "\",\n    \"name\": \"web\",\n    \"type\": \"http\",\n    \"url\": "
                "\"https://mcp.example/v1\",\n    \"enabled\": false\n  }\n]");
  EXPECT_EQ(qv::testing::modeOf(store("codex")), 0600u);
  EXPECT_EQ(qv::testing::modeOf(home() + "/.quorvantix/mcp"), 0700u);
  // A new server is never written into the agent's file.
  EXPECT_FALSE(std::filesystem::exists(home() + "/.codex/config.toml"));

  MCPServer local = stdio("local");
  local.headers = {{"X-Key", "v"}};
  local.url = "https://x";
  const MCPList both = save(Agent::Codex, local);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[1].headers.empty());
  EXPECT_TRUE(both[1].url.empty());
}

// A save reads the store, adds its server and writes the store back: two
// saves that ran at once outside the store's lock would each write back a
// list without the other's server.
TEST_F(MCPStore, ConcurrentSavesOnOneStoreLoseNoServer) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  qv::testing::onThreads(kThreads, kEach, [this](int n) {
    auto saved = servers_.SaveMCP(Agent::Codex, stdio("s" + std::to_string(n)));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
  });
  auto list = servers_.ListMCP(Agent::Codex);
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (const auto& server : *list) names.insert(server.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(MCPStore, EditKeepsValuesSentEmptyAndDropsKeysLeftOut) {
  MCPServer s = stdio();
  s.env = {{"KEEP", "secret-1"}, {"DROP", "secret-2"}};
  const std::string id = save(Agent::Claude, s)[0].id;
  MCPServer edit = stdio();
  edit.id = id;
  edit.env = {{"KEEP", ""}, {"NEW", ""}};
  const MCPList list = save(Agent::Claude, edit);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].env, (std::map<std::string, std::string>{{"KEEP", "secret-1"}, {"NEW", ""}}));

  edit.id = "m-000000000000";
  edit.name = "other";
  EXPECT_EQ(servers_.SaveMCP(Agent::Claude, edit).error().message(), "没有找到这个 MCP 服务");
}

TEST_F(MCPStore, NamesAreUniqueAgainstStoredAndExternalEntries) {
  writeFile(home() + "/.claude.json", R"({"mcpServers":{"mine":{"type":"stdio","command":"x"}}})");
  save(Agent::Claude, stdio("files"));
  EXPECT_EQ(servers_.SaveMCP(Agent::Claude, stdio("files")).error().message(),
            "已经有同名的 MCP 服务");
  EXPECT_EQ(servers_.SaveMCP(Agent::Claude, stdio("mine")).error().message(),
            "已经有同名的 MCP 服务");
  // Case matters.
  const MCPList list = save(Agent::Claude, stdio("Files"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].id, "external-mine");
  EXPECT_TRUE(list[2].external && list[2].enabled);
}

TEST_F(MCPStore, FiftyServersForNewOnesOnly) {
  std::string last;
  for (int i = 0; i < 50; ++i) last = save(Agent::Codex, stdio("s" + std::to_string(i)))[i].id;
  EXPECT_EQ(servers_.SaveMCP(Agent::Codex, stdio("one-more")).error().message(),
            "MCP 服务太多了，请先删掉一些");
  MCPServer edit = stdio("renamed");
  edit.id = last;
  EXPECT_EQ(save(Agent::Codex, edit).back().name, "renamed");
}

TEST_F(MCPStore, ListTooLongForTheStateObjectIsRefusedAndTheStoreKept) {
  MCPServer big = stdio("big");
  big.args.assign(20, std::string(2048, 'a'));
  save(Agent::Claude, big);
  const std::string before = readFile(store("claude"));
  big.name = "big2";
  EXPECT_EQ(servers_.SaveMCP(Agent::Claude, big).error().message(),
            "MCP 服务的内容太多，界面显示不下，请先删掉一些或缩短参数再保存");
  EXPECT_EQ(readFile(store("claude")), before);
  // Variable values are not published, so they do not count.
  MCPServer secrets = stdio("secrets");
  for (int i = 0; i < 20; ++i) secrets.env["V" + std::to_string(i)] = std::string(4096, 's');
  EXPECT_TRUE(servers_.SaveMCP(Agent::Claude, secrets));
}

TEST_F(MCPStore, DamagedStoreIsReportedAndNeverTouched) {
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"null", ""},
      {"[]", ""},
      {"{}", "MCP 记录已损坏，原文件未改动"},
      {"[{\"name\": 3}]", "MCP 记录已损坏，原文件未改动"},
      {"[1]", "MCP 记录已损坏，原文件未改动"},
      {"[", "MCP 记录已损坏，原文件未改动"},
  };
  for (const auto& c : cases) {
    writeFile(store("codex"), c.text);
    auto list = servers_.ListMCP(Agent::Codex);
    EXPECT_EQ(list ? "" : list.error().message(), c.message) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(servers_.SaveMCP(Agent::Codex, stdio()).error().message(), c.message) << c.text;
      EXPECT_EQ(readFile(store("codex")), c.text);
    }
  }
}

TEST_F(MCPStore, EnableDisableDeleteAndClearKeepTheStore) {
  const std::string id = save(Agent::Codex, stdio("files"))[0].id;
  auto on = servers_.SetMCPEnabled(Agent::Codex, id, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE((*on)[0].enabled);
  EXPECT_NE(readFile(home() + "/.codex/config.toml").find("[mcp_servers.files]"),
            std::string::npos);
  EXPECT_EQ(servers_.SetMCPEnabled(Agent::Codex, "external-x", true).error().message(),
            "没有找到这个 MCP 服务");

  ASSERT_TRUE(servers_.clearMCP());
  auto listed = servers_.ListMCP(Agent::Codex);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].enabled);

  ASSERT_TRUE(servers_.SetMCPEnabled(Agent::Codex, id, true));
  auto deleted = servers_.DeleteMCP(Agent::Codex, id);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->empty());
  EXPECT_EQ(readFile(home() + "/.codex/config.toml"), "");
  EXPECT_EQ(readFile(store("codex")), "[]");
}

TEST_F(MCPStore, CacheAndSnapshotNeverCarrySecretValues) {
  ExtensionCaches caches;
  EXPECT_TRUE(caches.mcpSnapshot().empty());
  MCPServer s = remote();
  s.headers = {{"Authorization", "Bearer t0ken"}};
  caches.cacheMCP("codex", {s});
  caches.cacheMCP("claude", {});
  const auto snap = caches.mcpSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_TRUE(snap.at("claude").empty());
  EXPECT_EQ(snap.at("codex")[0].headers,
            (std::map<std::string, std::string>{{"Authorization", ""}}));
  EXPECT_EQ(snap.at("codex")[0].url, s.url);
}

}  // namespace
}  // namespace qv::extensions
