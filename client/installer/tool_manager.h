// The tool manager: the engine's one owner of what it knows about the
// agents' command-line tools and desktop apps. It keeps one status row per
// agent, owns the private tools tree under the engine data folder, probes the
// command-line tools with a short-lived cache and at most one probe per agent
// at a time, and gives every tool process the installer starts its
// environment. DesktopEnv creates one and binds its operations into Env.
//
// It is a composition of parts that each own their fields and lock: the
// status rows (ToolRows), the private Node.js runtime (NodeRuntime), the npm
// installs (NpmInstalls), the offline bundle (OfflineBundles) and the
// desktop apps (DesktopApps). The manager keeps only what crosses them:
// the installs of one or both components, the inspections, the update check
// and the launches. Where two locks nest the outer one is the runtime's
// set-up lock or the desktop install lock, and the inner one the rows' lock,
// the runtime path's or the cached override list's; no inner lock is ever
// held while another is taken.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/catalog.h"
#include "installer/gui_apps.h"
#include "installer/gui_install.h"
#include "installer/records.h"
#include "installer/tool_context.h"
#include "installer/tool_entry.h"
#include "installer/tool_node.h"
#include "installer/tool_npm.h"
#include "installer/tool_offline.h"
#include "installer/tool_rows.h"

namespace qv::installer {

// The answer of every install while this build carries no installer.
inline constexpr const char* kInstallerMissing = "这个版本还不能安装助手，请先自行安装后再接上。";
inline constexpr const char* kNoDesktopInstaller = "这个版本暂不支持桌面版自动安装";
inline constexpr const char* kNoDesktopApps = "这个系统暂不支持官方桌面版，只能安装命令行版本";

class ToolManager {
 public:
  // platform is what the manager knows of the machine; never null.
  explicit ToolManager(std::shared_ptr<const Platform> platform, ToolManagerOptions options = {});

  // What the install diagnostics take out: the creator gives it the user's
  // folders, and every relay key and client credential the engine reads.
  Redactor& redactor() { return context_.redactor; }

  // The service origin; set by the creator right after construction.
  void setOrigin(const std::string& origin);
  std::string origin() const;

  // <home>/.quorvantix/tools, or the tree the options name.
  const std::string& root() const { return context_.root; }
  bool isolated() const { return context_.options.isolate; }
  const std::string& goos() const { return context_.options.goos; }
  const std::string& arch() const { return context_.options.arch; }

  // The agent's command-line tool is installed: from a probe less than 60 s
  // old, else from a new probe. Concurrent callers for one agent share one
  // probe.
  bool cliReady(const std::string& agent);
  // One probe without the cache: the managed entry when it is whole, else
  // `<tool> --version` of the managed program or of the tool found on the
  // PATH and in the fixed folders.
  std::pair<ToolEntry, CliProbe> probeCLIProcess(const std::string& agent);
  // The next cliReady probes again.
  void forgetCLIProbe(const std::string& agent);
  // The managed entry of <root>/<agent>/active.json, when it reads, decodes
  // and points only inside the tools root.
  std::optional<ToolEntry> readEntry(const std::string& agent) const;
  // Writes <root>/<agent>/inspected.json from the row; failures are ignored.
  void saveInspection(const std::string& agent);
  // Stores the newest versions seen upstream (an empty text keeps the old
  // one) and writes <root>/<agent>/latest.json; write failures are ignored.
  void recordLatest(const std::string& agent, const std::string& cli, const std::string& gui);
  // The environment of every tool process: the engine's own without its
  // PATH and anything that may carry a key, then the tool PATH and the npm
  // settings. Writes the npm configuration files on the first call.
  std::vector<std::string> environment();
  // The private node executable once known; empty before.
  std::string nodePath() const;

  // The private Node.js v24 runtime: the recorded one when it still answers,
  // else the newest v24 release of the mirror, verified against its
  // SHASUMS256.txt and unpacked. One set-up at a time.
  Result<std::string> ensureNode(std::stop_token stop, const ProgressFn& progress);
  // The registry's newest release of the agent's package, checked:
  // "安装源返回了无效的软件信息" for another name, an unsafe version or a
  // tarball off the download rules.
  Result<NpmRelease> latest(std::stop_token stop, const std::string& agent);
  // Writes <root>/bin/<agent> (mode 0700) for the entry.
  Status writeLauncher(const std::string& agent, const ToolEntry& entry);
  // Installs package@version with the private node into a version folder of
  // the agent and makes it the managed tool: npm with scripts off, then the
  // package's own postinstall, the --version check, active.json, the row,
  // the launcher and the PATH block.
  Status installPackage(std::stop_token stop, const std::string& agent, const std::string& version,
                        const std::string& node, const ProgressFn& progress);
  // Unpacks a verified Node.js archive of version and makes its node the
  // private runtime; the folder of a broken earlier copy is moved aside.
  Result<std::string> installNodeArchive(std::stop_token stop, const std::string& archive,
                                         const std::string& version);
  // The private runtime of node/active.json when it answers v24 within 4 s.
  std::optional<std::string> reusableNode(std::stop_token stop, bool& recorded);
  // The offline bundle beside the engine program and its checked manifest;
  // errOfflineMissing when there is none.
  Result<std::pair<std::string, OfflineBundle>> loadOffline() const;
  // Installs the agent's tool from the offline bundle: the runtime's and the
  // agent's files copied into the tools tree (those already in place with
  // the listed digest are skipped), both records relocated from the
  // bundle's buildRoot, the tool probed, the launcher and the PATH block
  // written. False with no error when there is no bundle. Imports run one at
  // a time, as the runtime set-up does.
  Result<bool> importOfflineCLI(std::stop_token stop, const std::string& agent,
                                const ProgressFn& progress);
  // The agent's desktop-app installer in the offline bundle and its release;
  // errOfflineMissing when there is no bundle.
  Result<std::pair<std::string, GUIRelease>> offlineGUI(const std::string& agent) const;

