// Install tasks of App. This build runs no installer: no task is ever
// registered, so the snapshots are empty and starting an install refuses.
#include "installer/tool_manager.h"
#include "runtime/app.h"
#include "runtime/errors.h"

namespace qv::runtime {

using installer::kInstallerMissing;

// Only the first entry counts: {"codex", "claude"} cancels codex alone, while an empty list or an
// empty first entry means every task.
void App::cancelDesktopInstall(const std::vector<std::string>& agents) {
  std::lock_guard lock(installMu);
  bool all = agents.empty() || agents.front().empty();
  for (auto& [agent, task] : installations) {
    if (!all && agent != agents.front()) continue;
    if (task->state.busy) task->state.line = "正在取消，已安装的组件会保留……";
    // Called with installMu held, so a cancel function must not wait for anything that needs that
    // lock.
    if (task->cancel) task->cancel();
  }
}

std::vector<InstallTask> App::installTaskSnapshot() {
  std::lock_guard lock(installMu);
  std::vector<InstallTask> tasks;
  // Walks kAgents rather than the map, so the order is the agents' own; agents without a task are
  // left out.
  for (std::string_view agent : kAgents) {
    if (auto it = installations.find(std::string(agent)); it != installations.end())
      tasks.push_back(it->second->state);
  }
  return tasks;
}

UpdateCheckState App::updateSnapshot() {
  std::lock_guard lock(updateMu);
  return toolUpdates;
}

void App::startUpdateCheck() {}

Status App::startDesktopInstall(const std::string&, const std::string&) {
  return fail(kInstallerMissing, &errNotBuilt);
}

Status App::installDesktopComponent(const std::string&, const std::string&) {
  return fail(kInstallerMissing, &errNotBuilt);
}

// With no install task of the agent there is nothing to wait for.
Status App::waitForCLIInstall(const std::string&) { return ok(); }

// Probes each agent first and takes mu only to write the results, so the hooks run without that
// lock. A hook that is not set counts as false.
void App::desktopLocalRefresh() {
  struct Probe {
    bool installed = false;
    bool configured = false;
  };
  std::map<std::string, Probe> probes;
  for (std::string_view a : kAgents) {
    std::string agent(a);
    Probe p;
    if (env.FindCLI) p.installed = env.FindCLI(agent);
    if (env.Configured) p.configured = env.Configured(agent, origin).second;
    probes[agent] = p;
  }
  std::lock_guard lock(mu);
  for (auto& row : statuses) {
    auto it = probes.find(row.agent);
    // A row whose agent is not in kAgents keeps what it had.
    if (it == probes.end()) continue;
    row.installed = it->second.installed;
    row.configured = it->second.configured;
    if (!row.installed) {
      row.state = "nocli";
      row.badge = "还没安装";
    } else if (row.state == "nocli") {
      row.state = "none";
      row.badge = "还没接";
    }
  }
}

bool App::shouldAutoInstallGUI(const std::string&) { return false; }

View desktopInstallFailure(const std::string& agent, const std::string&,
                           const std::optional<Error>& err) {
  View v = views::installFailed();
  v.agent = agent;
  // The error's message is shown as it is; the fixed text covers a failure that brought no error.
  v.line = err ? err->message() : "installation did not become runnable";
  return v;
}

}  // namespace qv::runtime
