// The repair, check, restore, launch, test-message and model actions through
// the dispatcher, against an in-process fake relay in a temporary home.
#include "runtime/protocol/agent_actions.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/app/app.h"
#include "runtime/app/app_test_util.h"
#include "runtime/app/desktop_env.h"
#include "runtime/platform/platform.h"
#include "runtime/protocol/dispatcher.h"
#include "runtime/state/model_prefs.h"
#include "testing/fake_relay.h"

namespace qv::runtime {
namespace {

using nlohmann::json;
using namespace flowtest;

// Fixture for driving actions through the dispatcher with the desktop's side effects replaced by
// recorders. Tests set plain flags and maps to describe the machine, run an action, then look at
// the returned text, the current view and the recorded calls.
class ActionsTest : public RelayHomeTest {
 protected:
  void SetUp() override {
    RelayHomeTest::SetUp();
    // Clearing the official_ flag makes the fake logout take effect: the repair that continues
    // after it finds no vendor login and can reach the connected notice.
    app_->partsForTesting().env.Logout = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      logouts_.push_back(agent);
      official_[agent] = false;
      return ok();
    };
    // The attempt is recorded before the preset result is returned, so a launch that fails still
    // leaves an entry in launches_.
    app_->partsForTesting().env.Launch = [this](core::Agent agentEnum, const std::string& key) {
      const std::string agent(core::agentId(agentEnum));
      launches_.push_back(agent + ":" + key);
      return launchResult_;
    };
    // An agent missing from gui_ reads as not running, because operator[] inserts false for it.
    app_->partsForTesting().env.GUIRunning = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      return gui_[agent];
    };
  }

  // Runs one action through the dispatcher; returns its error text, or "".
  std::string run(const std::string& action, const std::string& agent = "", bool confirm = false,
                  std::function<void(DesktopRequest&)> more = {}) {
    // The optional callback runs after the common fields are filled in, so a test can add a tier,
    // model or MCP record, or override a default. An empty result means the action returned
    // success, not that it achieved its aim: several actions return success and show an error or
    // confirm view, so callers check view() too.
    DesktopRequest req;
    req.id = "t";
    req.action = action;
    req.agent = agent;
    // As the decoder parses a request line's agent.
    req.parsedAgent = core::parseAgent(agent);
    req.confirm = confirm;
    if (more) more(req);
    Status out = DesktopAction(*app_, req);
    return out ? "" : out.error().message();
  }

  // Connects through the flow directly with a fresh ticket, not through the dispatcher. The
  // success view is replaced by home so that later view checks see what the tested action showed.
  // A failed ASSERT here leaves this helper but does not stop the calling test.
  void connectAgent(const std::string& agent) {
    app_->partsForTesting().flow.connect(core::parseAgent(agent).value(), relay_.mintTicket(agent));
    ASSERT_EQ(view().screen, "success") << view().line;
    app_->show(views::home());
  }

  std::vector<std::string> logouts_, launches_;
  Status launchResult_ = ok();
  std::map<std::string, bool> gui_;
};

TEST_F(ActionsTest, RepairAsksBeforeLoggingOutAndOnlyForItsOwnConfirmView) {
  connectAgent("claude");
  // Set after connecting, so the agent has a working connection and the vendor login is the one
  // thing that makes repair ask.
  official_["claude"] = true;

  EXPECT_EQ(run("repair", "claude"), "");
  View v = view();
  EXPECT_EQ(v.screen, "confirm");
  EXPECT_EQ(v.action, "logout-confirm");
  EXPECT_EQ(v.agent, "claude");
  EXPECT_EQ(v.line, "修复需要退出这个助手的官方账号。你的官方订阅不会改变。");

  // Not confirmed, or confirmed while the other agent's confirm view is up:
  // this agent's confirm view again and nothing logged out.
  EXPECT_EQ(run("logout-confirm", "claude", false), "");
  EXPECT_EQ(view().agent, "claude");
  // This view carries the right action, logout-confirm, but the wrong agent, so the refusal below
  // can come from nothing but the agent mismatch.
  View other = views::logoutConfirm();
  other.agent = "codex";
  app_->show(other);
  EXPECT_EQ(run("logout-confirm", "claude", true), "");
  EXPECT_EQ(view().screen, "confirm");
  EXPECT_EQ(view().agent, "claude");
  // A confirmation of "repair" itself never counts.
  EXPECT_EQ(run("repair", "claude", true), "");
  EXPECT_EQ(view().screen, "confirm");
  EXPECT_TRUE(logouts_.empty());

  // Accepted without another plain repair because the unconfirmed repair above left Claude's own
  // confirm view on screen. The log must then hold exactly one logout, which also shows the
  // earlier refusals added none.
  EXPECT_EQ(run("logout-confirm", "claude", true), "");
  EXPECT_EQ(logouts_, std::vector<std::string>{"claude"});
  EXPECT_EQ(view().screen, "home");
  EXPECT_EQ(view().notice, "Claude Code 已经接上，可以打开使用了。");
}

