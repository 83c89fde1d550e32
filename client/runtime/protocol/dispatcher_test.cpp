/*
 * Drives DesktopAction with hand-built requests against an App whose platform calls are answered
 * from tables the tests fill in. A helper parses the agent word first, so a request enters with
 * parsedAgent set as the dispatcher expects; the remote skill catalog test instead calls its
 * loader directly, to change state between a reservation and its load. Results are read from the
 * returned Status, the App's view, its account snapshot and extension caches, and the list of
 * opened addresses. GoogleTest builds a new fixture for each test, but the rows of one table share
 * an App, so what one row leaves behind is there for the next.
 */
#include "runtime/protocol/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "extensions/mcp.h"
#include "extensions/prompts.h"
#include "extensions/skills.h"
#include "runtime/platform/machine.h"
#include "runtime/service/settings.h"
#include "runtime/state/request.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

// A platform table whose answers the test sets and whose calls it records.
struct FakePlatform {
  // Held by each callback while it reads or changes the tables below.
  std::mutex mu;
  std::map<std::string, std::string> keys;  // agent -> configured key
  // Agent ids, "claude" or "codex", as core::agentId spells them; a set entry is what makes
  // mcpGuard refuse a change for claude.
  std::set<std::string> running;
  // No test adds to this set, which is why the launch row for codex ends with the request to
  // install the assistant first.
  std::set<std::string> installed;
  std::vector<std::string> opened;
  bool openFails = false;

  // The callbacks capture this and look the tables up on each call, so a test may change keys or
  // flags after the App is built. In return the FakePlatform must stay at one address and outlive
  // every use of the Env.
  Env env(const std::string& origin) {
    Env e;
    e.Origin = origin;
    // webAddress prefers Web and falls back to the origin; with both equal, the expected addresses
    // are the same by either path.
    e.Web = origin;
    // A fixed label keeps the opening of the support report the same on whatever machine runs the
    // test.
    e.OSLabel = "Linux test";
    e.Configured = [this](core::Agent agentEnum, const std::string&) {
      const std::string agent(core::agentId(agentEnum));
      std::lock_guard lock(mu);
      auto it = keys.find(agent);
      // Presence and content are separate answers: an absent agent gives false, while a stored key
      // of two blanks still gives true. Treating a blank key as no key is thus left to the code
      // under test.
      if (it == keys.end()) return std::pair<std::string, bool>{"", false};
      return std::pair<std::string, bool>{it->second, true};
    };
    e.Running = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      std::lock_guard lock(mu);
      return running.contains(agent);
    };
    e.FindCLI = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      std::lock_guard lock(mu);
      return installed.contains(agent);
    };
    e.Open = [this](const std::string& target) -> Status {
      std::lock_guard lock(mu);
      // Returns before recording, so opened lists successful opens only. The text differs from
      // every message the tests expect, which shows that openPage replaces it with its own.
      if (openFails) return fail("start opener: No such file or directory");
      opened.push_back(target);
      return ok();
    };
    return e;
  }
};

// Member order matters: home_ is initialised from dir_, and app_ is declared after platform_ so
// that the fixture lets go of the App before the tables its callbacks point into.
class DispatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("RELAY_HOME", home_.c_str(), 1);
    // RELAY_HOME is set before this point so that whatever reads it while the App and the machine
    // data are built finds the test's directory.
    platform_ = std::make_unique<FakePlatform>();
    app_ = newApp(platform_->env("https://relay.example.test"),
                  std::make_shared<const Machine>(readMachine()));
  }
  void TearDown() override { ::unsetenv("RELAY_HOME"); }
  Status run(const std::string& action, const std::string& agent = "",
             const std::function<void(DesktopRequest&)>& fill = nullptr) {
    // A fresh request for each call is needed because DesktopAction moves from its argument and
    // assigns the reserved one back.
    DesktopRequest req;
    req.action = action;
    req.agent = agent;
    // As the decoder parses a request line's agent.
    req.parsedAgent = core::parseAgent(agent);
    // Runs last, so a test can overwrite any field, including the ones set above.
    if (fill) fill(req);
    return DesktopAction(*app_, req);
  }

  ::qv::testing::TempDir dir_{"qv-dispatch"};
  fs::path home_ = dir_.path();
  std::unique_ptr<FakePlatform> platform_;
  std::shared_ptr<App> app_;
};

