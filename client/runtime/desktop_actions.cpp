// Handlers of the connection, repair and restore actions and of the launch,
// install, test, tier and model actions. Until their flows are built, each one
// checks what it can answer truthfully (the ticket's form, a missing tool or
// key, the confirmation) and otherwise refuses with "这个操作不可用": none of
// them claims work it has not done.
#include "runtime/desktop_actions.h"

#include <re2/re2.h>

#include <mutex>

#include "runtime/app.h"
#include "runtime/client_auth.h"
#include "runtime/flow.h"
#include "runtime/errors.h"

namespace qv::runtime {
namespace {

Status notBuilt() { return fail(Error("这个操作不可用", &errNotBuilt)); }

bool hasKey(App& app, const std::string& agent) {
  auto [key, found] = app.env.Configured(agent, app.origin);
  return found && !key.empty();
}

}  // namespace

// Reconnects from the stored client credential, or asks for the website.
Status connectAction(App& app, const DesktopRequest& req) {
  if (app.hasClientAuth()) {
    app.setView(connecting(req.agent, 1));
    app.connectFromAuth(req.agent);
  } else {
    app.setView(errorView("reauth", req.agent));
  }
  app.finishDesktopConnection(req.agent);
  return ok();
}

// A one-time ticket from a deep link. A ticket whose claim succeeded is
// never tried again; one whose claim failed may be sent again.
Status connectTicketAction(App& app, const DesktopRequest& req) {
  static const re2::RE2 kTicket("[A-Za-z0-9_-]{8,128}");
  if (!re2::RE2::FullMatch(req.ticket, kTicket)) return fail("连接无效，请回网页重新接上");
  if (app.seenTickets.contains(req.ticket)) return ok();
  app.seenTickets[req.ticket] = true;
  app.setView(connecting(req.agent, 1));
  app.connect(req.agent, req.ticket);
  bool claimed;
  {
    std::lock_guard lock(app.mu);
    claimed = app.current.ticket == req.ticket && !app.current.secret.empty();
  }
  if (!claimed) app.seenTickets.erase(req.ticket);
  app.finishDesktopConnection(req.agent);
  return ok();
}

Status repairAction(App&, const DesktopRequest&) { return notBuilt(); }

Status checkAction(App&, const DesktopRequest&) { return notBuilt(); }

Status restoreAction(App&, const DesktopRequest&) { return notBuilt(); }

Status restoreConfirmAction(App& app, const DesktopRequest& req) {
  View current = app.getView();
  if (!req.confirm || current.screen != "confirm" || current.action != "restore-confirm") {
    return fail("请先确认全部恢复设置");
  }
  return notBuilt();
}

Status launchAction(App& app, const DesktopRequest& req) {
  if (!app.env.FindCLI || !app.env.FindCLI(req.agent)) return fail("请先安装这个助手");
  if (!hasKey(app, req.agent)) return fail("请先接上这个助手");
  return notBuilt();
}

Status launchGUIAction(App& app, const DesktopRequest& req) {
  if (!hasKey(app, req.agent)) return fail("请先接上这个助手");
  return notBuilt();
}

Status installAction(App&, const DesktopRequest&) { return notBuilt(); }

Status installSuiteAction(App&, const DesktopRequest&) { return notBuilt(); }

Status updateToolAction(App& app, const DesktopRequest& req) {
  if (app.env.Running && app.env.Running(req.agent))
    return fail("请先保存任务并关闭这个助手，再更新");
  return notBuilt();
}

Status testChatAction(App&, const DesktopRequest&) { return notBuilt(); }

Status switchTierAction(App&, const DesktopRequest&) { return notBuilt(); }

Status selectModelAction(App& app, const DesktopRequest& req) {
  if (!hasKey(app, req.agent)) return fail("请先接上 " + agentName(req.agent) + " 再切换默认模型");
  return notBuilt();
}

}  // namespace qv::runtime
