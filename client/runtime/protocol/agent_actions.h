// Handlers that DesktopAction routes to for the connection, repair and
// restore actions and for the launch, install, test, tier and model actions.
// Each runs on the protocol server's worker after the agent rule has passed
// and returns the text the user sees on failure.
#pragma once

#include "base/result.h"

namespace qv::runtime {

class App;
struct DesktopRequest;

// Connection, repair and restore.
Status connectAction(App& app, const DesktopRequest& req);
Status connectTicketAction(App& app, const DesktopRequest& req);
Status connectConfirmAction(App& app, const DesktopRequest& req);
// repair and logout-confirm share one handler; req.action tells them apart.
Status repairAction(App& app, const DesktopRequest& req);
Status checkAction(App& app, const DesktopRequest& req);
Status restoreAction(App& app, const DesktopRequest& req);
Status restoreConfirmAction(App& app, const DesktopRequest& req);

// Launch, install, test, tier and model.
Status launchAction(App& app, const DesktopRequest& req);
Status launchGUIAction(App& app, const DesktopRequest& req);
Status installAction(App& app, const DesktopRequest& req);
Status installSuiteAction(App& app, const DesktopRequest& req);
Status updateToolAction(App& app, const DesktopRequest& req);
Status testChatAction(App& app, const DesktopRequest& req);
Status switchTierAction(App& app, const DesktopRequest& req);
Status selectModelAction(App& app, const DesktopRequest& req);

}  // namespace qv::runtime
