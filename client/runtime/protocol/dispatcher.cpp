// DesktopAction: the engine's single entry point for user work. It applies the
// agent rule, reserves a guarded read where the action needs one, and runs
// the handler named by the action. It never writes to the protocol itself.
#include "runtime/protocol/dispatcher.h"

#include <exception>
#include <string_view>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "core/agent.h"
#include "core/core.h"
#include "protocol/actions.h"
#include "runtime/app/app.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/workdir.h"
#include "runtime/protocol/agent_actions.h"
#include "runtime/protocol/extension_actions.h"
#include "runtime/service/service_errors.h"

namespace qv::runtime {
namespace {

using Handler = Status (*)(App&, const DesktopRequest&);

// The names that need no agent, as the protocol's list marks them. Every
// other name, known or not, needs one of the agents' words before anything
// else happens.
bool agentFree(std::string_view action) { return protocol::hasFlag(action, protocol::kAgentFree); }

// The address of the account pages: Web when set, else the service origin.
std::string webAddress(const App& app) {
  const FlowContext& context = app.context();
  return context.env.Web.empty() ? context.origin() : context.env.Web;
}

// The website's host as the browser-failure messages name it: the address
// without its scheme.
std::string webHost(const App& app) {
  std::string web = webAddress(app);
  if (auto pos = web.find("://"); pos != std::string::npos) return web.substr(pos + 3);
  return web;
}

Status openPage(App& app, const std::string& target, const std::string& failureText) {
  if (!app.context().env.Open(target)) return fail(failureText);
  return ok();
}

// The text after the last "/" or "\", or the whole path when nothing follows
// the last separator.
std::string lastPathElement(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  if (pos == std::string::npos || pos + 1 == path.size()) return path;
  return path.substr(pos + 1);
}

// --- handlers ------------------------------------------------------------

Status homeAction(App& app, const DesktopRequest&) {
  // Going home declines a link's move to another account: its key is
  // forgotten.
  app.goHome();
  return ok();
}

Status refreshAction(App& app, const DesktopRequest&) {
  app.refresh();
  return ok();
}

Status supportAction(App& app, const DesktopRequest&) { return app.showSupport(); }

Status openWebAction(App& app, const DesktopRequest&) {
  return openPage(app, webAddress(app) + (app.inTeamWorkspace() ? "/team" : "/account"),
                  "没能打开浏览器，请访问 " + webHost(app));
}

Status openPricingAction(App& app, const DesktopRequest&) {
  return openPage(app, webAddress(app) + "/models",
                  "没能打开浏览器，请访问 " + webHost(app) + "/models");
}

Status switchAccountAction(App& app, const DesktopRequest& req) {
  // Without a known agent the page opens for the one connected, Claude Code
  // when both or neither are.
  core::Agent agent = core::Agent::Claude;
  if (req.parsedAgent) {
    agent = *req.parsedAgent;
  } else if (app.context().configured(core::Agent::Codex).second &&
             !app.context().configured(core::Agent::Claude).second) {
    agent = core::Agent::Codex;
  }
  return openPage(
      app, webAddress(app) + "/download?agent=" + std::string(core::agentId(agent)) + "&continue=1",
      "没能打开浏览器，请访问 " + webHost(app));
}

Status checkUpdatesAction(App& app, const DesktopRequest&) {
  app.startUpdateCheck();
  return ok();
}

Status setWorkDirAction(App& app, const DesktopRequest& req) {
  QV_ASSIGN_OR_RETURN(WorkDirChoice choice,
                      app.context().platform->workFolders().setWorkDir(req.workDir));
  app.show(homeNotice(std::nullopt, "已切换命令行工作目录：" + lastPathElement(choice.workDir)));
  return ok();
}

Status usageLoadAction(App& app, const DesktopRequest& req) {
  return app.loadUsage(req.range, req.read);
}

Status catalogLoadAction(App& app, const DesktopRequest& req) {
  Status got = app.loadCatalog(req.read);
  if (got) return ok();
  if (got.error().is(errExpired)) return fail("连接凭证已失效，请回首页重新接上后再看可用模型");
  return fail("暂时读不到可用模型清单，请稍后再试");
}

Status skillsCatalogLoadAction(App& app, const DesktopRequest& req) {
  // The catalog needs no agent: without one, Claude Code's key is tried
  // first.
  return app.loadSkillCatalog(req.parsedAgent.value_or(core::Agent::Claude));
}

struct HandlerEntry {
  std::string_view name;
  Handler handler;
};

constexpr HandlerEntry kHandlers[] = {
    {"refresh", refreshAction},
    {"home", homeAction},
    {"support", supportAction},
    {"open-web", openWebAction},
    {"recharge", openWebAction},
    {"open-pricing", openPricingAction},
    {"switch-account", switchAccountAction},
    {"check-updates", checkUpdatesAction},
    {"set-work-dir", setWorkDirAction},
    {"pick-work-dir", setWorkDirAction},
    {"usage-load", usageLoadAction},
    {"catalog-load", catalogLoadAction},
    {"skills-catalog-load", skillsCatalogLoadAction},
    {"mcp-list", mcpListAction},
    {"mcp-save", mcpSaveAction},
    {"mcp-enable", mcpEnableAction},
    {"mcp-disable", mcpDisableAction},
    {"mcp-delete", mcpDeleteAction},
    {"prompts-list", promptsListAction},
    {"prompt-save", promptSaveAction},
    {"prompt-enable", promptEnableAction},
    {"prompt-delete", promptDeleteAction},
    {"skills-list", skillsListAction},
    {"skill-import", skillImportAction},
    {"skill-import-zip", skillImportZipAction},
    {"skill-install-remote", skillInstallRemoteAction},
    {"skill-enable", skillEnableAction},
    {"skill-disable", skillDisableAction},
    {"skill-delete", skillDeleteAction},
    {"connect", connectAction},
    {"connect-ticket", connectTicketAction},
    {"connect-confirm", connectConfirmAction},
    {"repair", repairAction},
    {"logout-confirm", repairAction},
    {"check", checkAction},
    {"restore", restoreAction},
    {"restore-confirm", restoreConfirmAction},
    {"launch", launchAction},
    {"launch-gui", launchGUIAction},
    {"install", installAction},
    {"install-suite", installSuiteAction},
    {"update-tool", updateToolAction},
    {"test-chat", testChatAction},
    {"switch-tier", switchTierAction},
    {"select-model", selectModelAction},
};

// The table and the protocol's list agree: every action that reaches the
// dispatcher (each one neither the shell nor the protocol server answers
// itself) has a handler, and every handler is such an action.
constexpr bool handlersMatchTheProtocol() {
  constexpr unsigned answeredBefore = protocol::kCopy | protocol::kServer;
  for (const auto& a : protocol::kActions) {
    if (a.flags & answeredBefore) continue;
    bool found = false;
    for (const auto& h : kHandlers) found = found || h.name == a.name;
    if (!found) return false;
  }
  // Compared by name, not through findAction's pointer: the sanitizer
  // build's compiler cannot compare pointers into the table at compile time.
  for (const auto& h : kHandlers) {
    bool declared = false;
    for (const auto& a : protocol::kActions)
      declared = declared || (a.name == h.name && !(a.flags & answeredBefore));
    if (!declared) return false;
  }
  return true;
}
static_assert(handlersMatchTheProtocol(), "the handler table and protocol/actions.json disagree");

const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = [] {
    std::unordered_map<std::string_view, Handler> t;
    for (const auto& h : kHandlers) t.emplace(h.name, h.handler);
    return t;
  }();
  return table;
}

}  // namespace

bool isReadAction(std::string_view action) { return protocol::hasFlag(action, protocol::kRead); }

Status DesktopAction(App& app, DesktopRequest& request) {
  if (!agentFree(request.action) && !request.parsedAgent) {
    return fail("请选择 Claude Code 或 Codex");
  }
  request = app.reserveRead(std::move(request));
  auto it = handlers().find(request.action);
  if (it == handlers().end()) return fail("这个操作不可用");
  // A fault inside a handler becomes an error reply, never a dead engine.
  Status result;
  try {
    result = it->second(app, request);
  } catch (const std::exception&) {
    return fail("操作没有完成，请再试一次；一直不行请联系客服。");
  }
  // A file refused for its size is named to the user, whichever handler
  // read it.
  if (!result && result.error().is(errTooLarge))
    return fail(core::tooLargeMessage(result.error(), app.context().paths.Home));
  return result;
}

}  // namespace qv::runtime
