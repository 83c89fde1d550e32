#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "extensions/mcp.h"
#include "extensions/prompts.h"
#include "runtime/app/app.h"
#include "runtime/platform/machine.h"
#include "runtime/service/client_auth.h"
#include "runtime/service/service_errors.h"
#include "runtime/service/settings.h"
#include "runtime/state/support_report.h"
#include "testing/engine_harness.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every test gets its own home folder, so the work-folder part of the state
// is predictable and nothing of the developer's own files is read.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("RELAY_HOME", home_.path());
    // The client credential lives under HOME, not RELAY_HOME.
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", nullptr);
    // The extension lists are cached per process; other tests fill them.
    extensions::clearCachesForTesting();
  }

  static Env quietEnv() {
    Env env;
    env.GOOS = "darwin";
    env.OSLabel = "macOS 14.5";
    env.Origin = "https://relay.example";
    env.Web = env.Origin;
    return env;
  }

  std::string json(App& app) { return qv::toJson(app.desktopState()); }

  qv::testing::TempDir home_;
  qv::testing::ScopedEnv env_;
};

// The object of an App nobody touched yet: the keys that are always present,
// in their order, and nothing else.
TEST_F(StateTest, FreshAppPublishesOnlyTheAlwaysPresentKeys) {
  auto app = newApp(quietEnv(), currentMachine());
  app->appVersion = "0.2.0-beta.14";

  std::string expected = R"({"view":{"screen":"home"},"statuses":null,"workDir":)";
  appendJsonString(expected, home_.path() + "/quorvantix-workspace");
  expected += R"(,"walletEpoch":0,"version":"0.2.0-beta.14","os":"macOS 14.5","authorized":false,)";
  expected += std::string(R"("support":)") + (hasSupport() ? "true" : "false");
  if (!supportQQ().empty()) expected += R"(,"qq":")" + supportQQ() + "\"";
  if (!supportEmail().empty()) expected += R"(,"email":")" + supportEmail() + "\"";
  expected += R"(,"report":)";
  appendJsonString(expected, app->report.supportReport());
  expected += R"(,"toolUpdates":{"checking":false}})";
  EXPECT_EQ(json(*app), expected);
}

TEST_F(StateTest, AStoredClientCredentialMakesTheAppAuthorized) {
  ASSERT_TRUE(writeClientAuth("https://relay.example", "cred-123"));
  auto app = newApp(quietEnv(), currentMachine());
  EXPECT_TRUE(app->desktopState().authorized);
  // Read once: a credential removed later is still the cached one.
  ASSERT_TRUE(removeClientAuth("https://relay.example"));
  EXPECT_TRUE(app->desktopState().authorized);
}