// Walks one agent through the results of check and repair in turn: no key, good key, service
// failure, recovery, then a vendor login conflict. The steps share one home, so their order
// matters. Both actions return success even when the outcome is an error view, which is why the
// view's kind is compared.
TEST_F(ActionsTest, RepairAndCheckOutcomes) {
  // Without a stored key neither action asks the service about a key.
  EXPECT_EQ(run("check", "codex"), "");
  // The same missing key gives different kinds: expired from check, reauth from repair.
  EXPECT_EQ(view().data.at("kind"), "expired");
  EXPECT_EQ(run("repair", "codex"), "");
  EXPECT_EQ(view().data.at("kind"), "reauth");
  EXPECT_EQ(requestsTo("/v1/models"), 0);

  connectAgent("codex");
  EXPECT_EQ(run("check", "codex"), "");
  EXPECT_EQ(view(), views::checkPassed());

  // An unreachable service: the network error, no home notice afterwards.
  qv::testing::Script down;
  // A 503 must count as a network problem and not as a verdict on the key. The stored key survives
  // it, as the repair after clearScripts succeeds without a new ticket.
  down.status = 503;
  relay_.script("GET", "/v1/models", down);
  EXPECT_EQ(run("repair", "codex"), "");
  EXPECT_EQ(view().screen, "error");
  EXPECT_TRUE(view().data.at("kind").starts_with("network"));
  relay_.clearScripts();

  // A good key: the connection is written again and ends on the home notice.
  EXPECT_EQ(run("repair", "codex"), "");
  EXPECT_EQ(view().screen, "home");
  EXPECT_EQ(view().notice, "Codex 已经接上，可以打开使用了。");

  // A passing check with a vendor login in the way is the conflict screen.
  official_["codex"] = true;
  EXPECT_EQ(run("check", "codex"), "");
  EXPECT_EQ(view().data.at("kind"), "conflict");
}

TEST_F(ActionsTest, RestoreNeedsItsConfirmViewThenClearsTheAccountData) {
  writeFile(home() + "/.codex/config.toml", "# mine\n");
  // Taken after the user's file is written and before connecting, so it is the state the restore
  // has to reproduce.
  const auto before = tree(home());
  connectAgent("codex");
  // Loads a catalog so that the empty catalogs check after the restore has something to prove.
  app_->partsForTesting().catalogs.syncDesktopCatalog(core::Agent::Codex, relay_.keyFor("codex"));
  {
    // Starts from the current snapshot instead of a blank one, which keeps the catalog just loaded
    // while the label and wallet fields are filled in.
    AccountSnapshot seeded = app_->partsForTesting().account.snapshot();
    seeded.accountLabel = "demo";
    seeded.walletAgent = core::Agent::Codex;
    seeded.walletKey = "codex|personal||demo";
    app_->partsForTesting().account.setForTesting(seeded);
  }

  // A confirm view is up, but for logout. The restore confirmation has to match the action of the
  // view shown, so it is refused.
  app_->show(views::logoutConfirm());
  EXPECT_EQ(run("restore-confirm", "", true), "请先确认全部恢复设置");
  EXPECT_EQ(run("restore"), "");
  View ask = view();
  EXPECT_EQ(ask.action, "restore-confirm");
  EXPECT_EQ(ask.note, "只恢复这台电脑。网上停用连接请前往我的账户。");
  // Refusing leaves the question on screen: the confirmation further down succeeds without a
  // second restore action. The configured secret checked next shows that nothing was undone yet.
  EXPECT_EQ(run("restore-confirm", "", false), "请先确认全部恢复设置");
  EXPECT_TRUE(
      app_->context().platform->configuredSecret(core::Agent::Codex, relay_.origin()).second);

  // Without a client credential the refresh after the restore has no
  // account to fill the wallet from again.
  app_->partsForTesting().connection.clearClientAuth();
  // Read just before the confirmation, so that the difference measured afterwards belongs to the
  // restore. At least two epoch steps are required; from 5, for example, the result must be 7 or
  // more.
  const std::uint64_t epoch = app_->partsForTesting().account.walletEpoch();
  EXPECT_EQ(run("restore-confirm", "", true), "");
  EXPECT_EQ(view(), views::restored());
  EXPECT_FALSE(
      app_->context().platform->configuredSecret(core::Agent::Codex, relay_.origin()).second);
  auto after = tree(home());
  // The engine keeps its own data folder after a restore, so it is left out before comparing with
  // the tree from before the connection.
  std::erase_if(after, [](const auto& e) { return e.first.starts_with(".quorvantix/"); });
  EXPECT_EQ(after, before);
  const AccountSnapshot account = app_->partsForTesting().account.snapshot();
  const Session current = app_->partsForTesting().connection.session();
  EXPECT_GE(account.walletEpoch, epoch + 2);
  EXPECT_TRUE(account.catalogs.empty());
  EXPECT_TRUE(account.accountLabel.empty());
  EXPECT_FALSE(account.walletAgent.has_value());
  EXPECT_TRUE(account.walletKey.empty());
  for (core::Agent agent : core::kAllAgents)
    EXPECT_FALSE(app_->partsForTesting().connection.hasCheck(agent));
  EXPECT_EQ(account.balance, nullptr);
  EXPECT_TRUE(!current.agent && current.secret.empty());
}

