/*
 * Pins down the state line: its exact JSON bytes, and which moment each of its parts comes from.
 * The fixture tests seed a real App through partsForTesting(), build a DesktopState with
 * desktopState(), and mostly compare the written text, passing it through one StateTexts that
 * lives as long as the test. Seeding therefore has to come before the build under test, and the
 * environment has to be set before the machine is read. The closing byte-for-byte test needs no
 * App: it fills DesktopState by hand and writes it with and without kept texts, so both paths must
 * agree. A few tests leave the JSON aside and check the status overlay and random hex directly.
 */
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

// A catalog model with its id alone, the rest as a reply leaves it.
DesktopCatalogModel modelNamed(std::string id) {
  // Members left at their defaults are dropped by the writer, so a model made here for "kimi"
  // comes out as {"id":"kimi"} in the expected lines below.
  DesktopCatalogModel m;
  m.id = std::move(id);
  return m;
}

using ::testing::HasSubstr;
using ::testing::Not;

// Every test gets its own home folder, so the work-folder part of the state
// is predictable and nothing of the developer's own files is read.
class StateTest : public ::testing::Test {
 protected:
  // Runs before the test body, and the bodies call readMachine() themselves, so the machine is
  // read with these variables in place. Moving readMachine() into a member initializer would read
  // it too early.
  void SetUp() override {
    env_.set("RELAY_HOME", home_.path());
    // The client credential lives under HOME, not RELAY_HOME.
    env_.set("HOME", home_.path());
    // By its standard this variable takes precedence over the .config folder under HOME, so a
    // value from the developer's shell could lead lookups out of the temporary home.
    env_.set("XDG_CONFIG_HOME", nullptr);
  }

  // Fixed values, so that expected strings do not depend on the computer running the tests. The
  // hooks are left unset; a test that needs one (ToolSnapshot, InstallDiagnostics, OfficialLogin)
  // sets it on its own copy before calling newApp. Origin has to stay equal to the address the
  // credential test stores under.
  static Env quietEnv() {
    Env env;
    env.GOOS = "darwin";
    env.OSLabel = "macOS 14.5";
    env.Origin = "https://relay.example";
    env.Web = env.Origin;
    return env;
  }

  // Through texts kept between builds, as the protocol server writes them.
  std::string json(App& app) {
    JsonWriter w;
    writeJson(w, app.desktopState(), texts_);
    return w.take();
  }

  // One per test, since the fixture is built anew for each. A test that calls json() several times
  // therefore meets texts kept from its earlier builds, which the report test relies on.
  StateTexts texts_;
  qv::testing::TempDir home_;
  // Declared after home_ and so destroyed before it: the folder object outlives the scope of the
  // variables that point into it. Keep this order.
  qv::testing::ScopedEnv env_;
};

// The object of an App nobody touched yet: the keys that are always present,
// in their order, and nothing else.
TEST_F(StateTest, FreshAppPublishesOnlyTheAlwaysPresentKeys) {
  auto app = newApp(quietEnv(), std::make_shared<const Machine>(readMachine()));
  app->setAppVersion("0.2.0-beta.14");

  // The expected line is assembled in pieces because the folder, the contact details and the
  // report are known only at run time. The empty status list is written as null, whereas other
  // empty members, such as tools and prompts, lose their key altogether.
  std::string expected = R"({"view":{"screen":"home"},"statuses":null,"workDir":)";
  appendJsonString(expected, home_.path() + "/quorvantix-workspace");
  expected += R"(,"walletEpoch":0,"version":"0.2.0-beta.14","os":"macOS 14.5","authorized":false,)";
  // Taken from the app itself, so the test holds with or without a contact configured. The two
  // texts are joined in without escaping, which works only while they contain nothing JSON has to
  // escape.
  const SupportContact& support = app->partsForTesting().supportContact;
  expected += std::string(R"("support":)") + (support.offered() ? "true" : "false");
  if (!support.qq().empty()) expected += R"(,"qq":")" + support.qq() + "\"";
  if (!support.email().empty()) expected += R"(,"email":")" + support.email() + "\"";
  expected += R"(,"report":)";
  // Rendered here and again inside json() below, so the two reports must be equal: nothing that
  // feeds the report may be changed between these lines.
  appendJsonString(expected, app->partsForTesting().report.supportReport());
  expected += R"(,"toolUpdates":{"checking":false}})";
  EXPECT_EQ(json(*app), expected);
}

