/*
 * Builds the application's parts and flows on one shared context and forwards the public
 * operations to them. Most operations are a single call into a flow; the work done here is
 * gathering the state object from the parts' snapshots, warming up connected agents, ending
 * installs, and publishing extension lists. An extension operation first runs against its store
 * and then hands the returned list to a publish helper, which fills the cache that desktopState
 * reads. A full restore bypasses those caches, so republishExtensions has to follow it for the
 * state object to catch up.
 */
#include "runtime/app/app.h"

#include "base/crypto.h"
#include "base/signal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/workdir.h"
#include "runtime/service/settings.h"
#include "runtime/service/skill_catalog.h"

namespace qv::runtime {
namespace {

// The context on the table and the machine: the table's platform layer when
// it has one, else one built on the machine, and the paths it gives.
FlowContext appContextOn(Env env, std::shared_ptr<const Machine> machine) {
  // The platform gets its own copy of the machine pointer, and the paths are asked for before
  // anything is moved; once the return line has moved from these variables they are empty.
  std::shared_ptr<const Platform> platform =
      env.platform ? env.platform : std::make_shared<const Platform>(machine);
  core::Paths paths = platform->paths();
  return FlowContext{std::move(env), std::move(machine), std::move(platform), std::move(paths)};
}

}  // namespace

// Members are built in the order the class declares them, whatever this list says, so a new flow
// must also be declared after the flows it uses. The install flow gets a callback instead of a
// pointer because shared_from_this throws until make_shared has finished: nothing may call it
// during construction. A caller that keeps the returned pointer keeps the App alive.
App::App(Env e, std::shared_ptr<const Machine> m)
    : context_(appContextOn(std::move(e), std::move(m))),
      mcp_(context_.paths),
      prompts_(context_.paths),
      skillLibrary_(context_.paths),
      connection_(context_.origin(), *context_.machine, context_.env.KnownSecret),
      reads_(context_, account_, connection_),
      catalogs_(context_, account_, connection_, reads_),
      status_(context_, supportContact_, account_, connection_),
      skills_(context_, skillLibrary_, account_, connection_),
      report_(context_, appVersion_, account_, connection_),
      chat_(context_),
      relay_(context_, connection_),
      install_(context_, installs_, screen_, status_, catalogs_,
               [this] { return std::shared_ptr<const void>(shared_from_this()); }),
      flow_(context_, screen_, account_, connection_, relay_, install_, catalogs_, status_) {}

// The App has to be owned by a shared_ptr, as the install flow's callback relies on
// shared_from_this.
std::shared_ptr<App> newApp(Env env, std::shared_ptr<const Machine> machine) {
  return std::make_shared<App>(std::move(env), std::move(machine));
}

void App::setAppVersion(std::string version) { appVersion_ = std::move(version); }

DesktopState App::desktopState() {
  DesktopState s;
  // The view is read under the screen's own lock before the account's is taken, so it may be
  // slightly older than the account values below.
  s.view = screen_.getView();
  // Every account value of the line comes from one hold of the account's
  // lock, so a refresh lands wholly before or wholly after the line. The
  // stored client credential is read once, by whoever first needs it, and
  // cached in the connection from then on; its lock nests inside the
  // account's, never the other way.
  LastCheck last;
  AccountSnapshot a = account_.snapshot([&] {
    s.authorized = connection_.hasClientAuth();
    last = connection_.last();
  });
  // The report names the rows and the workspace of the same moment.
  s.report = report_.supportReport(a, last);
  // From here on the snapshot is emptied by moves, which is why the report, which reads it whole,
  // is built first.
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
  s.version = appVersion_;
  s.os = context_.env.OSLabel;
  s.support = supportContact_.offered();

  s.tools = context_.env.ToolSnapshot();

  s.qq = supportContact_.qq();
  s.email = supportContact_.email();
  // The folder and the recent list come from one snapshot, so they belong to the same moment.
  WorkDirChoice dirs = context_.platform->workFolders().workDirSnapshot();
  s.workDir = std::move(dirs.workDir);
  s.recentDirs = std::move(dirs.recentDirs);
  s.installTasks = installs_.snapshot();
  s.toolUpdates = installs_.updateSnapshot();
  s.prompts = extensionCaches_.promptSnapshot();
  s.mcp = extensionCaches_.mcpSnapshot();
  s.skills = extensionCaches_.skillSnapshot();
  return s;
}

View App::view() { return screen_.getView(); }

void App::show(View v) { screen_.setView(std::move(v)); }

DesktopRequest App::reserveRead(DesktopRequest request) {
  return reads_.reserveDesktopRequest(std::move(request));
}

void App::addRows(std::vector<AgentStatus> rows) { account_.addRows(std::move(rows)); }

void App::cancelInstalls(std::optional<core::Agent> agent) { installs_.cancel(agent); }

void App::stopInstalls(std::chrono::milliseconds wait) {
  // Cancelling comes before the waiting, so the installs wind down side by side instead of one
  // after another. The empty argument names no agent and so means all of them.
  installs_.cancel({});
  std::vector<std::shared_ptr<OnceSignal>> pending = installs_.runningSignals();
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The deadline is fixed once for all: with a wait of 5 s, a first install that needs 3 s leaves
  // 2 s for the second. When one wait runs out, the deadline has passed for the rest too, so the
  // loop ends.
  for (const auto& done : pending)
    if (!done->waitUntil(deadline)) break;
}

void App::goHome() {
  // The held move is dropped before the view changes, so the home view does not appear while this
  // claim is still held.
  connection_.dropHeldClaim();
  screen_.setView(views::home());
}

void App::refresh() {
  for (core::Agent agent : core::kAllAgents) {
    auto [key, found] = context_.configured(agent);
    // An agent without a key is left out of both calls, as there is nothing to check or load for
    // it.
    if (!found || key.empty()) continue;
    // The outcome lands in the state object; a warm-up has no caller to tell.
    (void)relay_.checkConnection(agent, key);
    // Likewise: the catalog appears in the state object or is loaded on demand.
    if (!account_.hasCatalog(agent))
      (void)catalogs_.loadDesktopCatalog(agent, key, /*force=*/false);
  }
  // Runs once after the loop, even when no agent is connected, so the rows are refreshed in that
  // case as well.
  status_.desktopRefresh();
}

Status App::showSupport() {
  // The contact is checked before the busy view, so a missing contact is an error even while
  // something runs; a busy view with a contact present gives ok and stays as it is.
  if (!supportContact_.offered()) return fail("暂时没有可用的客服联系方式");
  if (screen_.getView().busy) return ok();
  const auto& settings = embeddedSettings();
  View v = views::support();
  v.agent = core::agentId(core::Agent::Claude);
  v.data = {{"qq", supportContact_.qq()},
            {"line1", settings.support.lines.at(0)},
            {"line2", settings.support.lines.at(1)},
            {"report", report_.supportReport()}};
  screen_.setView(v);
  return ok();
}

bool App::inTeamWorkspace() {
  const auto workspace = account_.snapshot().workspace;
  // An account without a workspace counts as not being in a team.
  return workspace && workspace->kind == "team";
}

void App::forgetAccount() {
  // The callback runs under the account's lock, so it may take the connection's own mu but not the
  // step lock, which comes before the account's in the lock order.
  account_.clearWallet([&] { connection_.forgetChecks(); });
}

void App::refreshStatus() { status_.desktopRefresh(); }

void App::refreshLocalStatus() { status_.desktopLocalRefresh(); }

void App::reconnect(core::Agent agent) { flow_.reconnect(agent); }

void App::connectTicket(core::Agent agent, const std::string& ticket) {
  flow_.connectTicket(agent, ticket);
}

Status App::answerAccountMove(core::Agent agent, bool confirm) {
  return flow_.answerAccountMove(agent, confirm);
}

Status App::repair(core::Agent agent, bool logoutConfirmed) {
  return flow_.repair(agent, logoutConfirmed);
}

void App::recheck(core::Agent agent) { flow_.recheck(agent); }

Status App::loadUsage(const std::string& range, const DesktopRead& read) {
  return reads_.fetchReservedUsage(range, read);
}

Status App::loadCatalog(const DesktopRead& read) {
  // QV_TRY hands a failure to the caller; the value of a success is dropped, since a Status has no
  // place for it.
  QV_TRY(catalogs_.loadReservedDesktopCatalogWithNotice(read, /*force=*/false, ""));
  return ok();
}

Status App::loadSkillCatalog(core::Agent agent) { return skills_.loadRemoteSkillsCatalog(agent); }

void App::syncCatalog(core::Agent agent, const std::string& key) {
  catalogs_.syncDesktopCatalog(agent, key);
}

std::string App::syncCatalogWithNotice(core::Agent agent, const std::string& key) {
  return catalogs_.syncDesktopCatalogWithNotice(agent, key);
}

void App::reloadOtherCatalogs(core::Agent except) { catalogs_.reloadOtherCatalogs(except); }

Result<std::string> App::switchTier(core::Agent agent, const std::string& tier) {
  return catalogs_.switchTier(agent, tier);
}

Status App::chooseModel(core::Agent agent, const std::string& key, DesktopCatalogPayload catalog,
                        const ModelPrefs& prefs) {
  return catalogs_.storeChosenCatalog(agent, key, std::move(catalog), prefs);
}

void App::startUpdateCheck() { install_.startUpdateCheck(); }

Status App::installNow(core::Agent agent, installer::Component component) {
  return install_.installDesktopComponent(agent, component);
}

Status App::startInstall(core::Agent agent, installer::Component component) {
  return install_.startDesktopInstall(agent, component);
}

// The outcome goes to the caller alone; unlike the extension lists below, it enters no cache of
// the state object.
Result<ChatProbe> App::testChat(core::Agent agent) { return chat_.testChat(agent); }

namespace {

// The agent's word, as the published lists are keyed.
std::string publishedListKey(core::Agent agent) { return std::string(core::agentId(agent)); }

}  // namespace

// The list is the result of a store operation that has already run by the time this is called. On
// failure the cache is left alone, so the state object goes on showing the last list that was
// published for the agent.
Status App::publishMCP(core::Agent agent, Result<extensions::MCPList> list) {
  if (!list) return fail(list.error());
  // The key must be the same word republishExtensions uses, or one agent would end up with two
  // entries.
  extensionCaches_.cacheMCP(publishedListKey(agent), *list);
  return ok();
}

Status App::publishPrompts(core::Agent agent, Result<extensions::PromptList> list) {
  if (!list) return fail(list.error());
  extensionCaches_.cachePrompts(publishedListKey(agent), *list);
  return ok();
}

// Takes lists from the local library and from the remote install alike, so both end up in the same
// cache entry.
Status App::publishSkills(core::Agent agent, Result<extensions::SkillList> list) {
  if (!list) return fail(list.error());
  extensionCaches_.cacheSkills(publishedListKey(agent), *list);
  return ok();
}

Status App::listMCP(core::Agent agent) { return publishMCP(agent, mcp_.ListMCP(agent)); }

Status App::saveMCP(core::Agent agent, extensions::MCPServer server) {
  return publishMCP(agent, mcp_.SaveMCP(agent, std::move(server)));
}

Status App::setMCPEnabled(core::Agent agent, const std::string& id, bool on) {
  return publishMCP(agent, mcp_.SetMCPEnabled(agent, id, on));
}

Status App::deleteMCP(core::Agent agent, const std::string& id) {
  return publishMCP(agent, mcp_.DeleteMCP(agent, id));
}

Status App::listPrompts(core::Agent agent) {
  return publishPrompts(agent, prompts_.ListPrompts(agent));
}

Status App::savePrompt(core::Agent agent, const std::string& id, const std::string& name,
                       const std::string& content) {
  return publishPrompts(agent, prompts_.SavePrompt(agent, id, name, content));
}

Status App::enablePrompt(core::Agent agent, const std::string& id) {
  return publishPrompts(agent, prompts_.EnablePrompt(agent, id));
}

Status App::deletePrompt(core::Agent agent, const std::string& id) {
  return publishPrompts(agent, prompts_.DeletePrompt(agent, id));
}

Status App::listSkills(core::Agent agent) {
  return publishSkills(agent, skillLibrary_.ListSkills(agent));
}

Status App::importSkill(core::Agent agent, const std::string& dir) {
  return publishSkills(agent, skillLibrary_.ImportSkill(agent, dir));
}

Status App::importSkillZip(core::Agent agent, const std::string& zip) {
  // The archive tools are worked out from the machine facts on each import and passed in, because
  // the library itself was built on the paths alone.
  return publishSkills(
      agent, skillLibrary_.ImportSkillZip(skillArchiveTools(*context_.machine), agent, zip));
}

Status App::installRemoteSkill(core::Agent agent, const std::string& slug) {
  // This goes through the remote skills flow rather than the library, but it returns the same kind
  // of list and is published in the same way.
  return publishSkills(agent, skills_.installRemoteSkill(agent, slug));
}

Status App::setSkillEnabled(core::Agent agent, const std::string& dir, bool on) {
  return publishSkills(agent, skillLibrary_.SetSkillEnabled(agent, dir, on));
}

Status App::deleteSkill(core::Agent agent, const std::string& dir) {
  return publishSkills(agent, skillLibrary_.DeleteSkill(agent, dir));
}

Status RestoreOutcome::first() const {
  // The order must match the one in restoreAll: when mcp and skills both failed, the mcp error is
  // returned. Pointers are used so that no Status is copied into the list.
  for (const Status* step : {&connections, &mcp, &skills})
    if (!*step) return *step;
  return ok();
}

// Each outcome is stored without an early return, so a failed connection restore still lets the
// two clean-ups run. The published lists are not touched here and may name entries that are gone
// until republishExtensions runs.
RestoreOutcome App::restoreAll() {
  RestoreOutcome outcome;
  outcome.connections = flow_.restoreConnections();
  outcome.mcp = mcp_.clearMCP();
  outcome.skills = skillLibrary_.clearSkills();
  return outcome;
}

// Prompts are left out because restoreAll does not change them. The two lists are read
// independently, so an unreadable MCP list does not keep the agent's skills from being published.
void App::republishExtensions() {
  for (core::Agent agent : core::kAllAgents) {
    const std::string id = publishedListKey(agent);
    if (auto list = mcp_.ListMCP(agent)) extensionCaches_.cacheMCP(id, *list);
    if (auto list = skillLibrary_.ListSkills(agent)) extensionCaches_.cacheSkills(id, *list);
  }
}

// The initialisers are positional and must follow the field order of Parts. The fields are
// references into this App, so a caller has to hold on to the App while using them.
App::Parts App::partsForTesting() {
  return Parts{context_.env,  appVersion_,     extensionCaches_, mcp_,      prompts_,
               skillLibrary_, supportContact_, screen_,          installs_, connection_,
               account_,      reads_,          catalogs_,        status_,   skills_,
               report_,       chat_,           relay_,           install_,  flow_};
}

Result<std::string> randHex(std::size_t n) { return randomHex(n); }

}  // namespace qv::runtime