// Where a request ends up: the agent rule, the unknown-name text, or a
// handler, told apart by its answer and its effect.
TEST_F(DispatchTest, AgentRuleAndRouting) {
  struct Case {
    std::string action, agent;
    std::function<void(DesktopRequest&)> fill = nullptr;
    std::string wantError = {};  // "" = no error
    bool notBuilt = false;       // reached a handler that refuses until its flow is built
    std::function<void(DispatchTest&)> check = nullptr;
  };
  // The first two rows show the order of the checks: an unknown name without an agent stops at the
  // agent rule, and the same name with codex gets as far as the table lookup. "home" with the word
  // "anything" passes because the action is agent-free. Row order counts too, since some checks
  // read counters that earlier rows could have moved.
  std::vector<Case> cases = {
      {"no-such-action", "", nullptr, "请选择 Claude Code 或 Codex"},
      {"no-such-action", "codex", nullptr, "这个操作不可用"},
      {"Home", "claude", nullptr, "这个操作不可用"},  // names are compared byte for byte
      {"state", "", nullptr, "请选择 Claude Code 或 Codex"},
      {"mcp-list", "", nullptr, "请选择 Claude Code 或 Codex"},
      // The extensions take only a known agent; the dispatcher refuses any other word.
      {"mcp-list", "gemini", nullptr, "请选择 Claude Code 或 Codex"},
      {"prompts-list", "gemini", nullptr, "请选择 Claude Code 或 Codex"},
      {"skills-list", "gemini", nullptr, "请选择 Claude Code 或 Codex"},
      {"launch", "Claude", nullptr, "请选择 Claude Code 或 Codex"},
      // Below the dispatcher every part takes the agent as its closed type, so
      // the refusals the parts made of other words are made here, once.
      {"launch", "gemini", nullptr, "请选择 Claude Code 或 Codex"},
      {"connect", " claude", nullptr, "请选择 Claude Code 或 Codex"},
      {"catalog-load", "gemini", nullptr, "请选择 Claude Code 或 Codex"},
      {"switch-tier", "gemini", [](DesktopRequest& r) { r.tier = "balanced"; },
       "请选择 Claude Code 或 Codex"},
      {"skill-install-remote", "gemini", nullptr, "请选择 Claude Code 或 Codex"},
      {"home", "anything", nullptr, "", false,
       [](DispatchTest& t) { EXPECT_EQ(t.app_->view(), views::home()); }},
      {"check-updates", "", nullptr, ""},
      {"refresh", "", nullptr, "", false,
       [](DispatchTest& t) {
         // No key is configured in this test, yet a refresh must still store two statuses.
         EXPECT_EQ(t.app_->partsForTesting().account.snapshot().statuses.size(), 2u);
       }},
      {"mcp-list", "codex", nullptr, "", false,
       [](DispatchTest& t) {
         // Success alone would not tell which handler ran or for which agent; the entry under
         // "codex" in the MCP cache does.
         EXPECT_TRUE(t.app_->partsForTesting().extensionCaches.mcpSnapshot().contains("codex"));
       }},
      {"prompts-list", "claude", nullptr, "", false,
       [](DispatchTest& t) {
         EXPECT_TRUE(t.app_->partsForTesting().extensionCaches.promptSnapshot().contains("claude"));
       }},
      {"skills-list", "codex", nullptr, "", false,
       [](DispatchTest& t) {
         EXPECT_TRUE(t.app_->partsForTesting().extensionCaches.skillSnapshot().contains("codex"));
       }},
      {"prompt-save", "codex", nullptr, "名称不能为空，且不超过 80 个字"},
      {"skill-import-zip", "claude", nullptr, "这不是可以打开的 zip 文件"},
      {"mcp-save", "codex", nullptr, "请填写 MCP 服务"},
      {"mcp-save", "codex", [](DesktopRequest& r) { r.mcp = MCPServer{}; },
       "名称只能用英文字母、数字、- 和 _，不超过 40 个字符"},
      {"skills-catalog-load", "", nullptr, "请先接上 Claude Code 或 Codex 后再查看官方 Skill 广场",
       false,
       [](DispatchTest& t) {
         // The request is refused for want of a key but must still have taken a number. Another
         // skills-catalog-load row above this one would change the count.
         EXPECT_EQ(t.app_->partsForTesting().account.snapshot().skillCatalogRequest, 1u);
       }},
      // Not connected: nothing to fetch, nothing stored.
      {"catalog-load", "claude", nullptr, "", false,
       [](DispatchTest& t) {
         AccountSnapshot account = t.app_->partsForTesting().account.snapshot();
         // The earlier catalog-load row with "gemini" fails the agent rule before reserveRead
         // runs, so this is the first reservation and the count is 1.
         EXPECT_EQ(account.catalogRequests[core::Agent::Claude], 1u);
         EXPECT_FALSE(account.catalogs.contains(core::Agent::Claude));
       }},
      // No stored client credential: back to the website.
      {"connect", "claude", nullptr, "", false,
       [](DispatchTest& t) { EXPECT_EQ(t.app_->view().data.at("kind"), "reauth"); }},
      {"connect-ticket", "codex", [](DesktopRequest& r) { r.ticket = "short"; },
       "连接无效，请回网页重新接上"},
      // A well-formed ticket enters the flow; this table has no network, so
      // the claim fails as unreachable and the ticket may be sent again.
      {"connect-ticket", "codex", [](DesktopRequest& r) { r.ticket = "abcDEF12_-"; }, "", false,
       [](DispatchTest& t) {
         // The failed claim is reported through the view while the action itself returns ok, hence
         // the row's empty error text.
         EXPECT_EQ(t.app_->view().data.at("kind"), "network");
         // Not taken: marking it now succeeds.
         EXPECT_TRUE(t.app_->partsForTesting().connection.markTicketSeen("abcDEF12_-"));
       }},
      {"restore-confirm", "", [](DesktopRequest& r) { r.confirm = true; }, "请先确认全部恢复设置"},
      {"launch", "codex", nullptr, "请先安装这个助手"},
      {"launch-gui", "codex", nullptr, "请先接上这个助手"},
      {"select-model", "codex", nullptr, "请先接上 Codex 再切换默认模型"},
      {"test-chat", "claude", nullptr, "请先接上这个助手再测试对话"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " / " + c.agent);
    auto got = run(c.action, c.agent, c.fill);
    if (c.wantError.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // Ends the whole test on an unexpected success, because the next lines call error(); the
      // remaining rows are then not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      // Every row leaves notBuilt false, so a refusal of that kind fails even if its text matches.
      EXPECT_EQ(got.error().is(errNotBuilt), c.notBuilt);
    }
    // Runs after refusals as well; the skills-catalog-load row depends on that to inspect its
    // counter.
    if (c.check) c.check(*this);
  }
}