TEST_F(StateTest, AStoredClientCredentialMakesTheAppAuthorized) {
  auto machine = std::make_shared<const Machine>(readMachine());
  // Stored before the App exists, and under the same origin as quietEnv() gives it; with another
  // origin this would be a credential for a different service.
  ASSERT_TRUE(writeClientAuth(*machine, "https://relay.example", "cred-123"));
  auto app = newApp(quietEnv(), machine);
  EXPECT_TRUE(app->desktopState().authorized);
  // Read once: a credential removed later is still the cached one.
  ASSERT_TRUE(removeClientAuth(*machine, "https://relay.example"));
  // The build a few lines up has already seen the credential, so deleting it from disk no longer
  // shows. Without that earlier build the test would not tell a cached answer from a fresh read.
  EXPECT_TRUE(app->desktopState().authorized);
}

TEST_F(StateTest, OmissionRulesEscapesAndKeyOrder) {
  Env env = quietEnv();
  // Supplies the tools part of the line. Its failure record leaves retryable unset and the
  // expected text still has "retryable":false, so that flag is written even when false, unlike the
  // flags that are dropped.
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
  auto app = newApp(env, std::make_shared<const Machine>(readMachine()));
  {
    // Starts from the app's own snapshot and stores the changed copy back, so members not touched
    // here keep the values the App began with.
    AccountSnapshot seeded = app->partsForTesting().account.snapshot();
    AgentStatus row;
    row.agent = "claude";
    row.name = "Claude Code";
    row.state = "ok";
    row.badge = "能用了";
    row.tiers = {TierOption{.name = "a", .label = "A<&>", .recommended = true}};
    seeded.statuses.push_back(row);
    // Mixes members that are set with ones at their defaults: low is written, the empty hint and
    // the false red are not. In the workspace below, teamId 0 is dropped in the same way.
    seeded.balance = std::make_shared<Balance>(
        Balance{.text = "余额 ¥5.00", .low = true, .hint = "", .red = false});
    seeded.workspace = WorkspaceInfo{.kind = "personal", .label = "me", .teamId = 0};
    seeded.walletEpoch = 7;
    app->partsForTesting().account.setForTesting(seeded);
    View view = app->view();
    // Key order is by byte value, not alphabetical: 'A' is 0x41, 'a' is 0x61 and 'z' is 0x7A,
    // which gives Alpha, alpha, zeta however the map is filled.
    view.data = {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}};
    view.line = "<b>&</b>";
    app->show(view);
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
  // The quotes belong to the pattern. A quote inside a JSON text is written with a backslash
  // before it, so these patterns can match a real key but not the same word quoted within the
  // report.
  EXPECT_THAT(s, Not(HasSubstr("\"today\"")));
  EXPECT_THAT(s, Not(HasSubstr("\"usage\"")));
  EXPECT_THAT(s, Not(HasSubstr("\"accountLabel\"")));
  EXPECT_THAT(s, Not(HasSubstr("\"installTasks\"")));
  // The whole line must stay one valid JSON object.
  EXPECT_TRUE(parseJson(s).has_value());
}