TEST_F(StateTest, OmissionRulesEscapesAndKeyOrder) {
  Env env = quietEnv();
  env.ToolSnapshot = [] {
    ToolStatus t;
    t.agent = "claude";
    t.cliInstalled = true;
    t.cliVersion = "1.0.3";
    t.inspected = true;
    auto component = std::make_shared<ComponentStatus>();
    component->status = "failed";
    component->phase = "npm";
    component->message = "m";
    auto failure = std::make_shared<InstallFailure>();
    failure->code = "npm";
    failure->stage = "npm";
    failure->message = "x";
    component->failure = failure;
    component->updatedAt = "2026-01-01T00:00:00Z";
    t.cliInstall = component;
    return std::vector<ToolStatus>{t};
  };
  auto app = newApp(env, currentMachine());
  {
    AccountSnapshot seeded = app->account.snapshot();
    AgentStatus row;
    row.agent = "claude";
    row.name = "Claude Code";
    row.state = "ok";
    row.badge = "能用了";
    row.tiers = {TierOption{.name = "a", .label = "A<&>", .recommended = true}};
    seeded.statuses.push_back(row);
    seeded.balance = std::make_shared<Balance>(
        Balance{.text = "余额 ¥5.00", .low = true, .hint = "", .red = false});
    seeded.workspace = WorkspaceInfo{.kind = "personal", .label = "me", .teamId = 0};
    seeded.walletEpoch = 7;
    app->account.setForTesting(seeded);
    View view = app->screen.getView();
    view.data = {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}};
    view.line = "<b>&</b>";
    app->screen.setView(view);
  }
  std::string s = json(*app);
  // Record keys in field order, empty and false members left out.
  EXPECT_THAT(s, HasSubstr(R"("view":{"screen":"home","line":"\u003cb\u003e\u0026\u003c/b\u003e",)"
                           R"("data":{"Alpha":"2","alpha":"3","zeta":"1"}})"));
  EXPECT_THAT(
      s, HasSubstr(R"("statuses":[{"installed":false,"configured":false,"running":false,)"
                   R"("agent":"claude","name":"Claude Code","badge":"能用了","state":"ok",)"
                   R"("button":"","action":"","tiers":[{"name":"a","label":"A\u003c\u0026\u003e",)"
                   R"("recommended":true}]}])"));
  EXPECT_THAT(s, HasSubstr(R"("balance":{"text":"余额 ¥5.00","low":true},)"));
  EXPECT_THAT(s, HasSubstr(R"("workspace":{"kind":"personal","label":"me"},)"));
  EXPECT_THAT(s, HasSubstr(R"("walletEpoch":7,)"));
  EXPECT_THAT(s, HasSubstr(R"("tools":[{"agent":"claude","cliInstalled":true,"guiInstalled":false,)"
                           R"("cliVersion":"1.0.3","guiAvailable":false,"inspected":true,)"
                           R"("guiInspected":false,"cliInstall":{"status":"failed","phase":"npm",)"
                           R"("message":"m","failure":{"code":"npm","stage":"npm","message":"x",)"
                           R"("retryable":false},"updatedAt":"2026-01-01T00:00:00Z"}}])"));
  EXPECT_THAT(s, Not(HasSubstr("\"today\"")));
  EXPECT_THAT(s, Not(HasSubstr("\"usage\"")));
  EXPECT_THAT(s, Not(HasSubstr("\"accountLabel\"")));
  EXPECT_THAT(s, Not(HasSubstr("\"installTasks\"")));
  // The whole line must stay one valid JSON object.
  EXPECT_TRUE(parseJson(s).has_value());
}

TEST_F(StateTest, MapsAreWrittenInByteOrderWhateverTheInsertionOrder) {
  auto app = newApp(quietEnv(), currentMachine());
  auto catalog = [](const char* agent) {
    auto c = std::make_shared<DesktopCatalogPayload>();
    c->agent = agent;
    return c;
  };
  {
    AccountSnapshot seeded = app->account.snapshot();
    seeded.catalogs["codex"] = catalog("codex");
    seeded.catalogs["claude"] = catalog("claude");
    app->account.setForTesting(seeded);
  }
  MCPServer server;
  server.id = "m-000000000001";
  server.name = "fs";
  server.type = "stdio";
  server.command = "npx";
  server.env = {{"TOKEN", "secret-value"}, {"A", "b"}};
  extensions::cacheMCP("codex", {server});
  extensions::cacheMCP("claude", {});
  // An empty prompt list is carried as null, an empty MCP list as [].
  extensions::cachePrompts("claude", {});
  extensions::cachePrompts("codex", {Prompt{"p-000000000001", "n", "c", true, "t"}});

  std::string s = json(*app);
  EXPECT_THAT(s, HasSubstr(R"("prompts":{"claude":null,"codex":[{"id":"p-000000000001",)"
                           R"("name":"n","content":"c","enabled":true,"updatedAt":"t"}]})"));
  auto claude = s.find(R"("claude":{"enabled":false,"version":0,"agent":"claude")");
  auto codex = s.find(R"("codex":{"enabled":false,"version":0,"agent":"codex")");
  ASSERT_NE(claude, std::string::npos) << s;
  ASSERT_NE(codex, std::string::npos) << s;
  EXPECT_LT(claude, codex);
  // Secret values never leave the engine: the names stay, the values go.
  EXPECT_THAT(
      s,
      HasSubstr(R"("mcp":{"claude":[],"codex":[{"id":"m-000000000001","name":"fs",)"
                R"("type":"stdio","command":"npx","env":{"A":"","TOKEN":""},"enabled":false}]})"));
  EXPECT_THAT(s, Not(HasSubstr("secret-value")));
}