// For switch-account the rows cover each way the agent is chosen: only codex configured gives
// codex, both or neither give claude, and an agent named in the request wins even when only the
// other one has a key.
TEST_F(DispatchTest, OpensAccountPages) {
  struct Case {
    std::string action, agent;
    std::map<std::string, std::string> keys;
    // Empty means no workspace at all; "team" leads to /team, while "personal" and none lead to
    // /account.
    std::string workspaceKind;
    std::string wantOpened;
  } cases[] = {
      {"open-web", "", {}, "", "https://relay.example.test/account"},
      {"recharge", "", {}, "team", "https://relay.example.test/team"},
      {"open-web", "", {}, "personal", "https://relay.example.test/account"},
      {"open-pricing", "junk", {}, "", "https://relay.example.test/models"},
      {"switch-account",
       "",
       {{"codex", "k2"}},
       "",
       "https://relay.example.test/download?agent=codex&continue=1"},
      {"switch-account",
       "",
       {{"codex", "k2"}, {"claude", "k1"}},
       "",
       "https://relay.example.test/download?agent=claude&continue=1"},
      {"switch-account", "", {}, "", "https://relay.example.test/download?agent=claude&continue=1"},
      {"switch-account",
       "codex",
       {{"claude", "k1"}},
       "",
       "https://relay.example.test/download?agent=codex&continue=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.wantOpened);
    platform_->keys = c.keys;
    // Cleared for each row so that the comparison below sees this row's pages only.
    platform_->opened.clear();
    {
      // Starts from the current snapshot so that only the workspace differs when it is put back.
      AccountSnapshot seeded = app_->partsForTesting().account.snapshot();
      if (c.workspaceKind.empty()) {
        seeded.workspace.reset();
      } else {
        seeded.workspace = WorkspaceInfo{.kind = c.workspaceKind, .label = "w", .teamId = 0};
      }
      app_->partsForTesting().account.setForTesting(seeded);
    }
    ASSERT_TRUE(run(c.action, c.agent));
    // Comparing the whole list also proves that the page was opened once, not merely that it was
    // among those opened.
    EXPECT_EQ(platform_->opened, std::vector<std::string>{c.wantOpened});
    EXPECT_EQ(app_->view().screen, "home");
  }

  // From here each open fails and the reply must name the host. webHost finds "://" at position 5
  // of the https address and keeps the text from position 8 on; only open-pricing adds its path.
  platform_->openFails = true;
  struct Failure {
    std::string action, text;
  } failures[] = {
      {"open-web", "没能打开浏览器，请访问 relay.example.test"},
      {"recharge", "没能打开浏览器，请访问 relay.example.test"},
      {"switch-account", "没能打开浏览器，请访问 relay.example.test"},
      {"open-pricing", "没能打开浏览器，请访问 relay.example.test/models"},
  };
  for (const auto& f : failures) {
    auto got = run(f.action);
    ASSERT_FALSE(got) << f.action;
    EXPECT_EQ(got.error().message(), f.text);
  }
}

TEST_F(DispatchTest, McpChangesWaitForClaudeCodeToClose) {
  // Both agents are marked as running, so the different answers below come from mcpGuard's test of
  // the agent and not from this set.
  platform_->running = {"claude", "codex"};
  for (std::string action : {"mcp-save", "mcp-enable", "mcp-disable", "mcp-delete"}) {
    SCOPED_TRACE(action);
    auto got = run(action, "claude", [](DesktopRequest& r) {
      // One request serves all four actions: mcp-save reads mcp, and the other three take the
      // server's name from promptId.
      r.mcp = MCPServer{};
      r.mcp->name = "x";
      r.promptId = "id1";
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "请先关闭 Claude Code，再修改 MCP 服务");
    // Codex has no such rule: the request reaches the store.
    auto codex = run(action, "codex", [](DesktopRequest& r) {
      // The name stays empty, so mcp-save gets past the guard and fails on the name rule, while
      // the others fail to find "missing".
      r.mcp = MCPServer{};
      r.promptId = "missing";
    });
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error().message(), action == "mcp-save"
                                           ? "名称只能用英文字母、数字、- 和 _，不超过 40 个字符"
                                           : "没有找到这个 MCP 服务");
  }
  // Listing is always allowed.
  EXPECT_TRUE(run("mcp-list", "claude"));
}

// The remote skill catalog without a connected agent: a current request
// clears what was shown and says why; one overtaken by a newer request or by
// a new wallet epoch leaves it alone.
TEST_F(DispatchTest, SkillCatalogWithoutAKey) {
  const std::string connectFirst = "请先接上 Claude Code 或 Codex 后再查看官方 Skill 广场";
  struct Case {
    std::string name;
    std::map<std::string, std::string> keys;
    int epochStep, requestStep;  // how far the App moves on after the reservation
    std::string wantError;
    bool cleared;
  } cases[] = {
      {"current", {}, 0, 0, connectFirst, true},
      {"a blank key is no key", {{"claude", "  "}}, 0, 0, connectFirst, true},
      {"overtaken by a newer request", {}, 0, 1, connectFirst, false},
      {"stale epoch", {}, 1, 0, "", false},
      // With the other agent's key the catalog is fetched; this table has
      // no network, and a failed fetch keeps what was shown.
      {"the other agent's key", {{"codex", "k2"}}, 0, 0, "暂时连不上服务器，请稍后再试", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->keys = c.keys;
    // Reserved before the snapshot is taken. The other way round, storing the snapshot would put
    // the older counter back and the reservation would no longer be current.
    const SkillCatalogRead read = app_->partsForTesting().account.reserveSkillCatalogRead();
    {
      AccountSnapshot seeded = app_->partsForTesting().account.snapshot();
      // An empty but non-null catalog stands for what was on show, so clearing it can be told from
      // leaving it.
      seeded.skillCatalog = std::make_shared<const RemoteSkillsCatalog>();
      seeded.walletEpoch += c.epochStep;
      seeded.skillCatalogRequest += c.requestStep;
      app_->partsForTesting().account.setForTesting(seeded);
    }
    // Called directly because run would reserve and load in one go, with no room to move the
    // counters in between.
    Status got =
        app_->partsForTesting().skills.loadReservedRemoteSkillsCatalog(read, core::Agent::Claude);
    // The two overtaken cases differ here: a newer request still gets the error text, while a
    // changed epoch ends quietly with ok.
    EXPECT_EQ(got ? "" : got.error().message(), c.wantError);
    EXPECT_EQ(app_->partsForTesting().account.snapshot().skillCatalog == nullptr, c.cleared);
  }
}

// The folder is passed with a trailing "/", for which lastPathElement would return the whole path.
// A notice of just "my proj" therefore also shows that setWorkDir hands the path back without it.
TEST_F(DispatchTest, WorkFolderNotice) {
  fs::create_directories(home_ / "my proj");
  ASSERT_TRUE(run("set-work-dir", "",
                  [&](DesktopRequest& r) { r.workDir = (home_ / "my proj").string() + "/"; }));
  View v = app_->view();
  EXPECT_EQ(v.screen, "home");
  // The handler passes no agent to homeNotice, which leaves this empty.
  EXPECT_EQ(v.agent, "");
  EXPECT_EQ(v.notice, "已切换命令行工作目录：my proj");

  // An empty path is accepted and selects a default folder, whose last element the notice shows.
  ASSERT_TRUE(run("pick-work-dir", "codex", [](DesktopRequest& r) { r.workDir = ""; }));
  EXPECT_EQ(app_->view().notice, "已切换命令行工作目录：quorvantix-workspace");

  auto bad = run("set-work-dir", "", [](DesktopRequest& r) { r.workDir = "relative"; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "请选择完整的本机文件夹路径");
}

TEST_F(DispatchTest, SupportView) {
  // A precondition for the rest: the expected view needs the settings to offer a contact.
  ASSERT_TRUE(app_->partsForTesting().supportContact.offered());
  View busy = views::working();
  busy.line = "正在安装";
  app_->show(busy);
  ASSERT_TRUE(run("support"));
  // Support asked for during work succeeds but must leave the progress view untouched, its line
  // included.
  EXPECT_EQ(app_->view(), busy);

  app_->show(views::home());
  ASSERT_TRUE(run("support", "codex"));
  View v = app_->view();
  EXPECT_EQ(v.screen, "support");
  // The request named codex, but supportAction passes no agent on, so the view's agent does not
  // follow it.
  EXPECT_EQ(v.agent, "claude");
  EXPECT_EQ(v.action, "__copyqq");
  EXPECT_EQ(v.data.at("qq"), app_->partsForTesting().supportContact.qq());
  EXPECT_EQ(v.data.at("line1"), embeddedSettings().support.lines[0]);
  EXPECT_EQ(v.data.at("line2"), embeddedSettings().support.lines[1]);
  // rfind with position 0 matches only at the start, making this a prefix test; the rest of the
  // report is left open.
  EXPECT_EQ(
      v.data.at("report").rfind("你好，我在用「Quorvantix」时遇到了问题。\n\n电脑：Linux test", 0),
      0u);
}

}  // namespace
}  // namespace qv::runtime