// The warning before a restore names the files changed while connected, and
// the restore keeps those changes.
TEST_F(ActionsTest, RestoreNamesAndKeepsWhatTheUserChangedWhileConnected) {
  const std::string config = home() + "/.codex/config.toml";
  writeFile(config, "# mine\n");
  connectAgent("codex");
  // Appends to the file as the connection left it, so it now mixes the user's first line, the
  // engine's settings and a later user edit. The restore has to take out the middle part alone and
  // cannot simply copy the old file back.
  writeFile(config, readFile(config) + "\n[mcp_servers.fs]\ncommand = \"npx\"\n");

  EXPECT_EQ(run("restore"), "");
  const std::string extra = view().extra;
  // The warning shows the path in its ~ form; the next check makes sure the real home path does
  // not appear in the text.
  EXPECT_NE(extra.find("~/.codex/config.toml"), std::string::npos) << extra;
  EXPECT_EQ(extra.find(home()), std::string::npos) << extra;
  EXPECT_EQ(run("restore-confirm", "", true), "");
  const std::string after = readFile(config);
  EXPECT_NE(after.find("# mine"), std::string::npos) << after;
  EXPECT_NE(after.find("[mcp_servers.fs]"), std::string::npos) << after;
  EXPECT_EQ(after.find("quorvantix"), std::string::npos) << after;
}

// A connection that cannot be put back does not keep the engine's MCP server
// in the agent's file: every step of the restore runs, the first failure is
// the one reported, and the page is shown what the files hold now.
TEST_F(ActionsTest, RestoreRunsEveryStepAndReportsTheFirstFailure) {
  const std::string config = home() + "/.codex/config.toml";
  connectAgent("codex");
  ASSERT_EQ(run("mcp-save", "codex", false,
                [](DesktopRequest& r) {
                  MCPServer server;
                  server.name = "files";
                  server.type = "stdio";
                  server.command = "npx";
                  r.mcp = server;
                }),
            "");
  // The id is not known beforehand, so it is read back from the cache after saving. The enable
  // action takes it in promptId, the field prompts use as well.
  const std::string id = app_->partsForTesting().extensionCaches.mcpSnapshot().at("codex").at(0).id;
  ASSERT_EQ(run("mcp-enable", "codex", false, [&](DesktopRequest& r) { r.promptId = id; }), "");
  ASSERT_NE(readFile(config).find("[mcp_servers.files]"), std::string::npos);
  // Replaced after the connection and the MCP server are in place, so the failure hits the step
  // that puts the connection back and nothing before it.
  app_->partsForTesting().env.Restore = [](bool) -> Result<bool> {
    return fail("the managed files stay");
  };

  EXPECT_EQ(run("restore"), "");
  // The user sees one fixed text, not the message of the failing step.
  EXPECT_EQ(run("restore-confirm", "", true), "没能完整恢复，请联系客服");
  EXPECT_EQ(readFile(config).find("[mcp_servers.files]"), std::string::npos);
  const auto cached = app_->partsForTesting().extensionCaches.mcpSnapshot().at("codex");
  ASSERT_EQ(cached.size(), 1u);
  // The cache must be refreshed even though the action failed, or the page would still list the
  // server as enabled after its section has left the file.
  EXPECT_FALSE(cached[0].enabled);
}

