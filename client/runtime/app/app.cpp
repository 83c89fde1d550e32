#include "runtime/app/app.h"

#include "base/crypto.h"
#include "extensions/mcp.h"
#include "extensions/prompts.h"
#include "extensions/skills.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/workdir.h"
#include "runtime/service/client_auth.h"
#include "runtime/service/service_errors.h"
#include "runtime/service/settings.h"
#include "runtime/state/status_rows.h"
#include "runtime/state/support_report.h"

namespace qv::runtime {

std::shared_ptr<App> newApp(Env env, std::shared_ptr<const Machine> machine) {
  auto app = std::make_shared<App>();
  app->origin = env.Origin;
  app->env = std::move(env);
  app->paths = core::Paths{machine->home};
  app->machine = std::move(machine);
  app->account.view = views::home();
  return app;
}

AppSnapshot App::snapshot() {
  std::lock_guard accountLock(account.mu);
  AppSnapshot s;
  s.view = account.view;
  s.statuses = account.statuses;
  s.balance = account.balance;
  s.version = appVersion;
  s.os = env.OSLabel;
  // The stored client credential is read once, by whoever first needs it,
  // and cached in the connection's clientAuthVal from then on. The
  // connection's lock nests inside the account's, never the other way.
  {
    std::lock_guard connectionLock(connection.mu);
    s.authorized = !clientAuthLocked().empty();
  }
  s.support = hasSupport();
  return s;
}

DesktopState App::desktopState() {
  DesktopState s;
  AppSnapshot first = snapshot();
  s.view = std::move(first.view);
  s.statuses = std::move(first.statuses);
  s.balance = std::move(first.balance);
  s.version = std::move(first.version);
  s.os = std::move(first.os);
  s.authorized = first.authorized;
  s.support = first.support;

  if (env.ToolSnapshot) s.tools = env.ToolSnapshot();

  {
    std::lock_guard lock(account.mu);
    s.accountLabel = account.accountLabel;
    s.workspace = account.workspace;
    s.today = account.today;
    s.usage = account.usage;
    s.walletEpoch = account.walletEpoch;
    s.skillCatalog = account.catalogs.skillCatalog;
    for (const auto& [agent, catalog] : account.catalogs.byAgent)
      if (catalog) s.catalogs.emplace(agent, catalog);
  }

  s.qq = supportQQ();
  s.email = supportEmail();
  s.report = supportReport(*this);
  WorkDirChoice dirs = workDirSnapshot();
  s.workDir = std::move(dirs.workDir);
  s.recentDirs = std::move(dirs.recentDirs);
  s.installTasks = installs.snapshot();
  s.toolUpdates = installs.updateSnapshot();
  s.prompts = extensions::promptSnapshot();
  s.mcp = extensions::mcpSnapshot();
  s.skills = extensions::skillSnapshot();
  return s;
}

void App::desktopRefresh() {
  if (env.InspectTools) env.InspectTools();
  refreshStatus();
}

void App::applyDesktopCheck(AgentStatus& row, const std::string& key) {
  if (row.state != "ok") return;
  DesktopConnectionCheck check = connection.lastCheckOf(row.agent);
  if (env.OfficialLogin && env.OfficialLogin(row.agent)) {
    applyRowWording(row, RowState::kConflict);
    return;
  }
  if (check.secret == key && check.err)
    applyRowWording(row,
                    check.err->is(errExpired) ? RowState::kCheckExpired : RowState::kCheckOffline);
}

Status App::restoreAll() {
  // Each part runs whatever failed before it, so one file that cannot be
  // restored leaves no key and no extension entry behind elsewhere; the
  // first failure is reported.
  Status parts[] = {restoreConnections(), extensions::clearMCP(paths.Home),
                    extensions::clearSkills(paths.Home)};
  for (auto& part : parts)
    if (!part) return part;
  return ok();
}

Result<std::string> randHex(std::size_t n) { return randomHex(n); }

}  // namespace qv::runtime