TEST_F(StateTest, MapsAreWrittenInByteOrderWhateverTheInsertionOrder) {
  auto app = newApp(quietEnv(), std::make_shared<const Machine>(readMachine()));
  auto catalog = [](const char* agent) {
    auto c = std::make_shared<DesktopCatalogPayload>();
    c->agent = agent;
    return c;
  };
  {
    AccountSnapshot seeded = app->partsForTesting().account.snapshot();
    // Filled in reverse, codex first, as is the MCP cache below. The line must still put claude
    // first, because 'l' sorts before 'o'.
    seeded.catalogs[core::Agent::Codex] = catalog("codex");
    seeded.catalogs[core::Agent::Claude] = catalog("claude");
    app->partsForTesting().account.setForTesting(seeded);
  }
  MCPServer server;
  server.id = "m-000000000001";
  server.name = "fs";
  server.type = "stdio";
  server.command = "npx";
  // The names are also given out of order, and come out as A, then TOKEN. Both values must be
  // blanked, not just the one that looks like a secret.
  server.env = {{"TOKEN", "secret-value"}, {"A", "b"}};
  app->partsForTesting().extensionCaches.cacheMCP("codex", {server});
  app->partsForTesting().extensionCaches.cacheMCP("claude", {});
  // An empty prompt list is carried as null, an empty MCP list as [].
  app->partsForTesting().extensionCaches.cachePrompts("claude", {});
  app->partsForTesting().extensionCaches.cachePrompts(
      "codex", {Prompt{"p-000000000001", "n", "c", true, "t"}});

  std::string s = json(*app);
  EXPECT_THAT(s, HasSubstr(R"("prompts":{"claude":null,"codex":[{"id":"p-000000000001",)"
                           R"("name":"n","content":"c","enabled":true,"updatedAt":"t"}]})"));
  // The pattern includes the first catalog fields because "claude" is also a key under prompts and
  // mcp; a search for the name alone could find one of those instead.
  auto claude = s.find(R"("claude":{"enabled":false,"version":0,"agent":"claude")");
  auto codex = s.find(R"("codex":{"enabled":false,"version":0,"agent":"codex")");
  // Both searches must succeed before the positions are compared. A failed find gives npos, the
  // largest size_t, so a missing codex entry would otherwise pass as coming after claude.
  ASSERT_NE(claude, std::string::npos) << s;
  ASSERT_NE(codex, std::string::npos) << s;
  EXPECT_LT(claude, codex);
  // Secret values never leave the engine: the names stay, the values go.
  EXPECT_THAT(
      s,
      HasSubstr(R"("mcp":{"claude":[],"codex":[{"id":"m-000000000001","name":"fs",)"
                R"("type":"stdio","command":"npx","env":{"A":"","TOKEN":""},"enabled":false}]})"));
  // Searches the whole line, so the value may not turn up in another part either, the support
  // report included.
  EXPECT_THAT(s, Not(HasSubstr("secret-value")));
}

// A refresh that lands right after the line read the account shows in the
// next line whole and in this one not at all: the rows, the wallet, the
// workspace, the epoch and the report of one line come from one moment.
TEST_F(StateTest, ARefreshAfterTheAccountIsReadCannotTearTheLine) {
  auto app = newApp(quietEnv(), std::make_shared<const Machine>(readMachine()));
  auto rowWith = [](std::string badge) {
    AgentStatus row;
    row.agent = "claude";
    row.name = "Claude Code";
    row.state = "ok";
    row.badge = std::move(badge);
    return row;
  };
  {
    AccountSnapshot seeded = app->partsForTesting().account.snapshot();
    seeded.statuses = {rowWith("旧的一刻")};
    seeded.balance = std::make_shared<Balance>(
        Balance{.text = "余额 ¥1.00", .low = false, .hint = "", .red = false});
    seeded.walletAgent = core::Agent::Claude;
    seeded.walletKey = "claude||0|old";
    seeded.walletEpoch = 3;
    seeded.accountLabel = "old";
    seeded.workspace = WorkspaceInfo{.kind = "personal", .label = "me", .teamId = 0};
    app->partsForTesting().account.setForTesting(seeded);
  }
  // Differs from the seeded account in the balance, label and workspace, and the refreshed row has
  // another badge, so a part taken from the wrong moment is recognisable by its value.
  WalletReading newer;
  newer.agent = core::Agent::Claude;
  newer.balance = Balance{.text = "余额 ¥2.00", .low = false, .hint = "", .red = false};
  newer.meta = BalanceMeta{.accountLabel = "new",
                           .workspace = WorkspaceInfo{.kind = "team", .label = "t", .teamId = 7},
                           .today = std::nullopt};
  bool refreshed = false;
  // Installed only after the seeding, whose own snapshot() call could otherwise use up the single
  // refresh. The flag is set before applyRefresh, so the hook does nothing if it is entered again,
  // and the epoch moves just once, from 3 to 4. The lambda holds references to locals, which
  // therefore have to outlive the builds below.
  app->partsForTesting().account.setAfterSnapshotForTesting([&] {
    if (refreshed) return;
    refreshed = true;
    app->partsForTesting().account.applyRefresh({rowWith("新的一刻")}, newer);
  });

  // Every part of a line is of one moment.
  struct Moment {
    const char *badge, *balance, *label, *kind;
    std::uint64_t epoch;
    // The report spells the workspace kind out in words, so it needs its own expected text:
    // "personal" in the record is 个人工作区 there.
    const char* kindWords;
  };
  // The ASSERT checks guard the index and the dereferences after them. Inside a lambda a failed
  // ASSERT leaves only the lambda, so the test goes on to the other moment; the trace says by its
  // label which one failed.
  const auto expectMoment = [](const DesktopState& s, const Moment& m) {
    SCOPED_TRACE(m.label);
    ASSERT_EQ(s.statuses.size(), 1u);
    EXPECT_EQ(s.statuses[0].badge, m.badge);
    ASSERT_NE(s.balance, nullptr);
    EXPECT_EQ(s.balance->text, m.balance);
    EXPECT_EQ(s.accountLabel, m.label);
    ASSERT_TRUE(s.workspace.has_value());
    EXPECT_EQ(s.workspace->kind, m.kind);
    EXPECT_EQ(s.walletEpoch, m.epoch);
    EXPECT_THAT(s.report, HasSubstr(std::string("Claude Code：") + m.badge));
    EXPECT_THAT(s.report, HasSubstr(std::string("工作区类型：") + m.kindWords));
  };

  // This build triggers the refresh halfway through and must still show the old moment throughout.
  // The check that follows proves the hook really ran; without it, the test could pass with no
  // refresh at all.
  const DesktopState before = app->desktopState();
  ASSERT_TRUE(refreshed);
  expectMoment(before, {"旧的一刻", "余额 ¥1.00", "old", "personal", 3, "个人工作区"});
  expectMoment(app->desktopState(), {"新的一刻", "余额 ¥2.00", "new", "team", 4, "团队工作区"});
}

