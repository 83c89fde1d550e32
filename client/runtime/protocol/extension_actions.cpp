// The handlers of the MCP, prompt and skill actions. Each changes the
// agent's store through App, which publishes the list it returns.
#include "runtime/protocol/extension_actions.h"

#include <string>

#include "base/strings.h"
#include "core/agent.h"
#include "runtime/app/app.h"
#include "runtime/platform/platform.h"
#include "runtime/state/request.h"
#include "runtime/state/state.h"

namespace qv::runtime {

namespace {

// Claude Code reads its MCP servers at start, so changing them while it runs
// is refused for claude before anything is touched.
Status mcpGuard(App& app, const DesktopRequest& req) {
  if (agentOf(req) == core::Agent::Claude && app.context().env.Running(core::Agent::Claude)) {
    return fail("请先关闭 Claude Code，再修改 MCP 服务");
  }
  return ok();
}

// The MCP server an enable, disable or delete names: the protocol carries
// it in the promptId key, which the prompt actions use for a prompt's id.
const std::string& serverId(const DesktopRequest& req) { return req.promptId; }

}  // namespace

Status mcpListAction(App& app, const DesktopRequest& req) { return app.listMCP(agentOf(req)); }
Status mcpSaveAction(App& app, const DesktopRequest& req) {
  QV_TRY(mcpGuard(app, req));
  if (!req.mcp) return fail("请填写 MCP 服务");
  return app.saveMCP(agentOf(req), *req.mcp);
}
Status mcpEnableAction(App& app, const DesktopRequest& req) {
  QV_TRY(mcpGuard(app, req));
  return app.setMCPEnabled(agentOf(req), serverId(req), true);
}
Status mcpDisableAction(App& app, const DesktopRequest& req) {
  QV_TRY(mcpGuard(app, req));
  return app.setMCPEnabled(agentOf(req), serverId(req), false);
}
Status mcpDeleteAction(App& app, const DesktopRequest& req) {
  QV_TRY(mcpGuard(app, req));
  return app.deleteMCP(agentOf(req), serverId(req));
}

// Prompt family.
Status promptsListAction(App& app, const DesktopRequest& req) {
  return app.listPrompts(agentOf(req));
}
Status promptSaveAction(App& app, const DesktopRequest& req) {
  return app.savePrompt(agentOf(req), req.promptId, req.name, req.content);
}
Status promptEnableAction(App& app, const DesktopRequest& req) {
  return app.enablePrompt(agentOf(req), req.promptId);
}
Status promptDeleteAction(App& app, const DesktopRequest& req) {
  return app.deletePrompt(agentOf(req), req.promptId);
}

// Skill family.
Status skillsListAction(App& app, const DesktopRequest& req) {
  return app.listSkills(agentOf(req));
}
Status skillImportAction(App& app, const DesktopRequest& req) {
  return app.importSkill(agentOf(req), req.skillDir);
}
Status skillImportZipAction(App& app, const DesktopRequest& req) {
  return app.importSkillZip(agentOf(req), req.skillZip);
}
Status skillInstallRemoteAction(App& app, const DesktopRequest& req) {
  QV_TRY(app.installRemoteSkill(agentOf(req), req.skillDir));
  app.show(homeNotice(agentOf(req), "已一键安装并启用 Skill（" +
                                        std::string(trimSpace(req.skillDir)) +
                                        "），新开的会话会自动加载。"));
  return ok();
}
Status skillEnableAction(App& app, const DesktopRequest& req) {
  return app.setSkillEnabled(agentOf(req), req.skillDir, true);
}
Status skillDisableAction(App& app, const DesktopRequest& req) {
  return app.setSkillEnabled(agentOf(req), req.skillDir, false);
}
Status skillDeleteAction(App& app, const DesktopRequest& req) {
  return app.deleteSkill(agentOf(req), req.skillDir);
}

}  // namespace qv::runtime
