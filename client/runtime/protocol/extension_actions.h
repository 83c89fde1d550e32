// Handlers that DesktopAction routes to for the MCP, prompt and skill
// actions. Each runs on the protocol server's worker after the agent rule
// has passed and returns the text the user sees on failure.
#pragma once

#include "base/result.h"

namespace qv::runtime {

class App;
struct DesktopRequest;

Status mcpListAction(App& app, const DesktopRequest& req);
Status mcpSaveAction(App& app, const DesktopRequest& req);
Status mcpEnableAction(App& app, const DesktopRequest& req);
Status mcpDisableAction(App& app, const DesktopRequest& req);
Status mcpDeleteAction(App& app, const DesktopRequest& req);
Status promptsListAction(App& app, const DesktopRequest& req);
Status promptSaveAction(App& app, const DesktopRequest& req);
Status promptEnableAction(App& app, const DesktopRequest& req);
Status promptDeleteAction(App& app, const DesktopRequest& req);
Status skillsListAction(App& app, const DesktopRequest& req);
Status skillImportAction(App& app, const DesktopRequest& req);
Status skillImportZipAction(App& app, const DesktopRequest& req);
Status skillInstallRemoteAction(App& app, const DesktopRequest& req);
Status skillEnableAction(App& app, const DesktopRequest& req);
Status skillDisableAction(App& app, const DesktopRequest& req);
Status skillDeleteAction(App& app, const DesktopRequest& req);

}  // namespace qv::runtime