// The report is rebuilt with every state object and its escaped text is kept
// between builds: each build carries the report of that moment, also when it
// changes back to an earlier one.
TEST_F(StateTest, EveryBuildCarriesTheReportOfItsMoment) {
  Env env = quietEnv();
  auto log = std::make_shared<std::string>();
  // The hook keeps the shared pointer and not a copy of the text, so assigning to *log later
  // changes what the already built App reports.
  env.InstallDiagnostics = [log](core::Agent agentEnum) {
    const std::string agent(core::agentId(agentEnum));
    return agent + ":" + *log;
  };
  auto app = newApp(env, std::make_shared<const Machine>(readMachine()));
  // The log grows, returns to its first text and then becomes empty. The return catches a kept
  // text that is replaced only when the report gets longer, and the empty log catches one that is
  // never cleared.
  for (const char* text :
       {"{\"line\":1}\n", "{\"line\":1}\n{\"line\":2}\n", "{\"line\":1}\n", ""}) {
    *log = text;
    // Escaped afresh on each pass, without the kept texts, and then looked for in the line that
    // does use them.
    std::string expected = R"("report":)";
    appendJsonString(expected, app->partsForTesting().report.supportReport());
    EXPECT_THAT(json(*app), HasSubstr(expected)) << text;
  }
}

// applyDesktopCheck over the rows it may change and the ones it must not.
TEST_F(StateTest, ApplyDesktopCheckOverlaysTheLastCheck) {
  struct Case {
    const char* name;
    std::string state;
    bool officialLogin;
    // The key the recorded check was made with; the member key further down is the one in use when
    // the overlay is applied. A check counts only when the two agree.
    std::string checkKey;
    std::optional<Error> checkErr;
    std::string key;
    std::string wantState, wantBadge, wantButton, wantAction;
  };
  // With matching keys, the kind of error picks the state: errNetwork gives offline and errExpired
  // gives expired. An official login turns an ok row into conflict even after a passed check. With
  // the check made under "old" and the key now "new", the failure is ignored and the row stays ok.
  // The last case has both a login and a failed check, and a nocli row still does not change.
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
    env.OfficialLogin = [login](core::Agent) { return login; };
    // A new App per case, so that a check recorded for one case cannot affect the next.
    auto app = newApp(env, std::make_shared<const Machine>(readMachine()));
    app->partsForTesting().connection.recordCheck(core::Agent::Claude,
                                                  DesktopConnectionCheck{c.checkKey, c.checkErr});
    AgentStatus row;
    row.agent = "claude";
    row.state = c.state;
    row.tier = "t";
    // Builds the row as it stands before the overlay. In the cases that expect no change, the
    // wanted texts are the ones set here.
    if (c.state == "ok") {
      row.badge = "能用了";
      row.button = "恢复成原来的样子";
      row.action = "restore";
    } else {
      row.badge = "还没安装";
      row.button = "帮我装上";
      row.action = "install-cli";
    }
    // Edits the row in place, so the expectations read the same object. The tier must survive in
    // each case, including those where state, badge and button are replaced.
    app->partsForTesting().status.applyDesktopCheck(core::Agent::Claude, row, c.key);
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
  // Both results can be empty, so they are checked before being dereferenced. The pattern has to
  // match the whole text, which fixes the length: 16 bytes at two digits each make 32.
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
}

