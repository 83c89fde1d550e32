#include "runtime/app/desktop_env.h"

#include "base/build_config.h"
#include "base/test_settings.h"
#include "base/url.h"
#include "core/agent.h"
#include "installer/component.h"
#include "installer/desktop_gateway.h"
#include "installer/tool_manager.h"
#include "runtime/connection/claude_json.h"
#include "runtime/platform/env.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

Result<std::string> chooseServiceOrigin(std::string_view testBuildOrigin,
                                        std::string_view builtIn) {
  if (testBuildOrigin.empty()) return std::string(builtIn);
  auto invalid = [] { return fail("invalid test build origin"); };
  auto url = parseBrowserUrl(testBuildOrigin);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return invalid();
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return invalid();
  if (url->pathText() != "/") return invalid();
  // A browser forgives what an origin must not hold (tabs and new lines it
  // drops, a backslash it reads as a slash, an empty "@", upper case, a
  // default port), so the text must already be the origin as the parser
  // writes it, one trailing "/" aside: the origin is compared byte for byte.
  std::string origin = url->serialize();
  origin.pop_back();
  std::string_view given = testBuildOrigin;
  if (given.ends_with('/')) given.remove_suffix(1);
  if (origin != given) return invalid();
  return origin;
}

Status guardedWrite(const WriteFn& write, const std::string& tableOrigin, core::Agent agent,
                    const std::string& origin, const std::string& key) {
  if (origin != tableOrigin || !write) return fail("connection rejected");
  return write(agent, origin, key);
}

bool editedTest(const std::function<bool()>& managed, const std::function<bool()>& desktopApp) {
  if (managed && managed()) return true;
  return desktopApp ? desktopApp() : false;
}

Result<bool> restoreSequence(const RestoreSteps& steps, bool force) {
  if (steps.readGUIBackups) QV_TRY(steps.readGUIBackups());
  Result<bool> managed = steps.engineRestore ? steps.engineRestore(force) : Result<bool>(false);
  Status pathBlock = ok();
  if (managed && steps.removePersistentToolPath) pathBlock = steps.removePersistentToolPath();
  if (steps.restoreDesktopGUI) QV_TRY(steps.restoreDesktopGUI());
  if (steps.restoreClaudeOnboarding) QV_TRY(steps.restoreClaudeOnboarding());
  if (steps.restoreClaudeLogins) QV_TRY(steps.restoreClaudeLogins());
  if (!managed) return managed;
  if (!pathBlock) return std::unexpected(pathBlock.error());
  return managed;
}

Status restoreClaudeLogins(const Platform& platform) {
  // Both are tried: one that cannot come back keeps its record for the next
  // restore and must not keep the other from the user.
  Status key = putBackClaudeConsoleKey(platform.paths());
  Status login = platform.putBackClaudeLogin();
  return !key ? key : login;
}

