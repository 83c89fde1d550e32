/*
 * Checks the support report's text from its greeting to its last line. No refresh or network reply
 * is used: each test builds an App, plants the last check in the connection and rows or a
 * workspace in the account, and then asks the report for its lines. The texts are compared
 * literally, so a changed label, order or line break fails here.
 */
#include "runtime/state/support_report.h"

#include <gtest/gtest.h>

#include "runtime/app/app.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {
namespace {

// The agent must be an id parseAgent knows, since value() has no fallback. An empty tier leaves
// the "（线路：…）" part off the line.
AgentStatus row(std::string agent, std::string badge, std::string tier = "") {
  AgentStatus r;
  r.agent = agent;
  r.name = core::agentName(core::parseAgent(agent).value());
  r.badge = std::move(badge);
  r.tier = std::move(tier);
  return r;
}

TEST(SupportReport, ConnectedClaudeAndMissingCodex) {
  Env env;
  env.OSLabel = "Debian GNU/Linux 12";
  env.InstallDiagnostics = [](core::Agent agentEnum) {
    const std::string agent(core::agentId(agentEnum));
    return "[" + agent + " log]";
  };
  auto app = newApp(env, std::make_shared<const Machine>(readMachine()));
  app->setAppVersion("0.2.0-beta.14");
  {
    app->partsForTesting().connection.setLastForTesting(
        LastCheck{.check = "刚刚通过", .reason = ""});
    // Replaces the rows alone and keeps the other fields of the new App's account.
    AccountSnapshot seeded = app->partsForTesting().account.snapshot();
    seeded.statuses = {row("claude", "可以用了", "均衡"), row("codex", "还没安装")};
    app->partsForTesting().account.setForTesting(seeded);
  }
  // The empty reason and the missing workspace add no lines, and one line break separates the two
  // logs.
  EXPECT_EQ(app->partsForTesting().report.supportReport(),
            "你好，我在用「Quorvantix」时遇到了问题。\n\n"
            "电脑：Debian GNU/Linux 12\n"
            "软件：0.2.0-beta.14\n"
            "上次检查：刚刚通过\n"
            "Claude Code：可以用了（线路：均衡）\n"
            "Codex：还没安装\n\n"
            "安装诊断（不含密钥）：\n"
            "[claude log]\n"
            "[codex log]");
}

// An unknown code still gets its line, with no words after the label. The workspace kind is
// compared exactly, so "Team" counts as personal.
TEST(SupportReport, DiagnosticLines) {
  struct Case {
    const char* name;
    std::string reason;
    std::optional<WorkspaceInfo> workspace;
    std::vector<std::string> wantTail;  // the lines after "上次检查："
  } cases[] = {
      {"known failure code", "config-write-failed", std::nullopt, {"出错原因：没能写好设置"}},
      {"unknown failure code", "weird", std::nullopt, {"出错原因："}},
      {"team workspace",
       "",
       WorkspaceInfo{.kind = "team", .label = "t", .teamId = 7},
       {"工作区类型：团队工作区"}},
      {"other workspace kind",
       "",
       WorkspaceInfo{.kind = "Team", .label = "", .teamId = 0},
       {"工作区类型：个人工作区"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = newApp(Env{}, std::make_shared<const Machine>(readMachine()));
    app->partsForTesting().connection.setLastForTesting(LastCheck{.check = "", .reason = c.reason});
    AccountSnapshot seeded = app->partsForTesting().account.snapshot();
    seeded.workspace = c.workspace;
    app->partsForTesting().account.setForTesting(seeded);
    auto lines = app->partsForTesting().report.diagLines();
    // Three lines come first: computer, software and last check. A shorter list must stop the test
    // here, before the index and the iterator below run past its end.
    ASSERT_EQ(lines.size(), 3 + c.wantTail.size());
    EXPECT_EQ(lines[2], "上次检查：还没检查");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), c.wantTail);
  }
}

TEST(SupportReport, WithoutInstallDiagnosticsEndsWithTheLastLine) {
  // The report calls InstallDiagnostics for each agent without testing that it is set, so this
  // relies on a default Env supplying one that returns empty logs.
  auto app = newApp(Env{}, std::make_shared<const Machine>(readMachine()));
  std::string report = app->partsForTesting().report.supportReport();
  // Sizes are in bytes, which suits the comparison of the same text. A trailing line break or an
  // empty diagnostics section would fail it.
  EXPECT_EQ(report.substr(report.size() - std::string("上次检查：还没检查").size()),
            "上次检查：还没检查");
}

}  // namespace
}  // namespace qv::runtime