// Each block removes the obstacle the previous one reported, so the next check in line becomes the
// one that answers: installed, connected, already running, vendor login, then the launch itself.
TEST_F(ActionsTest, LaunchChecksInOrder) {
  cli_["claude"] = false;
  EXPECT_EQ(run("launch", "claude"), "请先安装这个助手");
  cli_["claude"] = true;
  EXPECT_EQ(run("launch", "claude"), "请先接上这个助手");
  connectAgent("claude");

  // An agent that is already running is not an error. The action succeeds with a notice view that
  // carries the launch action and the agent, and starts nothing.
  running_["claude"] = true;
  EXPECT_EQ(run("launch", "claude"), "");
  View wait = view();
  EXPECT_EQ(wait.screen, "notice");
  EXPECT_EQ(wait.action, "launch");
  EXPECT_EQ(wait.agent, "claude");
  running_["claude"] = false;
  official_["claude"] = true;
  EXPECT_EQ(run("launch", "claude"), "请先修复这个助手的登录状态，再打开助手");
  official_["claude"] = false;
  EXPECT_TRUE(launches_.empty());

  launchResult_ = fail("no terminal");
  EXPECT_EQ(run("launch", "claude"), "没能打开助手，请再试一次或联系客服");
  launchResult_ = ok();
  EXPECT_EQ(run("launch", "claude"), "");
  EXPECT_EQ(view().notice, "已请求打开 Claude Code，请在新窗口中继续。");
  // The failed attempt was recorded too, so the last entry is compared rather than the whole list.
  // It shows that the launch receives the agent's own key.
  EXPECT_EQ(launches_.back(), "claude:" + relay_.keyFor("claude"));
}

TEST_F(ActionsTest, TestMessageNotice) {
  connectAgent("claude");
  EXPECT_EQ(run("test-chat", "claude"), "");
  const View v = view();
  std::string model, seconds;
  ASSERT_TRUE(re2::RE2::FullMatch(
      v.notice, R"(对话已通（(.+) · (\d+\.\d)s），打开 Claude Code 就能直接发话。)", &model,
      &seconds))
      << v.notice;
  EXPECT_FALSE(model.empty());
  // The in-process relay answers almost at once, yet the notice must not claim 0.0 seconds; the
  // smallest figure accepted is 0.1.
  EXPECT_GE(std::stod(seconds), 0.1);

  qv::testing::Script broken;
  broken.status = 500;
  relay_.script("POST", "/v1/messages", broken);
  EXPECT_NE(run("test-chat", "claude"), "");
  // The first message left its success notice in the view. Equality with the plain home view shows
  // that the failed one took that notice away.
  EXPECT_EQ(view(), views::home());
}