// The report is rebuilt with every state object and its escaped text is kept
// between builds: each build carries the report of that moment, also when it
// changes back to an earlier one.
TEST_F(StateTest, EveryBuildCarriesTheReportOfItsMoment) {
  Env env = quietEnv();
  auto log = std::make_shared<std::string>();
  env.InstallDiagnostics = [log](const std::string& agent) { return agent + ":" + *log; };
  auto app = newApp(env, currentMachine());
  for (const char* text :
       {"{\"line\":1}\n", "{\"line\":1}\n{\"line\":2}\n", "{\"line\":1}\n", ""}) {
    *log = text;
    std::string expected = R"("report":)";
    appendJsonString(expected, app->report.supportReport());
    EXPECT_THAT(json(*app), HasSubstr(expected)) << text;
  }
}

// applyDesktopCheck over the rows it may change and the ones it must not.
TEST_F(StateTest, ApplyDesktopCheckOverlaysTheLastCheck) {
  struct Case {
    const char* name;
    std::string state;
    bool officialLogin;
    std::string checkKey;
    std::optional<Error> checkErr;
    std::string key;
    std::string wantState, wantBadge, wantButton, wantAction;
  };
  const Case cases[] = {
      {"official login wins over a passed check", "ok", true, "k1", std::nullopt, "k1", "conflict",
       "需要修复登录", "一键修好", "fix"},
      {"failed check with the same key", "ok", false, "k1", Error("boom", &errNetwork), "k1",
       "offline", "暂时连不上", "一键修好", "fix"},
      {"expired credential", "ok", false, "k1", Error("wrapped: expired", &errExpired), "k1",
       "expired", "需要重新接上", "重新接上", "connect"},
      {"check made with another key", "ok", false, "old", Error("boom", &errNetwork), "new", "ok",
       "能用了", "恢复成原来的样子", "restore"},
      {"passed check", "ok", false, "k1", std::nullopt, "k1", "ok", "能用了", "恢复成原来的样子",
       "restore"},
      {"rows that are not ok stay", "nocli", true, "k1", Error("boom", &errNetwork), "k1", "nocli",
       "还没安装", "帮我装上", "install-cli"},
  };
  for (const auto& c : cases) {
    Env env = quietEnv();
    bool login = c.officialLogin;
    env.OfficialLogin = [login](const std::string&) { return login; };
    auto app = newApp(env, currentMachine());
    app->connection.recordCheck("claude", DesktopConnectionCheck{c.checkKey, c.checkErr});
    AgentStatus row;
    row.agent = "claude";
    row.state = c.state;
    row.tier = "t";
    if (c.state == "ok") {
      row.badge = "能用了";
      row.button = "恢复成原来的样子";
      row.action = "restore";
    } else {
      row.badge = "还没安装";
      row.button = "帮我装上";
      row.action = "install-cli";
    }
    app->status.applyDesktopCheck(row, c.key);
    EXPECT_EQ(row.state, c.wantState) << c.name;
    EXPECT_EQ(row.badge, c.wantBadge) << c.name;
    EXPECT_EQ(row.button, c.wantButton) << c.name;
    EXPECT_EQ(row.action, c.wantAction) << c.name;
    EXPECT_EQ(row.tier, "t") << c.name;
  }
}

TEST(RandHexTest, GivesLowerCaseHexOfTwiceTheLength) {
  auto a = randHex(16);
  auto b = randHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qv::runtime
