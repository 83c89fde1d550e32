/*
 * Checks the status rows on three levels: the pure functions alone, an Account fed with local
 * probes, and a whole App talking to a fake relay over HTTP. The StatusRows fixture holds the
 * keys, installed tools and running agents that the App's environment callbacks look up, so a test
 * changes those sets, runs a full or a local refresh, and reads the account snapshot. Besides the
 * row texts, the tests follow the wallet: which agent's account is in front, and when its epoch
 * moves.
 */
#include "runtime/state/status_rows.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/http.h"
#include "runtime/app/app.h"
#include "runtime/platform/machine.h"
#include "runtime/service/client_auth.h"
#include "testing/fake_relay.h"
#include "testing/test_files.h"

namespace qv::runtime {
namespace {

// Covers each mix of agent and account data. Missing parts leave their place in the key, so
// personal data without a workspace gives an empty kind and team 0, as in "codex||0|me".
TEST(WalletIdentityKey, Forms) {
  BalanceMeta team;
  team.accountLabel = "团队 A";
  // The workspace's own label T must not turn up in the key: just the kind and the team id are
  // taken from it, and the last part is the account label.
  team.workspace = WorkspaceInfo{.kind = "team", .label = "T", .teamId = 42};
  BalanceMeta personal;
  personal.accountLabel = "me";
  EXPECT_EQ(walletIdentityKey(core::Agent::Claude, team), "claude|team|42|团队 A");
  EXPECT_EQ(walletIdentityKey(core::Agent::Codex, personal), "codex||0|me");
  EXPECT_EQ(walletIdentityKey(std::nullopt, personal), "||0|me");
  EXPECT_EQ(walletIdentityKey(core::Agent::Claude, std::nullopt), "claude||0|");
  // Both missing is the one case with no separators at all, so it differs from the key of an agent
  // without data, "claude||0|".
  EXPECT_EQ(walletIdentityKey(std::nullopt, std::nullopt), "");
}

// Each row condition reads exactly one way; the two pairs that share a state
// text differ in their badge.
TEST(RowWording, EveryCondition) {
  // The expected texts are spelled out here instead of being read from rowWording, so two entries
  // swapped in the table fail this test even though the table's size still matches.
  struct Case {
    RowState condition;
    const char *state, *badge, *button, *action, *note;
  } cases[] = {
      {RowState::kChecking, "checking", "正在检查", "", "", ""},
      {RowState::kNoCLI, "nocli", "还没安装", "帮我装上", "install-cli", ""},
      {RowState::kNotConnected, "none", "还没接", "帮我接上 Codex", "connect", ""},
      {RowState::kOk, "ok", "能用了", "恢复成原来的样子", "restore", ""},
      {RowState::kStopped, "stopped", "已停用", "重新接上 Codex", "connect", ""},
      {RowState::kExpired, "expired", "暂时用不了", "重新接上", "connect", ""},
      {RowState::kDisabled, "disabled", "不能用", "现在用不了", "noop",
       "这个账户已停用，助手暂时用不了。"},
      {RowState::kOffline, "offline", "暂时用不了", "一键修好", "fix", ""},
      {RowState::kConflict, "conflict", "需要修复登录", "一键修好", "fix", ""},
      {RowState::kCheckExpired, "expired", "需要重新接上", "重新接上", "connect", ""},
      {RowState::kCheckOffline, "offline", "暂时连不上", "一键修好", "fix", ""},
  };
  for (const auto& c : cases) {
    AgentStatus row;
    row.agent = "codex";
    row.name = "Codex";
    row.installed = true;
    row.tier = "default";
    // A leftover note shows that applyRowWording overwrites the field even when the condition has
    // no note; all conditions but kDisabled must clear it.
    row.note = "before";
    applyRowWording(row, c.condition);
    // Each check prints the other text because neither identifies a case by itself: "expired" has
    // two badges, and the badge "暂时用不了" belongs to both kExpired and kOffline.
    EXPECT_EQ(row.state, c.state) << c.badge;
    EXPECT_EQ(row.badge, c.badge) << c.state;
    EXPECT_EQ(row.button, c.button) << c.badge;
    EXPECT_EQ(row.action, c.action) << c.badge;
    EXPECT_EQ(row.note, c.note) << c.badge;
    // The flag and the tier set above must survive, since the wording replaces texts and knows
    // nothing of what was read about the agent.
    EXPECT_TRUE(row.installed) << c.badge;
    EXPECT_EQ(row.tier, "default") << c.badge;

    // A fresh row is needed here: the one above already has its button and action, which
    // applyRowBadge would leave in place.
    AgentStatus early;
    early.name = "Codex";
    applyRowBadge(early, c.condition);
    EXPECT_EQ(early.state, c.state) << c.badge;
    EXPECT_EQ(early.badge, c.badge) << c.state;
    EXPECT_EQ(early.button, "") << c.badge;
    EXPECT_EQ(early.action, "") << c.badge;
  }
}

// What the machine alone says of a row, as the provisional rows, the full
// refresh and the quick refresh all read it: the tool first, then the key.
TEST(LocalRowState, TheToolThenTheKeyOrTheServiceDecides) {
  // All four combinations. kNoCLI stands twice because the key makes no difference without the
  // tool, and the last case has no local answer.
  const struct {
    bool installed, configured;
    std::optional<RowState> want;
  } cases[] = {
      {false, false, RowState::kNoCLI},
      {false, true, RowState::kNoCLI},
      {true, false, RowState::kNotConnected},
      {true, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localRowState(c.installed, c.configured), c.want) << c.installed << c.configured;
}

// The quick refresh writes what the machine decides; of a connected agent
// it keeps what the last refresh read, unless its tool has just appeared.
TEST(LocalRowState, TheQuickRefreshAgreesWithTheMachine) {
  // The condition before is what the row last showed, and the two flags are the new probe. When
  // both are true localRowState gives no answer and the old wording stays, so kOk stays "ok" and
  // kChecking stays "checking". The exception is kNoCLI, which becomes "none", because a row
  // offering an install would be wrong once the tool is there.
  const struct {
    const char* name;
    RowState before;
    bool installed, configured;
    std::string state, action;
  } cases[] = {
      {"tool removed", RowState::kOk, false, true, "nocli", "install-cli"},
      {"key removed", RowState::kOk, true, false, "none", "connect"},
      {"still connected", RowState::kOk, true, true, "ok", "restore"},
      {"still expired", RowState::kExpired, true, true, "expired", "connect"},
      {"tool appeared with a key", RowState::kNoCLI, true, true, "none", "connect"},
      {"tool appeared without a key", RowState::kNoCLI, true, false, "none", "connect"},
      {"still missing", RowState::kNoCLI, false, true, "nocli", "install-cli"},
      {"being checked", RowState::kChecking, true, true, "checking", ""},
      {"being checked without a key", RowState::kChecking, true, false, "none", "connect"},
  };
  for (const auto& c : cases) {
    AgentStatus row;
    row.agent = "codex";
    row.name = "Codex";
    // Sets the wording alone. The installed and configured flags are not touched here, so the
    // checks below show what the probe wrote.
    applyRowWording(row, c.before);
    AccountSnapshot given;
    given.statuses = {row};
    Account account;
    account.setForTesting(given);
    // The pair is installed, then configured. No App, relay or full refresh is involved, so
    // whatever changes in the row comes from this one call.
    account.applyLocalProbes({{core::Agent::Codex, {c.installed, c.configured}}});
    const AgentStatus after = account.snapshot().statuses.at(0);
    EXPECT_EQ(after.state, c.state) << c.name;
    EXPECT_EQ(after.action, c.action) << c.name;
    EXPECT_EQ(after.installed, c.installed) << c.name;
    EXPECT_EQ(after.configured, c.configured) << c.name;
  }
}

// Gives each test its own relay, temporary home directory and sets of keys and tools. A test fills
// the sets, calls makeApp and then drives refreshes by hand.
class StatusRows : public ::testing::Test {
 protected:
  // Must finish before makeApp, which asks the relay for its origin and reads the machine while
  // the environment already points to the temporary home.
  void SetUp() override {
    ASSERT_TRUE(relay_.start());
    env_.set("RELAY_HOME", home_.string());
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", nullptr);
  }

  // The callbacks capture the fixture and look into its sets at the moment they are called. A test
  // can therefore change keys_ or installed_ after the App exists and the next refresh sees it,
  // but the App must not outlive the fixture.
  std::shared_ptr<App> makeApp() {
    Env env;
    env.Origin = relay_.origin();
    env.HTTP = newCurlHttpClient({});
    env.Configured = [this](core::Agent agentEnum, const std::string&) {
      const std::string agent(core::agentId(agentEnum));
      auto it = keys_.find(agent);
      // The flag, not the text, says whether a key is configured, so an agent missing from keys_
      // reports false.
      if (it == keys_.end()) return std::pair<std::string, bool>{"", false};
      return std::pair<std::string, bool>{it->second, true};
    };
    env.FindCLI = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      return installed_.count(agent) > 0;
    };
    env.Running = [this](core::Agent agentEnum) {
      const std::string agent(core::agentId(agentEnum));
      return running_.count(agent) > 0;
    };
    return newApp(env, std::make_shared<const Machine>(readMachine()));
  }

  // Returns a copy from a new snapshot, so a row held by a test does not follow later refreshes;
  // it has to be fetched again.
  AgentStatus row(App& app, const std::string& agent) {
    for (const auto& r : app.partsForTesting().account.snapshot().statuses)
      if (r.agent == agent) return r;
    // An agent without a row gives a default AgentStatus instead of failing here, which leaves it
    // to the caller's expectations to notice.
    return {};
  }

  testing::FakeRelay relay_;
  ::qv::testing::TempDir dir_{"qv-rows"};
  // Initialized from dir_, so it has to be declared after it. Members are destroyed in reverse
  // order, which means env_ goes before the directory does.
  std::filesystem::path home_ = dir_.path();
  ::qv::testing::ScopedEnv env_;
  std::map<std::string, std::string> keys_;
  std::set<std::string> installed_, running_;
};

// Runs one full refresh for each condition a balance reply or the machine can lead to, and checks
// the row together with the wallet. Each case builds a new App, so no row or epoch carries over
// from the case before.
TEST_F(StatusRows, RowTable) {
  struct Case {
    const char* name;
    bool installed;
    bool configured;
    // Runs once the key has been issued, because the expired case needs that key to revoke it.
    // Null leaves the relay answering normally.
    std::function<void(testing::FakeRelay&, const std::string& key)> arrange;
    std::string state, badge, button, action, note;
    // Whether Claude's account should be in front afterwards. It is false for the stopped and
    // disabled accounts too, although the relay did answer for them.
    bool wallet;
    bool running = false;
  } cases[] = {
      {"not installed", false, true, nullptr, "nocli", "还没安装", "帮我装上", "install-cli", "",
       false},
      {"not configured", true, false, nullptr, "none", "还没接", "帮我接上 Claude Code", "connect",
       "", false},
      {"ok", true, true, nullptr, "ok", "能用了", "恢复成原来的样子", "restore", "", true},
      // A running agent changes only its flag.
      {"ok while running", true, true, nullptr, "ok", "能用了", "恢复成原来的样子", "restore", "",
       true, true},
      {"stopped", true, true,
       [](testing::FakeRelay& r, const std::string&) { r.account().stopped = true; }, "stopped",
       "已停用", "重新接上 Claude Code", "connect", "", false},
      {"disabled", true, true,
       [](testing::FakeRelay& r, const std::string&) { r.account().disabled = true; }, "disabled",
       "不能用", "现在用不了", "noop", "这个账户已停用，助手暂时用不了。", false},
      {"expired", true, true, [](testing::FakeRelay& r, const std::string& key) { r.revoke(key); },
       "expired", "暂时用不了", "重新接上", "connect", "", false},
      {"offline", true, true,
       [](testing::FakeRelay& r, const std::string&) {
         // Drops the balance request instead of answering it, which is how these tests make the
         // service unreachable while the relay itself keeps running.
         testing::Script s;
         s.drop = true;
         r.script("GET", "/api/install/balance", s);
       },
       "offline", "暂时用不了", "一键修好", "fix", "", false},
  };
  for (const auto& c : cases) {
    // The relay and the sets are shared by all cases. Without this reset the stopped account of
    // one case would still be stopped in the next.
    relay_.clearScripts();
    testing::Account fresh;
    fresh.id = "demo";
    relay_.account() = fresh;
    keys_.clear();
    installed_.clear();
    running_.clear();
    if (c.running) running_.insert("claude");
    // Issued even when the case has no configured key; the App learns of it through keys_ alone,
    // so "not configured" leaves it out there.
    const std::string key = relay_.keyFor("claude");
    if (c.configured) keys_["claude"] = key;
    if (c.installed) installed_.insert("claude");
    if (c.arrange) c.arrange(relay_, key);
    auto app = makeApp();
    app->partsForTesting().status.refreshStatus();
    AgentStatus r = row(*app, "claude");
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.badge, c.badge) << c.name;
    EXPECT_EQ(r.button, c.button) << c.name;
    EXPECT_EQ(r.action, c.action) << c.name;
    EXPECT_EQ(r.note, c.note) << c.name;
    EXPECT_EQ(r.configured, c.configured) << c.name;
    EXPECT_EQ(r.running, c.running) << c.name;
    const AccountSnapshot account = app->partsForTesting().account.snapshot();
    // Without a wallet both the agent and the balance must be absent, so a failed account leaves
    // no figures on display.
    EXPECT_EQ(account.walletAgent, c.wallet ? std::optional(core::Agent::Claude) : std::nullopt)
        << c.name;
    EXPECT_EQ(account.balance != nullptr, c.wallet) << c.name;
    if (c.wallet) {
      EXPECT_EQ(r.tier, "default") << c.name;
      EXPECT_FALSE(r.tiers.empty()) << c.name;
      EXPECT_EQ(account.accountLabel, "演示账户") << c.name;
    }
  }
}

// Follows one App through four refreshes. Counted from the first, the epoch goes +0 for a new
// balance, +1 for a new workspace and +2 when the wallet changes agent.
TEST_F(StatusRows, WalletMovesAndEpochFollowsTheIdentity) {
  installed_ = {"claude", "codex"};
  keys_["claude"] = relay_.keyFor("claude");
  keys_["codex"] = relay_.keyFor("codex");
  auto app = makeApp();
  // Both helpers read the account anew at each call, so they give the value after the latest
  // refresh.
  auto epoch = [&] { return app->partsForTesting().account.walletEpoch(); };
  auto walletAgent = [&] { return app->partsForTesting().account.snapshot().walletAgent; };

  app->partsForTesting().status.refreshStatus();
  // Both agents have a working key here, and Claude's account is the one put in front.
  EXPECT_EQ(walletAgent(), core::Agent::Claude);
  // Later values are compared with this one, since the steps matter and not the number the first
  // refresh arrives at.
  const auto first = epoch();

  // Same account, new balance: the epoch stays.
  relay_.account().balance = 12.0;
  app->partsForTesting().status.refreshStatus();
  EXPECT_EQ(epoch(), first);

  // The reply reports another workspace: same agent, new identity.
  relay_.account().workspace = {{"kind", "team"}, {"label", "T"}, {"team_id", 7}};
  app->partsForTesting().status.refreshStatus();
  EXPECT_EQ(epoch(), first + 1);
  {
    const auto workspace = app->partsForTesting().account.snapshot().workspace;
    ASSERT_TRUE(workspace);
    EXPECT_EQ(workspace->teamId, 7);
  }

  // Claude's key stops working: the wallet moves to Codex.
  relay_.revoke(keys_["claude"]);
  app->partsForTesting().status.refreshStatus();
  EXPECT_EQ(walletAgent(), core::Agent::Codex);
  // Losing Claude and taking up Codex happen within one refresh and count as a single step.
  EXPECT_EQ(epoch(), first + 2);
  // The row still tells what is wrong with Claude's key, although the wallet now shows Codex.
  EXPECT_EQ(row(*app, "claude").state, "expired");
}

// A refresh that finds the service out of reach keeps what was read of the
// same key's account (marked by its offline row), and never keeps it across a
// new key, another wallet agent or a restore.
TEST_F(StatusRows, AnUnreachableServiceKeepsTheSameKeysFigures) {
  // In each case a first refresh succeeds, usage and a catalog are planted, something may change,
  // and then the balance is dropped for two refreshes before the service returns.
  struct Case {
    const char* name;
    // Runs after the first refresh and before the relay drops the balance.
    std::function<void(App& app)> between;
    // Whether the planted usage and catalog, and with them the epoch, should outlast the outage.
    bool kept;
  } cases[] = {
      {"the same key", nullptr, true},
      {"another key of the same agent",
       [this](App&) { keys_["claude"] = relay_.keyFor("claude", "other"); }, false},
      {"the settings restored", [](App& app) { app.partsForTesting().account.clearWallet(); },
       false},
      {"the key removed", [this](App&) { keys_.erase("claude"); }, false},
  };
  for (const auto& c : cases) {
    relay_.clearScripts();
    // Called for its effect on the relay; the second case asks for a key of this account.
    relay_.account("other");
    installed_ = {"claude"};
    // Set again for each case because earlier ones replace or erase the key.
    keys_ = {{"claude", relay_.keyFor("claude")}};
    auto app = makeApp();
    app->partsForTesting().status.refreshStatus();
    {
      // Takes the snapshot the refresh produced, adds to it and puts it back whole, so the wallet
      // agent and account fields stay as they were read. The cost "3.20" and the model name serve
      // as marks to recognize the kept data later.
      AccountSnapshot s = app->partsForTesting().account.snapshot();
      ASSERT_EQ(s.walletAgent, core::Agent::Claude) << c.name;
      UsageSnapshot usage;
      usage.range = "24h";
      usage.costCny = "3.20";
      s.usage = std::make_shared<const UsageSnapshot>(usage);
      DesktopCatalogPayload catalog;
      catalog.agent = "claude";
      catalog.defaultModel = "claude-sonnet-4-5";
      s.catalogs[core::Agent::Claude] = std::make_shared<const DesktopCatalogPayload>(catalog);
      app->partsForTesting().account.setForTesting(s);
    }
    // Read after planting and before the change, so a step caused by clearWallet itself is counted
    // as well.
    const auto epoch = app->partsForTesting().account.walletEpoch();
    if (c.between) c.between(*app);
    testing::Script drop;
    drop.drop = true;
    relay_.script("GET", "/api/install/balance", drop);
    // Twice: a second refresh that still cannot reach the service keeps them too.
    for (int i = 0; i < 2; ++i) app->partsForTesting().status.refreshStatus();

    const AccountSnapshot s = app->partsForTesting().account.snapshot();
    // With its key erased the row is decided locally as not connected, so "offline" is not
    // expected of it.
    if (keys_.contains("claude")) {
      EXPECT_EQ(row(*app, "claude").state, "offline") << c.name;
    }
    // Balance, label and today's usage go in every case, kept or not: an unreachable service must
    // not leave an old balance looking current.
    EXPECT_EQ(s.balance, nullptr) << c.name;
    EXPECT_EQ(s.accountLabel, "") << c.name;
    EXPECT_FALSE(s.today) << c.name;
    if (c.kept) {
      EXPECT_EQ(s.walletEpoch, epoch) << c.name;
      ASSERT_TRUE(s.usage) << c.name;
      EXPECT_EQ(s.usage->costCny, "3.20") << c.name;
      ASSERT_TRUE(s.catalogs.contains(core::Agent::Claude)) << c.name;
      EXPECT_EQ(s.catalogs.at(core::Agent::Claude)->defaultModel, "claude-sonnet-4-5") << c.name;
    } else {
      // No exact step is expected, because two refreshes have run and each one that shows no
      // wallet may move the epoch.
      EXPECT_GT(s.walletEpoch, epoch) << c.name;
      EXPECT_FALSE(s.usage) << c.name;
      EXPECT_TRUE(s.catalogs.empty()) << c.name;
    }

    // The service back: the same account is in front again, under the same
    // epoch when its figures were kept.
    relay_.clearScripts();
    // Puts back a key of the first account, which the cases that switched or erased it need before
    // the label can match again.
    keys_ = {{"claude", relay_.keyFor("claude")}};
    app->partsForTesting().status.refreshStatus();
    const AccountSnapshot back = app->partsForTesting().account.snapshot();
    EXPECT_EQ(back.accountLabel, "演示账户") << c.name;
    EXPECT_NE(back.balance, nullptr) << c.name;
    // The full refresh brings the balance back but no usage, so usage found here can only be the
    // planted one that survived the outage.
    EXPECT_EQ(back.usage != nullptr, c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(back.walletEpoch, epoch) << c.name;
    }
  }
}

// A tool that appears or disappears after an install rewrites the row's whole
// wording, so its control always matches its state; rows whose tool is still
// there keep what the last refresh found.
TEST_F(StatusRows, LocalRefreshRewritesTheWholeRow) {
  // The two agents start as opposites: Claude has a key and no tool, Codex a tool and no key.
  keys_["claude"] = relay_.keyFor("claude");
  installed_ = {"codex"};
  auto app = makeApp();
  app->partsForTesting().status.refreshStatus();
  ASSERT_EQ(row(*app, "claude").action, "install-cli");
  ASSERT_EQ(row(*app, "codex").state, "none");

  // Claude's tool arrives: a configured row is not yet checked, so it reads
  // as not connected until the next full refresh.
  installed_ = {"claude", "codex"};
  // Looks at the tools and keys again without asking for a balance, so it cannot tell whether
  // Claude's key works.
  app->partsForTesting().status.desktopLocalRefresh();
  AgentStatus claude = row(*app, "claude");
  EXPECT_EQ(claude.state, "none");
  EXPECT_EQ(claude.badge, "还没接");
  EXPECT_EQ(claude.button, "帮我接上 Claude Code");
  EXPECT_EQ(claude.action, "connect");
  // The flags follow the machine even while the text says not connected: both are true, yet the
  // state is "none".
  EXPECT_TRUE(claude.installed);
  EXPECT_TRUE(claude.configured);
  AgentStatus codex = row(*app, "codex");
  EXPECT_EQ(codex.state, "none");
  EXPECT_EQ(codex.button, "帮我接上 Codex");

  // A working row whose tool was removed offers the install and keeps its
  // tier; the other row is left as it was.
  app->partsForTesting().status.refreshStatus();
  // The full refresh has now read the balance, which turns the same key and tool from "none" into
  // "ok" and fills in the tier checked below.
  ASSERT_EQ(row(*app, "claude").state, "ok");
  installed_ = {"codex"};
  app->partsForTesting().status.desktopLocalRefresh();
  claude = row(*app, "claude");
  EXPECT_EQ(claude.state, "nocli");
  EXPECT_EQ(claude.badge, "还没安装");
  EXPECT_EQ(claude.button, "帮我装上");
  EXPECT_EQ(claude.action, "install-cli");
  EXPECT_FALSE(claude.installed);
  EXPECT_EQ(claude.tier, "default");
  EXPECT_EQ(row(*app, "codex").button, "帮我接上 Codex");
}

// Checks when the stored client credential may supply the wallet: with no agent configured it
// does, and a single configured agent is enough to stop it.
TEST_F(StatusRows, ClientCredentialWalletOnlyWithNothingConfigured) {
  // Written for the temporary home before the App is made, so the first refresh can already find
  // it.
  ASSERT_TRUE(writeClientAuth(readMachine(), relay_.origin(), relay_.clientAuthFor()));
  installed_ = {"claude"};
  auto app = makeApp();
  app->partsForTesting().status.refreshStatus();
  {
    const AccountSnapshot account = app->partsForTesting().account.snapshot();
    // The account is shown without an agent in front, so a missing walletAgent does not mean that
    // there is no balance.
    EXPECT_EQ(account.walletAgent, std::nullopt);
    EXPECT_EQ(account.accountLabel, "演示账户");
    EXPECT_NE(account.balance, nullptr);
  }
  const auto before = app->partsForTesting().account.walletEpoch();
  app->partsForTesting().status.refreshStatus();
  // The same credential gives the same identity, so repeating the refresh leaves the epoch alone.
  EXPECT_EQ(app->partsForTesting().account.walletEpoch(), before);

  // A configured agent that is not installed still blocks the credential's
  // wallet: with nothing shown, every refresh moves the epoch on.
  keys_["codex"] = relay_.keyFor("codex");
  app->partsForTesting().status.refreshStatus();
  EXPECT_EQ(row(*app, "codex").state, "nocli");
  const AccountSnapshot account = app->partsForTesting().account.snapshot();
  EXPECT_EQ(account.accountLabel, "");
  EXPECT_EQ(account.balance, nullptr);
  // One refresh has run since the last reading, and it took the credential's account away, hence a
  // single step.
  EXPECT_EQ(account.walletEpoch, before + 1);
}

}  // namespace
}  // namespace qv::runtime
