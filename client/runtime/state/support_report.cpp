#include "runtime/state/support_report.h"

#include <mutex>

#include "runtime/app/app.h"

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

std::vector<std::string> diagLocked(const App& app) {
  std::vector<std::string> lines;
  lines.push_back("电脑：" + app.env.OSLabel);
  lines.push_back("软件：" + app.appVersion);
  lines.push_back("上次检查：" + (app.connection.last.check.empty() ? std::string("还没检查")
                                                                    : app.connection.last.check));
  if (!app.connection.last.reason.empty())
    lines.push_back("出错原因：" + reasonWords(app.connection.last.reason));
  for (const auto& row : app.account.statuses) {
    std::string line = row.name + "：" + row.badge;
    if (!row.tier.empty()) line += "（线路：" + row.tier + "）";
    lines.push_back(std::move(line));
  }
  if (app.account.workspace) {
    lines.push_back(std::string("工作区类型：") +
                    (app.account.workspace->kind == "team" ? "团队工作区" : "个人工作区"));
  }
  return lines;
}

std::string supportReport(App& app) {
  std::vector<std::string> lines;
  {
    // The account's lock before the connection's (app.h).
    std::lock_guard account(app.account.mu);
    std::lock_guard connection(app.connection.mu);
    lines = diagLocked(app);
  }
  std::string out = "你好，我在用「Quorvantix」时遇到了问题。\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (app.env.InstallDiagnostics) {
    out += "\n\n安装诊断（不含密钥）：\n";
    out += app.env.InstallDiagnostics("claude");
    out += '\n';
    out += app.env.InstallDiagnostics("codex");
  }
  return out;
}

}  // namespace qv::runtime