// The account records of the state line, byte for byte: keys in field order,
// the members left out when empty, zero or false, the protocol's escapes in
// every text, integers of any size. One state with every member set and one
// with the records present but all their optional members empty.
TEST(StateLine, AccountRecordsKeepTheirBytes) {
  const std::string awkward = "<a&b>\t\"q\"\\ 中文\x01";
  auto busy = [&] {
    DesktopState s;
    AgentStatus row;
    row.agent = "claude";
    row.tier = "pro";
    row.tiers = {TierOption{.name = "pro", .label = awkward, .recommended = true},
                 TierOption{.name = "free", .label = "免费", .recommended = false}};
    s.statuses.push_back(row);
    s.balance = std::make_shared<const Balance>(
        Balance{.text = "余额 ¥128.50", .low = true, .hint = awkward, .red = true});
    s.accountLabel = "user@example.test";
    // A negative id shows that only zero is left out, not anything below one. The context window
    // of -1 further down checks the same for models.
    s.workspace = WorkspaceInfo{.kind = "team", .label = awkward, .teamId = -42};
    // Nine thousand million does not fit in 32 bits, so a narrower integer anywhere on the way to
    // the text would change the number. The INT64_MAX and INT64_MIN values in the usage record
    // test both ends of the 64-bit range.
    s.today = TodayUsageSummary{.costCny = "3.21", .requests = 140, .tokens = 9'000'000'000};
    auto usage = std::make_shared<UsageSnapshot>();
    *usage = UsageSnapshot{
        .range = "90d",
        .costCny = "0.10",
        .requests = 2,
        .tokens = INT64_MAX,
        .promptTokens = 10,
        .completionTokens = 20,
        .heatmap = {{"2026-12-01", 1, 5, "0.1"}, {"2026-11-30", 0, 0, awkward}},
        .logs = {{9, 1765000000123, awkward, 1, 2, " 0.01", 300}, {INT64_MIN, 0, "", 0, 0, "", 0}}};
    s.usage = usage;
    auto claude = std::make_shared<DesktopCatalogPayload>();
    claude->enabled = true;
    claude->source = "remote";
    claude->version = 12345678901;
    claude->agent = "claude";
    claude->tier = "pro";
    claude->defaultModel = "claude-x";
    claude->activeModel = "claude-y";
    claude->claudeMode = "slots";
    claude->claudeSlots = ClaudeSlots{"claude-x", "s", awkward, "h"};
    DesktopCatalogModel kimi;
    kimi.id = "kimi";
    kimi.isCnAlternative = true;
    claude->cnAlternatives = {kimi};
    claude->models = {DesktopCatalogModel{.id = "claude-x",
                                          .displayName = awkward,
                                          .vendor = "vendor",
                                          .contextWindow = 200000,
                                          .visibility = "hide",
                                          .isLatest = true,
                                          .isRecommended = true,
                                          .isCnAlternative = true,
                                          .roleLabel = "主力"},
                      modelNamed("kimi")};
    s.catalogs["claude"] = claude;
    auto codex = std::make_shared<DesktopCatalogPayload>();
    codex->agent = "codex";
    DesktopCatalogModel gpt = modelNamed("gpt");
    gpt.contextWindow = -1;
    codex->models = {gpt};
    s.catalogs["codex"] = codex;
    // A catalog entry with no record behind it. The expected line has no "none" key, so a null
    // pointer is skipped and not written as null.
    s.catalogs["none"] = nullptr;
    return s;
  };
  // The records exist but hold only defaults, which shows the keys that stay regardless:
  // "low":false in the balance, empty name and label in a tier, and [] for heatmap, logs and
  // models. A record that is absent loses its whole key instead.
  auto sparse = [] {
    DesktopState s;
    AgentStatus row;
    row.tiers = {TierOption{}};
    s.statuses.push_back(row);
    s.balance = std::make_shared<const Balance>();
    s.workspace = WorkspaceInfo{};
    s.today = TodayUsageSummary{};
    s.usage = std::make_shared<const UsageSnapshot>();
    s.catalogs["claude"] = std::make_shared<const DesktopCatalogPayload>();
    return s;
  };
  struct Case {
    const char* name;
    DesktopState state;
    std::string line;
  };
  // The array keeps both states, and the records they share, alive through the whole loop, so the
  // second case's records cannot sit at addresses freed by the first.
  const Case cases[] = {
      {"busy", busy(),
       R"({"view":{"screen":""},"statuses":[{"installed":false,"configured":false,)"
       R"("running":false,"agent":"claude","name":"","badge":"","state":"","button":"",)"
       R"("action":"","tier":"pro","tiers":[{"name":"pro",)"
       R"("label":"\u003ca\u0026b\u003e\t\"q\"\\ 中文\u0001","recommended":true},)"
       R"({"name":"free","label":"免费"}]}],"balance":{"text":"余额 ¥128.50","low":true,)"
       R"("hint":"\u003ca\u0026b\u003e\t\"q\"\\ 中文\u0001","red":true},)"
       R"("accountLabel":"user@example.test","workspace":{"kind":"team",)"
       R"("label":"\u003ca\u0026b\u003e\t\"q\"\\ 中文\u0001","teamId":-42},)"
       R"("today":{"costCny":"3.21","requests":140,"tokens":9000000000},)"
       R"("usage":{"range":"90d","costCny":"0.10","requests":2,)"
       R"("tokens":9223372036854775807,"promptTokens":10,"completionTokens":20,)"
       R"("heatmap":[{"date":"2026-12-01","requests":1,"tokens":5,"costCny":"0.1"},)"
       R"({"date":"2026-11-30","requests":0,"tokens":0,)"
       R"("costCny":"\u003ca\u0026b\u003e\t\"q\"\\ 中文\u0001"}],"logs":[{"id":9,)"
       R"("createdAt":1765000000123,"model":"\u003ca\u0026b\u003e\t\"q\"\\ 中文\u0001",)"
       R"("promptTokens":1,"completionTokens":2,"costCny":" 0.01","useTimeMs":300},)"
       R"({"id":-9223372036854775808,"createdAt":0,"model":"","promptTokens":0,)"
       R"("completionTokens":0,"costCny":"","useTimeMs":0}]},"walletEpoch":0,)"
       R"("catalogs":{"claude":{"enabled":true,"source":"remote","version":12345678901,)"
       R"("agent":"claude","tier":"pro","default_model":"claude-x",)"
       R"("active_model":"claude-y","claude_mode":"slots",)"
       R"("claude_slots":{"primary":"claude-x","sonnet":"s",)"
       R"("opus":"\u003ca\u0026b\u003e\t\"q\"\\ 中文\u0001","haiku":"h"},)"
       R"("cn_alternatives":[{"id":"kimi","is_cn_alternative":true}],)"
       R"("models":[{"id":"claude-x",)"
       R"("display_name":"\u003ca\u0026b\u003e\t\"q\"\\ 中文\u0001","vendor":"vendor",)"
       R"("context_window":200000,"visibility":"hide","is_latest":true,)"
       R"("is_recommended":true,"is_cn_alternative":true,"role_label":"主力"},)"
       R"({"id":"kimi"}]},"codex":{"enabled":false,"version":0,"agent":"codex",)"
       R"("tier":"","default_model":"","models":[{"id":"gpt","context_window":-1}]}},)"
       R"("version":"","os":"","authorized":false,"support":false,)"
       R"("toolUpdates":{"checking":false}})"},
      {"sparse", sparse(),
       R"({"view":{"screen":""},"statuses":[{"installed":false,"configured":false,)"
       R"("running":false,"agent":"","name":"","badge":"","state":"","button":"",)"
       R"("action":"","tiers":[{"name":"","label":""}]}],"balance":{"text":"",)"
       R"("low":false},"workspace":{"kind":"","label":""},"today":{"costCny":"",)"
       R"("requests":0,"tokens":0},"usage":{"range":"","costCny":"","requests":0,)"
       R"("tokens":0,"promptTokens":0,"completionTokens":0,"heatmap":[],"logs":[]},)"
       R"("walletEpoch":0,"catalogs":{"claude":{"enabled":false,"version":0,"agent":"",)"
       R"("tier":"","default_model":"","models":[]}},"version":"","os":"",)"
       R"("authorized":false,"support":false,"toolUpdates":{"checking":false}})"},
  };
  // Kept texts are shared by every line below: each case's records are new
  // to them once and kept the second time, and the second case's records
  // must not be taken for the first's.
  StateTexts kept;
  for (const auto& c : cases) {
    // Written without kept texts, as the reference: if this passes and a round below fails, the
    // fault is in the keeping and not in the format.
    EXPECT_EQ(qv::toJson(c.state), c.line) << c.name;
    for (int round = 0; round < 2; ++round) {
      JsonWriter w;
      writeJson(w, c.state, kept);
      EXPECT_EQ(w.str(), c.line) << c.name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace qv::runtime
