// Handlers of the connection, repair and restore actions and of the launch,
// install, test, tier and model actions. Each ends on a view for the user or
// returns the text the error view shows.
#include "runtime/protocol/agent_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "runtime/account/test_chat.h"
#include "runtime/app/app.h"
#include "runtime/connection/flow.h"
#include "runtime/platform/platform.h"
#include "runtime/service/relay.h"
#include "runtime/service/service_http.h"
#include "runtime/state/model_prefs.h"

namespace qv::runtime {
namespace {

bool hasKey(App& app, core::Agent agent) {
  auto [key, found] = app.context().configured(agent);
  return found && !key.empty();
}

// The agent's stored relay key; empty when there is none.
std::string configuredKey(App& app, core::Agent agent) {
  auto [key, found] = app.context().configured(agent);
  return found ? key : "";
}

bool guiRunning(App& app, core::Agent agent) { return app.context().env.GUIRunning(agent); }

// A domestic alternative: listed among the line's alternatives, or marked
// so in the line's model list.
bool isCnAlternative(const DesktopCatalogPayload& catalog, const std::string& model) {
  for (const auto& m : catalog.cnAlternatives)
    if (m.id == model) return true;
  for (const auto& m : catalog.models)
    if (m.id == model && m.isCnAlternative) return true;
  return false;
}

constexpr char kModelUnavailable[] = "该模型在当前线路不可用，请刷新模型清单后再试";

// Claude Code's choice of mode and model from the catalog, stored in prefs;
// returns how the page names the choice.
Result<std::string> chooseClaudeModel(const DesktopCatalogPayload& catalog, const std::string& mode,
                                      std::string model, ModelPrefs& prefs) {
  if (mode == "native" && model.empty()) {
    prefs.claudeMode = "native";
    prefs.claudeModel.clear();
    return "原版 Claude 三档（主力 " + resolveClaudeSelection(&catalog, "native", "").main + "）";
  } else if (mode == "cn") {
    if (model.empty() && !catalog.cnAlternatives.empty()) model = catalog.cnAlternatives.front().id;
    if (model.empty() || !catalogContainsModel(&catalog, model))
      return fail("当前线路暂不支持国产平替模型，可切换到省钱或均衡线路");
    prefs.claudeMode = "cn";
    prefs.claudeModel = model;
    return "国产省钱平替（" + model + "）";
  } else {
    if (model.empty() || !catalogContainsModel(&catalog, model)) return fail(kModelUnavailable);
    prefs.claudeMode = isCnAlternative(catalog, model)           ? "cn"
                       : asciiLower(model).starts_with("claude") ? "native"
                                                                 : "cn";
    prefs.claudeModel = model;
    return model;
  }
}

}  // namespace

// Reconnects from the stored client credential, or asks for the website.
Status connectAction(App& app, const DesktopRequest& req) {
  app.reconnect(agentOf(req));
  return ok();
}

// A one-time ticket from a deep link; a malformed one is refused before
// anything is asked of the service.
Status connectTicketAction(App& app, const DesktopRequest& req) {
  if (!validTicket(req.ticket)) return fail(kLinkInvalid);
  app.connectTicket(agentOf(req), req.ticket);
  return ok();
}

// The answer to the confirmation of a link that moves the agent to another
// account.
Status connectConfirmAction(App& app, const DesktopRequest& req) {
  return app.answerAccountMove(agentOf(req), req.confirm);
}

// repair and logout-confirm: only a confirmed logout-confirm may log the
// vendor login out, and only while its confirmation is the view shown.
Status repairAction(App& app, const DesktopRequest& req) {
  return app.repair(agentOf(req), req.action == "logout-confirm" && req.confirm);
}

Status checkAction(App& app, const DesktopRequest& req) {
  app.recheck(agentOf(req));
  return ok();
}

// Only asks; nothing is restored until restore-confirm.
Status restoreAction(App& app, const DesktopRequest&) {
  View v = views::restoreConfirm();
  // The agents' files keep the user's later changes and are named; the
  // desktop apps' files are still put back whole.
  const std::vector<std::string> files = app.context().env.EditedFiles();
  if (!files.empty()) {
    std::string names;
    for (const auto& f : files) names += (names.empty() ? "" : "、") + f;
    v.extra =
        "检测到你接上后又改过 " + names + "；恢复时会保留你的改动，只去掉Quorvantix写进去的内容。";
  } else if (app.context().env.Edited()) {
    v.extra = "检测到你接上后又修改过设置；继续会还原这些文件。";
  }
  app.show(v);
  return ok();
}

Status restoreConfirmAction(App& app, const DesktopRequest& req) {
  View current = app.view();
  if (!req.confirm || current.screen != "confirm" || current.action != "restore-confirm") {
    return fail("请先确认全部恢复设置");
  }
  View working = views::working();
  working.name = "Claude Code";
  working.line = "正在恢复设置……";
  app.show(working);
  const RestoreOutcome restored = app.restoreAll();
  // Every step ran and may have changed the agents' lists, so the page is
  // shown what they hold now, also when a step failed.
  app.republishExtensions();
  // The first failure is the one reported.
  if (!restored.connections) return fail("没能完整恢复，请联系客服");
  if (!restored.mcp)
    return fail("接入设置已恢复，但没能移除Quorvantix添加的 MCP 服务：" +
                restored.mcp.error().message());
  if (!restored.skills)
    return fail("接入设置已恢复，但没能停用Quorvantix添加的 Skills：" +
                restored.skills.error().message());
  app.forgetAccount();
  app.show(views::restored());
  app.refreshStatus();
  return ok();
}

Status launchAction(App& app, const DesktopRequest& req) {
  const core::Agent agent = agentOf(req);
  if (!app.context().env.FindCLI(agent)) return fail("请先安装这个助手");
  if (!hasKey(app, agent)) return fail("请先接上这个助手");
  if (app.context().env.Running(agent)) {
    View v = views::closeFirst();
    v.agent = core::agentId(agent);
    app.show(v);
    return ok();
  }
  if (app.context().env.OfficialLogin(agent)) return fail("请先修复这个助手的登录状态，再打开助手");
  // The key is read again: the checks above may have taken a while.
  const std::string key = configuredKey(app, agent);
  if (!app.context().env.Launch(agent, key)) return fail("没能打开助手，请再试一次或联系客服");
  app.show(homeNotice(
      agent, "已请求打开 " + std::string(core::agentName(agent)) + "，请在新窗口中继续。"));
  return ok();
}

Status launchGUIAction(App& app, const DesktopRequest& req) {
  const core::Agent agent = agentOf(req);
  if (!hasKey(app, agent)) return fail("请先接上这个助手");
  const std::string key = configuredKey(app, agent);
  app.syncCatalog(agent, key);
  QV_TRY(app.context().env.LaunchGUI(agent, key, app.context().origin()));
  app.show(homeNotice(agent, "已请求打开官方桌面版，请在新窗口中继续。"));
  return ok();
}

// Never fails: every outcome of the install is a view.
Status installAction(App& app, const DesktopRequest& req) {
  const core::Agent agent = agentOf(req);
  Status installed = app.installNow(agent, installer::Component::Cli);
  app.refreshLocalStatus();
  const bool ready = installed && app.context().env.FindCLI(agent);
  if (ready) {
    app.show(views::installed());
  } else {
    Error err = installed ? Error("installation did not become runnable") : installed.error();
    app.show(desktopInstallFailure(agent, installer::Component::Cli, err));
  }
  return ok();
}

Status installSuiteAction(App& app, const DesktopRequest& req) {
  app.show(views::home());
  return app.startInstall(agentOf(req), installer::Component::All);
}

Status updateToolAction(App& app, const DesktopRequest& req) {
  if (app.context().env.Running(agentOf(req))) return fail("请先保存任务并关闭这个助手，再更新");
  app.show(views::home());
  return app.startInstall(agentOf(req), installer::Component::Update);
}

Status testChatAction(App& app, const DesktopRequest& req) {
  const core::Agent agent = agentOf(req);
  app.show(workingView(agent, "正在发送真实测试消息……"));
  auto probe = app.testChat(agent);
  if (!probe) {
    app.show(views::home());
    return fail(probe.error());
  }
  // A reply faster than a tenth of a second would read as "0.0s".
  const double seconds = std::max(0.1, std::chrono::duration<double>(probe->elapsed).count());
  app.show(homeNotice(agent, fmt::format("对话已通（{} · {:.1f}s），打开 {} 就能直接发话。",
                                         probe->model, seconds, core::agentName(agent))));
  app.refreshStatus();
  return ok();
}

Status switchTierAction(App& app, const DesktopRequest& req) {
  const core::Agent agent = agentOf(req);
  QV_ASSIGN_OR_RETURN(std::string label, app.switchTier(agent, req.tier));
  std::string changed;
  if (auto [key, found] = app.context().configured(agent); found)
    changed = app.syncCatalogWithNotice(agent, key);
  app.reloadOtherCatalogs(agent);
  app.refreshStatus();
  std::string notice = changed.empty() ? "已将 " + std::string(core::agentName(agent)) + " 切到「" +
                                             label + "」线路，下一个任务生效。"
                                       : "已切到「" + label + "」线路；" + changed;
  if (guiRunning(app, agent)) notice += " 检测到桌面版正在运行，请退出并重开以同步最新模型列表。";
  app.show(homeNotice(agent, notice));
  return ok();
}

Status selectModelAction(App& app, const DesktopRequest& req) {
  const core::Agent agent = agentOf(req);
  const std::string name(core::agentName(agent));
  const std::string key = configuredKey(app, agent);
  if (key.empty()) return fail("请先接上 " + name + " 再切换默认模型");

  auto fetched = fetchDesktopCatalog(serviceHttp(app.context().env), app.context().origin(), key);
  if (!fetched || !fetched->enabled || fetched->models.empty())
    return fail("暂时读不到当前线路的模型列表，请稍后再试");
  // A value copy: the stored catalog shares no list with anything else.
  DesktopCatalogPayload catalog = *fetched;

  ModelPrefs prefs = loadModelPrefs(app.context().paths.Home);
  const std::string mode = asciiLower(trimSpace(req.mode));
  std::string model(trimSpace(req.model));
  std::string shown;
  switch (agent) {
    case core::Agent::Claude: {
      QV_ASSIGN_OR_RETURN(shown, chooseClaudeModel(catalog, mode, model, prefs));
      break;
    }
    case core::Agent::Codex:
      if (model.empty() || !catalogContainsModel(&catalog, model)) return fail(kModelUnavailable);
      prefs.codexModel = model;
      shown = model;
      break;
  }

  QV_TRY(app.chooseModel(agent, key, std::move(catalog), prefs));
  const std::string notice =
      guiRunning(app, agent)
          ? "已将 " + name + " 默认模型切换为 " + shown +
                "；检测到桌面版正在运行，请退出并重开以生效。"
          : "已将 " + name + " 默认模型切换为 " + shown + "，新开的会话立即生效。";
  app.show(homeNotice(agent, notice));
  return ok();
}

}  // namespace qv::runtime