TEST_F(ActionsTest, SelectModel) {
  EXPECT_EQ(
      run("select-model", "codex", false, [](DesktopRequest& r) { r.model = "gpt-5.6-mini"; }),
      "请先接上 Codex 再切换默认模型");
  connectAgent("claude");
  connectAgent("codex");

  struct Case {
    std::string name, agent, mode, model;
    bool gui = false;
    std::string error, notice;
    ModelPrefs prefs;  // the stored choice afterwards
  };
  const std::string unavailable = "该模型在当前线路不可用，请刷新模型清单后再试";
  // The cases run in order in one home and the stored choice carries over. A refused case
  // therefore expects the values of the case before it, and the Codex case keeps Claude's cn and
  // glm-4.6 while adding its own model. Moving a case means recalculating the expectations after
  // it.
  const Case cases[] = {
      {"native in capitals",
       "claude",
       " NATIVE ",
       "",
       false,
       "",
       "已将 Claude Code 默认模型切换为 原版 Claude 三档（主力 "
       "claude-sonnet-4-5），新开的会话立即生效。",
       {"native", "", ""}},
      {"cn takes the first alternative",
       "claude",
       "cn",
       "",
       false,
       "",
       "已将 Claude Code 默认模型切换为 国产省钱平替（glm-4.6），新开的会话立即生效。",
       {"cn", "glm-4.6", ""}},
      {"a Claude model means native",
       "claude",
       "",
       " claude-opus-4-1 ",
       true,
       "",
       "已将 Claude Code 默认模型切换为 "
       "claude-opus-4-1；检测到桌面版正在运行，请退出并重开以生效。",
       {"native", "claude-opus-4-1", ""}},
      {"an alternative means cn",
       "claude",
       "native",
       "glm-4.6",
       false,
       "",
       "已将 Claude Code 默认模型切换为 glm-4.6，新开的会话立即生效。",
       {"cn", "glm-4.6", ""}},
      {"unknown Claude model",
       "claude",
       "",
       "claude-nope",
       false,
       unavailable,
       "",
       {"cn", "glm-4.6", ""}},
      {"Codex id in other case",
       "codex",
       "",
       "GPT-5.6-SOL",
       false,
       unavailable,
       "",
       {"cn", "glm-4.6", ""}},
      {"Codex model",
       "codex",
       "",
       "gpt-5.6-mini",
       false,
       "",
       "已将 Codex 默认模型切换为 gpt-5.6-mini，新开的会话立即生效。",
       {"cn", "glm-4.6", "gpt-5.6-mini"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui_[c.agent] = c.gui;
    // Clears the previous case's notice, so a refused choice can be checked to leave the view
    // untouched.
    app_->show(views::home());
    EXPECT_EQ(run("select-model", c.agent, false,
                  [&](DesktopRequest& r) {
                    r.mode = c.mode;
                    r.model = c.model;
                  }),
              c.error);
    // A named model outweighs the requested mode: native with glm-4.6 is stored as cn, and an
    // empty mode with claude-opus-4-1 as native. Spaces around either value are trimmed before
    // storing.
    EXPECT_EQ(loadModelPrefs(home()), c.prefs);
    if (c.error.empty()) {
      EXPECT_EQ(view().notice, c.notice);
      ASSERT_TRUE(app_->partsForTesting().account.hasCatalog(core::parseAgent(c.agent).value()));
    } else {
      EXPECT_EQ(view(), views::home());
    }
  }
  // The last accepted Claude choice was glm-4.6. The refused model and the Codex change that
  // followed must not have altered Claude's settings.
  const json settings = json::parse(readFile(home() + "/.claude/settings.json"));
  EXPECT_EQ(settings["env"]["ANTHROPIC_MODEL"], "glm-4.6");

  // A line without alternatives cannot serve the domestic mode.
  json noAlternatives = {{"enabled", true},
                         {"agent", "claude"},
                         {"tier", "default"},
                         {"models", json::array({{{"id", "claude-sonnet-4-5"}}})}};
  // The new catalog replaces the one used above, so the refusal shows that the action judges by
  // the relay's present list and not by the one it loaded earlier.
  relay_.setCatalog("claude", "default", noAlternatives);
  EXPECT_EQ(run("select-model", "claude", false, [](DesktopRequest& r) { r.mode = "cn"; }),
            "当前线路暂不支持国产平替模型，可切换到省钱或均衡线路");
  // With the catalog disabled, even a model the line offered a moment ago is refused, and the text
  // speaks of an unreadable list rather than an unavailable model.
  relay_.setCatalog("claude", "default", {{"enabled", false}, {"models", json::array()}});
  EXPECT_EQ(run("select-model", "claude", false,
                [](DesktopRequest& r) { r.model = "claude-sonnet-4-5"; }),
            "暂时读不到当前线路的模型列表，请稍后再试");
}

TEST_F(ActionsTest, SwitchTierNotices) {
  connectAgent("codex");
  // The fast line has no room for a saved Codex model of the other line.
  relay_.setCatalog("codex", "fast",
                    {{"enabled", true},
                     {"agent", "codex"},
                     {"tier", "fast"},
                     {"default_model", "gpt-5.6-sol"},
                     {"models", json::array({{{"id", "gpt-5.6-sol"}}})}});
  const std::string plain = "已将 Codex 切到「默认线路」线路，下一个任务生效。";
  const std::string changed =
      "已切到「高速线路」线路；原选模型（gpt-5.6-mini）在当前线路不可用，已自动切回本档最新主力 "
      "gpt-5.6-sol。";
  const std::string restart = " 检测到桌面版正在运行，请退出并重开以同步最新模型列表。";
  // Crosses the two lines with the desktop app closed and open. The restart hint is appended to
  // either notice, which is why its text begins with a space.
  struct Case {
    std::string tier;
    bool gui;
    std::string notice;
  } cases[] = {
      {"default", false, plain},
      {"default", true, plain + restart},
      {"fast", false, changed},
      {"fast", true, changed + restart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    // Saved again for each case, because a switch to the fast line moves the choice to
    // gpt-5.6-sol. Without this, the second fast case would have no unavailable model to report.
    ASSERT_TRUE(saveModelPrefs(home(), ModelPrefs{"", "", "gpt-5.6-mini"}));
    gui_["codex"] = c.gui;
    EXPECT_EQ(run("switch-tier", "codex", false, [&](DesktopRequest& r) { r.tier = c.tier; }), "");
    EXPECT_EQ(view().agent, "codex");
    EXPECT_EQ(view().notice, c.notice);
  }
}

}  // namespace
}  // namespace qv::runtime