Result<Env> DesktopEnv(std::shared_ptr<const Machine> machine) {
  Env env;
  auto origin = chooseServiceOrigin(build::testOrigin(), build::kServiceOrigin);
  if (!origin) return std::unexpected(origin.error());

  // One platform layer on the machine's facts: every function of the table
  // and the installer's view reach the machine through it.
  auto platform = std::make_shared<const Platform>(machine);
  env.platform = platform;

  env.GOOS = buildGOOS();
  env.OSLabel = platformOSLabel();
  env.WriteStamp = [platform](core::Agent agent, const std::string& how) {
    return platform->engineStamp(agent, how);
  };
  env.Running = [platform](core::Agent agent) { return platform->running(agent); };
  env.OfficialLogin = [platform](core::Agent agent) { return platform->officialLogin(agent); };
  env.Logout = [platform](core::Agent agent) { return platform->logout(agent); };
  env.Open = [platform](const std::string& target) { return platform->openTarget(target); };

  env.Origin = *origin;
  env.Web = *origin;

  auto tools = installer::newToolManager(installerPlatform(platform));
  tools->setOrigin(*origin);
  // Install diagnostics leave the machine in support reports: the user's
  // folders are taken out of them, and so is every relay key the engine
  // reads from the agents' files or is given, and the client credential.
  tools->redactor().setFolders({machine->home, machine->userProfile});
  env.Configured = [platform, tools](core::Agent agent, const std::string& origin) {
    auto found = platform->configuredSecret(agent, origin);
    if (found.second) tools->redactor().addSecret(found.first);
    return found;
  };
  env.KnownSecret = [tools](const std::string& value) { tools->redactor().addSecret(value); };
  env.FindCLI = [tools](core::Agent agent) { return tools->cliReady(agent); };
  env.InstallDesktop = [tools](std::stop_token stop, core::Agent agent,
                               installer::Component component, ProgressFn progress) {
    return tools->install(stop, agent, component, progress);
  };
  env.ToolSnapshot = [tools] { return tools->snapshot(); };
  env.InspectTools = [tools] { tools->inspect(); };
  env.CheckToolUpdates = [tools](std::stop_token stop) { return tools->checkUpdates(stop); };
  env.InstallDiagnostics = [tools](core::Agent agent) { return tools->diagnostics(agent); };
  env.Launch = [tools](core::Agent agent, const std::string& key) {
    return tools->launchCLI(agent, key);
  };
  env.LaunchGUI = [tools](core::Agent agent, const std::string& key, const std::string& o) {
    return tools->launchGUI(agent, key, o);
  };
  env.GUIRunning = [tools](core::Agent agent) { return tools->guiRunning(agent); };

  // The gateway of the desktop app is the tool manager's; the table's
  // functions hold the manager alive with it.
  std::shared_ptr<installer::DesktopGateway> gateway(tools, &tools->gateway());
  RestoreSteps steps;
  steps.readGUIBackups = [gateway]() -> Status {
    auto backups = gateway->readGUIBackups();
    if (!backups) return std::unexpected(backups.error());
    return ok();
  };
  // A copy of an edited file that Restore kept is named in the diagnostics
  // of the agent the file belongs to, where support staff look.
  steps.engineRestore = [platform, tools](bool force) {
    return platform->engineRestore(force, [tools](const std::string& copy) {
      // Only settings.json and config.toml can be kept so, wherever the
      // agents' folders lie; the copy's own name tells whose it is.
      const std::string name = copy.substr(copy.rfind('/') + 1);
      const core::Agent agent =
          name.starts_with("settings.json") ? core::Agent::Claude : core::Agent::Codex;
      tools->rows().diagnostic(agent, installer::Component::Cli, "restore", "kept-edited-copy",
                               copy, nullptr);
    });
  };
  steps.removePersistentToolPath = [platform] { return platform->removePersistentToolPath(); };
  steps.restoreDesktopGUI = [gateway] { return gateway->restoreDesktopGUI(); };
  steps.restoreClaudeOnboarding = [platform] { return restoreClaudeOnboarding(platform->paths()); };
  steps.restoreClaudeLogins = [platform] { return restoreClaudeLogins(*platform); };
  env.Edited = [platform, gateway] {
    return editedTest([platform] { return platform->editedSinceWrite(); },
                      [gateway] { return gateway->desktopGUIEdited(); });
  };
  env.Restore = [steps](bool force) { return restoreSequence(steps, force); };
  env.EditedFiles = [platform] { return platform->editedFiles(); };

  CurlHttpOptions http;
  http.timeout = std::chrono::seconds(8);
  http.redirectOrigin = *origin;
  http.maxRedirects = 4;
  http.proxy = machine->proxy;
  env.HTTP = newCurlHttpClient(http);

  env.Write = [platform, origin = *origin](core::Agent agent, const std::string& o,
                                           const std::string& key) {
    return guardedWrite([platform](core::Agent a, const std::string& w,
                                   const std::string& k) { return platform->engineWrite(a, w, k); },
                        origin, agent, o, key);
  };
  setCatalogWriters(env, platform->paths(), gateway);
  return env;
}

void setCatalogWriters(Env& env, const core::Paths& paths,
                       std::shared_ptr<installer::DesktopGateway> gateway) {
  env.WriteClaudeCatalog = [paths](const core::ClaudeOpts& opts) {
    return paths.WriteClaude(opts);
  };
  env.WriteCodexCatalog = [paths](const core::CodexOpts& opts) { return paths.WriteCodex(opts); };
  env.WriteGUICatalog = [gateway](core::Agent agent, const std::string& o, const std::string& key,
                                  const core::DesktopCatalogPayload* catalog) {
    return gateway->configureDesktopGUIWithCatalog(agent, o, key, catalog);
  };
}

}  // namespace qv::runtime
