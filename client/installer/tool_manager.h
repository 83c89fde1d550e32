// The tool manager: the engine's one owner of what it knows about the
// agents' command-line tools and desktop apps. It keeps one status row per
// agent, owns the private tools tree under the engine data folder, probes the
// command-line tools with a short-lived cache and at most one probe per agent
// at a time, and gives every tool process the installer starts its
// environment. DesktopEnv creates one and binds its operations into Env.
//
// It is a composition of parts that each own their fields and lock: the
// status rows (ToolRows), the private Node.js runtime (NodeRuntime), the npm
// installs (NpmInstalls), the offline bundle (OfflineBundles), the
// desktop apps (DesktopApps) and the Claude desktop app's gateway files
// (DesktopGateway). The manager keeps only what crosses them:
// the installs of one or both components, the inspections, the update check
// and the launches. Where two locks nest the outer one is the runtime's
// set-up lock or the desktop install lock, and the inner one the rows' lock,
// the runtime path's or the cached override list's; no inner lock is ever
// held while another is taken.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "installer/component.h"
#include "installer/desktop_gateway.h"
#include "installer/gui_install.h"
#include "installer/tool_context.h"
#include "installer/tool_node.h"
#include "installer/tool_npm.h"
#include "installer/tool_offline.h"
#include "installer/tool_rows.h"

namespace qv::installer {

// The answer of a desktop install where the vendors ship no desktop app.
inline constexpr const char* kNoDesktopApps = "这个系统暂不支持官方桌面版，只能安装命令行版本";

class ToolManager {
 public:
  // platform is what the manager knows of the machine; never null. Settles
  // what a killed engine left in the tools tree and loads the rows.
  explicit ToolManager(std::shared_ptr<const Platform> platform, ToolManagerOptions options = {});

  // What the install diagnostics take out: the creator gives it the user's
  // folders, and every relay key and client credential the engine reads.
  Redactor& redactor() { return context_.redactor; }
  // The service origin; set by the creator right after construction.
  void setOrigin(const std::string& origin) { rows_.setOrigin(origin); }

  // The agent's command-line tool is installed: from a probe less than 60 s
  // old, else from a new probe. Concurrent callers for one agent share one
  // probe.
  bool cliReady(core::Agent agent) { return npm_.cliReady(agent); }
  // Installs one component of the agent, or both for All and Update (Update:
  // as an update); each component's progress and outcome go into its row,
  // which owns them, and progress hears each line after the row has it. An
  // install whose stop was requested answers cancelled, whatever else
  // happened: this is the one check of the stop, and the caller reads it.
  Status install(std::stop_token stop, core::Agent agent, Component component, ProgressFn progress);
  // Installs the agent's command-line tool when it is missing (force: updates
  // the managed one when the registry has a newer version): from the offline
  // bundle when there is one, else with the private runtime and npm.
  Status installCLI(std::stop_token stop, core::Agent agent, bool force, ProgressFn progress);
  // Copies of the rows of claude and codex, updateAvailable computed.
  std::vector<ToolStatus> snapshot() { return rows_.snapshot(); }
  // Probes both agents' tools again.
  void inspect();
  // Looks up the newest versions of both agents' installed components and
  // records them; the lookups that failed, joined.
  Status checkUpdates(std::stop_token stop);
  // The redacted install diagnostics report of an agent.
  std::string diagnostics(core::Agent agent) { return rows_.diagnostics(agent); }
  // Opens the agent's command-line tool with the key in a terminal window.
  Status launchCLI(core::Agent agent, const std::string& key);
  // Configures the agent's desktop app for origin and key and starts it.
  Status launchGUI(core::Agent agent, const std::string& key, const std::string& origin);
  // Whether the agent's desktop app runs: inspected within 3 s, then
  // guiIsRunning of the app found; false when none is.
  bool guiRunning(core::Agent agent) { return desktop_.running(agent); }

  // The parts, for the offline preparation and for tests that drive one of
  // them; each keeps its own contract.
  const ToolContext& context() const { return context_; }
  ToolRows& rows() { return rows_; }
  NodeRuntime& node() { return node_; }
  NpmInstalls& npm() { return npm_; }
  OfflineBundles& offline() { return offline_; }
  DesktopApps& desktop() { return desktop_; }
  // The gateway of the home: the launch configures it, and the engine's
  // catalog writer, edit test and restore reach it here.
  DesktopGateway& gateway() { return gateway_; }

 private:
  // install before its check of the stop.
  Status installComponents(std::stop_token stop, core::Agent agent, Component component,
                           const ProgressFn& progress);
  // The install of the desktop app alone, its progress and outcome in its
  // row; kNoDesktopApps where the vendors ship none.
  Status installGUI(std::stop_token stop, core::Agent agent, const ProgressFn& progress);
  // Records part of agent as running with the first line, and returns the
  // progress of its install: each line goes into the part's row, then to
  // progress, after label and " · " unless label is empty. progress must
  // outlive the returned function.
  ProgressFn componentProgress(core::Agent agent, Component part, const std::string& first,
                               const std::string& label, const ProgressFn& progress);

  // Declared first: every part holds it by reference.
  ToolContext context_;
  ToolRows rows_;
  NodeRuntime node_;
  NpmInstalls npm_;
  OfflineBundles offline_;
  DesktopApps desktop_;
  DesktopGateway gateway_;
};

// The one tool manager of the process, fetching through a ToolDownloader on
// newDownloadClient() with the platform's proxies and CA file, its cache in
// <root>/cache and a download share that the manager's other downloaders
// use too.
std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform);

// Starts the desktop app: the program that the bundle's Info.plist names in
// Contents/MacOS, as programs' PlistBuddy reads it (a path that is no bundle
// is the program itself), with no arguments, exactly env, home as its
// working folder, in a session of its own and with no standard streams; it
// is reaped in the background. A name that is more than one path part, or
// that leads out of Contents/MacOS, is refused.
Status startGUI(const MacPrograms& programs, const GUIApp& app, const std::vector<std::string>& env,
                const std::string& home);

}  // namespace qv::installer
