#include "runtime/app/app.h"

#include "base/crypto.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/workdir.h"
#include "runtime/service/settings.h"

namespace qv::runtime {

App::App(Env e, std::shared_ptr<const Machine> m)
    : origin(e.Origin),
      env(std::move(e)),
      machine(std::move(m)),
      platform(env.platform ? env.platform : std::make_shared<const Platform>(machine)),
      paths(platform->paths()),
      mcp(paths),
      prompts(paths),
      skillLibrary(paths),
      connection(origin, *machine, env.KnownSecret),
      reads(env, origin, account, connection),
      catalogs(env, origin, paths, *machine, account, connection, reads),
      status(env, origin, supportContact, account, connection),
      skills(env, origin, skillLibrary, *machine, account, connection),
      report(env, appVersion, account, connection),
      chat(env, origin, paths, *machine),
      relay(env, origin, *machine, *platform, connection),
      install(env, origin, installs, screen, status, catalogs,
              [this] { return std::shared_ptr<const void>(shared_from_this()); }),
      flow(env, origin, paths, screen, account, connection, relay, install, catalogs, status) {}

std::shared_ptr<App> newApp(Env env, std::shared_ptr<const Machine> machine) {
  return std::make_shared<App>(std::move(env), std::move(machine));
}

DesktopState App::desktopState() {
  DesktopState s;
  s.view = screen.getView();
  // Every account value of the line comes from one hold of the account's
  // lock, so a refresh lands wholly before or wholly after the line. The
  // stored client credential is read once, by whoever first needs it, and
  // cached in the connection from then on; its lock nests inside the
  // account's, never the other way.
  LastCheck last;
  AccountSnapshot a = account.snapshot([&] {
    s.authorized = connection.hasClientAuth();
    last = connection.last();
  });
  // The report names the rows and the workspace of the same moment.
  s.report = report.supportReport(a, last);
  s.statuses = std::move(a.statuses);
  s.balance = std::move(a.balance);
  s.accountLabel = std::move(a.accountLabel);
  s.workspace = std::move(a.workspace);
  s.today = std::move(a.today);
  s.usage = std::move(a.usage);
  s.walletEpoch = a.walletEpoch;
  s.skillCatalog = std::move(a.skillCatalog);
  // The state object keys the catalogs by the agent's word, so the JSON
  // object's keys come in byte order of the words whatever the enum's order.
  for (auto& [agent, catalog] : a.catalogs)
    if (catalog) s.catalogs.emplace(core::agentId(agent), std::move(catalog));
  s.version = appVersion;
  s.os = env.OSLabel;
  s.support = supportContact.offered();

  s.tools = env.ToolSnapshot();

  s.qq = supportContact.qq();
  s.email = supportContact.email();
  WorkDirChoice dirs = platform->workFolders().workDirSnapshot();
  s.workDir = std::move(dirs.workDir);
  s.recentDirs = std::move(dirs.recentDirs);
  s.installTasks = installs.snapshot();
  s.toolUpdates = installs.updateSnapshot();
  s.prompts = extensionCaches.promptSnapshot();
  s.mcp = extensionCaches.mcpSnapshot();
  s.skills = extensionCaches.skillSnapshot();
  return s;
}

Status RestoreOutcome::first() const {
  for (const Status* step : {&connections, &mcp, &skills})
    if (!*step) return *step;
  return ok();
}

RestoreOutcome App::restoreAll() {
  RestoreOutcome outcome;
  outcome.connections = flow.restoreConnections();
  outcome.mcp = mcp.clearMCP();
  outcome.skills = skillLibrary.clearSkills();
  return outcome;
}

Result<std::string> randHex(std::size_t n) { return randomHex(n); }

}  // namespace qv::runtime
