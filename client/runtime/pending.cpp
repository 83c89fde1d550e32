// Operations of App whose full form is not in this build yet. Each gives the
// answer that is true without it; remove an entry here when its real
// definition lands.
#include "runtime/app.h"
#include "runtime/errors.h"

namespace qv::runtime {

// The local half of the status refresh: whether each agent's tool is there
// and whether its files point at the service. Without the balance read an
// installed, configured agent cannot be called usable, so it stays "checking".
void App::refreshStatus() {
  std::vector<AgentStatus> rows;
  for (std::string_view a : kAgents) {
    AgentStatus row;
    row.agent = std::string(a);
    row.name = agentName(a);
    std::string key;
    if (env.Configured) {
      auto [k, found] = env.Configured(row.agent, origin);
      key = k;
      row.configured = found;
    }
    row.installed = env.FindCLI && env.FindCLI(row.agent);
    row.running = env.Running && env.Running(row.agent);
    if (!row.installed) {
      row.state = "nocli";
      row.badge = "还没安装";
      row.button = "帮我装上";
      row.action = "install-cli";
    } else if (!row.configured) {
      row.state = "none";
      row.badge = "还没接";
      row.button = "帮我接上 " + row.name;
      row.action = "connect";
    } else {
      row.state = "checking";
      row.badge = "正在检查";
    }
    applyDesktopCheck(row, key);
    rows.push_back(std::move(row));
  }
  std::lock_guard lock(mu);
  statuses = std::move(rows);
}

DesktopRequest App::reserveDesktopRequest(DesktopRequest request) { return request; }

Status App::restoreConnections() {
  return fail("restore is not available in this build", &errNotBuilt);
}

}  // namespace qv::runtime