  // The desktop app's release in the service's override list, from a copy
  // of the list at most 300 s old; none when the origin is empty, the list
  // could not be had or holds no usable URL for the agent.
  std::optional<GUIRelease> overrideGUIRelease(std::stop_token stop, const std::string& agent);
  // The agent's release in the Homebrew cask document, read from the cask
  // API mirror, else from the cask API; the last lookup error when neither
  // answers. latestGUI is the same lookup; latestGUIVersion its version.
  Result<GUIRelease> cask(std::stop_token stop, const std::string& agent);
  Result<GUIRelease> latestGUI(std::stop_token stop, const std::string& agent);
  Result<std::string> latestGUIVersion(std::stop_token stop, const std::string& agent);
  // A downloader for override-list URLs: their own URL rule and the address
  // connected to checked on every hop, with the shared cache folder and
  // transfer slots.
  std::shared_ptr<DownloadSource> overrideDownloader() const;
  // Installs the agent's desktop app when it is missing, or also when force
  // is set, else only records it: the disk check, then installGUIPlatform,
  // then the app must be found. One desktop install at a time.
  Status installGUI(std::stop_token stop, const std::string& agent, bool force,
                    const ProgressFn& progress);
  // Obtains, unpacks, verifies and places the app in ~/Applications. An
  // app outside the home folder or running is not replaced. After any
  // failure the previous app is where it was, the image is detached and the
  // temporary folders are gone; a replaced app stays in the tools tree.
  Status installGUIPlatform(std::stop_token stop, const std::string& agent,
                            const ProgressFn& progress);
  // Inspects the agent's desktop app and records it.
  void refreshGUI(std::stop_token stop, const std::string& agent);
  // Records one inspection in the agent's row and its file.
  void recordGUI(const std::string& agent, const GUIApp& app);

  // The PATH block of the login profiles, announced through progress when
  // given; an isolated manager writes none and says nothing.
  Status persistToolPath(const ProgressFn& progress = {});

  // component "cli", "gui", or anything else for both ("update": as an update).
  Status install(std::stop_token stop, const std::string& agent, const std::string& component,
                 ProgressFn progress);
  // Installs the agent's command-line tool when it is missing (force: updates
  // the managed one when the registry has a newer version): from the offline
  // bundle when there is one, else with the private runtime and npm.
  Status installCLI(std::stop_token stop, const std::string& agent, bool force,
                    ProgressFn progress);
  // Copies of the rows of claude and codex, updateAvailable computed.
  std::vector<ToolStatus> snapshot();
  // A copy of the agent's row; a zero row for an unknown agent.
  ToolStatus state(const std::string& agent);
  // Probes both agents' tools again.
  void inspect();
  Status checkUpdates(std::stop_token stop);
  // The rows' records of install progress and diagnostics, as ToolRows
  // keeps them.
  void component(const std::string& agent, const std::string& component, const std::string& status,
                 const std::string& message,
                 std::shared_ptr<const InstallFailure> failure = nullptr);
  void componentError(const std::string& agent, const std::string& component, const Status& result);
  void diagnostic(const std::string& agent, const std::string& component, const std::string& stage,
                  const std::string& source, std::string_view output, const Error* error);
  std::string diagnostics(const std::string& agent);
  Status launchCLI(const std::string& agent, const std::string& key);
  Status launchGUI(const std::string& agent, const std::string& key, const std::string& origin);
  // Whether the agent's desktop app runs: inspected within 3 s, then
  // guiIsRunning of the app found; false when none is.
  bool guiRunning(const std::string& agent);

 private:
  // Declared first: every part holds it by reference.
  ToolContext context_;
  ToolRows rows_;
  NodeRuntime node_;
  NpmInstalls npm_;
  OfflineBundles offline_;
  DesktopApps desktop_;
};

// The one tool manager of the process, fetching through a ToolDownloader on
// newDownloadClient() with the platform's proxies and CA file, its cache in
// <root>/cache and the shared slots.
std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform);

// Starts the desktop app: the program that the bundle's Info.plist names in
// Contents/MacOS (a path that is no bundle is the program itself), with no
// arguments, exactly env, home as its working folder, in a session of its
// own and with no standard streams; it is reaped in the background. A name
// that is more than one path part, or that leads out of Contents/MacOS, is
// refused.
Status startGUI(const GUIApp& app, const std::vector<std::string>& env, const std::string& home);

}  // namespace qv::installer
