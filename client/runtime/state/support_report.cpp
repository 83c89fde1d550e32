#include "runtime/state/support_report.h"

namespace qv::runtime {
namespace {

// The words for a failure code of the connection flow; another code has none.
std::string reasonWords(const std::string& code) {
  if (code == "claim-failed") return "没拿到网页发来的连接";
  if (code == "config-write-failed") return "没能写好设置";
  if (code == "cli-install-failed") return "没能自动装上助手";
  if (code == "connection-test-failed") return "接好后检查没通过";
  return {};
}

}  // namespace

SupportReport::SupportReport(const FlowContext& context, const std::string& appVersion,
                             Account& account, Connection& connection)
    : env_(context.env), appVersion_(appVersion), account_(account), connection_(connection) {}

AccountSnapshot SupportReport::readAccount(LastCheck& last) {
  return account_.snapshot([&] { last = connection_.last(); });
}

std::vector<std::string> SupportReport::diagLines() {
  LastCheck last;
  const AccountSnapshot account = readAccount(last);
  return diagLines(account, last);
}

std::vector<std::string> SupportReport::diagLines(const AccountSnapshot& account,
                                                  const LastCheck& last) const {
  std::vector<std::string> lines;
  lines.push_back("电脑：" + env_.OSLabel);
  lines.push_back("软件：" + appVersion_);
  lines.push_back("上次检查：" + (last.check.empty() ? std::string("还没检查") : last.check));
  if (!last.reason.empty()) lines.push_back("出错原因：" + reasonWords(last.reason));
  for (const auto& row : account.statuses) {
    std::string line = row.name + "：" + row.badge;
    if (!row.tier.empty()) line += "（线路：" + row.tier + "）";
    lines.push_back(std::move(line));
  }
  if (account.workspace) {
    lines.push_back(std::string("工作区类型：") +
                    (account.workspace->kind == "team" ? "团队工作区" : "个人工作区"));
  }
  return lines;
}

std::string SupportReport::supportReport() {
  LastCheck last;
  const AccountSnapshot account = readAccount(last);
  return supportReport(account, last);
}

std::string SupportReport::supportReport(const AccountSnapshot& account,
                                         const LastCheck& last) const {
  std::vector<std::string> lines = diagLines(account, last);
  std::string out = "你好，我在用「Quorvantix」时遇到了问题。\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // Each agent's log in turn, one line apart. The tool manager's report of
  // an agent is never empty, so a table with nothing for any agent keeps no
  // diagnostics and the report has no section for them.
  std::string diagnostics;
  bool any = false;
  for (core::Agent agent : core::kAllAgents) {
    if (agent != core::kAllAgents.front()) diagnostics += '\n';
    const std::string log = env_.InstallDiagnostics(agent);
    any = any || !log.empty();
    diagnostics += log;
  }
  if (any) out += "\n\n安装诊断（不含密钥）：\n" + diagnostics;
  return out;
}

}  // namespace qv::runtime
