// The tool manager: the engine's one owner of what it knows about the
// agents' command-line tools and desktop apps. It keeps one status row per
// agent, owns the private tools tree under the engine data folder, probes the
// command-line tools with a short-lived cache and at most one probe per agent
// at a time, and gives every tool process the installer starts its
// environment. DesktopEnv creates one and binds its operations into Env.
//
// Operations that would install or update a desktop app still refuse with
// errNotBuilt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/catalog.h"
#include "installer/download_source.h"
#include "installer/gui_apps.h"
#include "installer/gui_sources.h"
#include "installer/platform.h"
#include "installer/platform_profile.h"
#include "installer/records.h"
#include "installer/tool_failure.h"
#include "installer/tool_offline.h"
#include "installer/tool_process.h"
#include "installer/tool_runs.h"

namespace qv::installer {

// The answer of every install while this build carries no installer.
inline constexpr const char* kInstallerMissing = "这个版本还不能安装助手，请先自行安装后再接上。";
inline constexpr const char* kNoDesktopInstaller = "这个版本暂不支持桌面版自动安装";
inline constexpr const char* kNoDesktopApps = "这个系统暂不支持官方桌面版，只能安装命令行版本";

// The managed command-line tool of an agent, as <root>/<agent>/active.json
// holds it (compact, keys in this order, args left out when empty).
struct ToolEntry {
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;  // put before the caller's arguments
  std::string version;
  bool operator==(const ToolEntry&) const = default;
};

// The compact JSON text of an entry.
std::string encodeToolEntry(const ToolEntry& entry);
// The entry of a JSON text; nothing when it does not decode as one.
std::optional<ToolEntry> decodeToolEntry(std::string_view text);

// The npm package of an agent's command-line tool: Claude Code's for
// claude, Codex's for everything else.
std::string packageName(const std::string& agent);
// "Claude Code" for claude, "Codex" for everything else.
std::string agentDisplayName(const std::string& agent);

// 1 to 64 bytes, a digit first, then only ASCII letters, digits, ".", "-"
// and "+": a version that may become part of a path and a command line.
bool safeVersion(std::string_view version);

// The entry of an agent's tool as npm laid it out under prefix: the bin of
// <prefix>/lib/node_modules/<package>/package.json (a text, or the member
// named like the agent), kept inside the package folder. A script ending in
// .js runs with node. Fails with "无效的命令行入口" for a bin that leaves
// the folder or is empty. platform is the profile's system name.
Result<ToolEntry> npmEntry(const std::string& prefix, const std::string& node,
                           const std::string& agent, const std::string& platform);

// The launcher script of an entry: sh, the private runtime's folder put in
// front of the PATH when node is known, then exec of the entry with the
// caller's arguments. Every value is single-quoted.
std::string launcherScript(const std::string& node, const ToolEntry& entry);
// Whether a launcher script's last line runs exactly the entry.
bool launcherNames(std::string_view script, const ToolEntry& entry);

// The name starts of a desktop-app install's temporary folders: the
// unpacking folder in the tools root and the copy in ~/Applications.
inline constexpr char kGUIStagePrefix[] = "desktop-stage-";
inline constexpr char kGUICopyPrefix[] = ".quorvantix-";
// Detaches the disk image attached at the mount point (within 20 s),
// recorded in runs while the detach runs; its answer is not looked at.
void detachImage(ToolRuns& runs, const std::string& mountPoint);

// The expected SHA-256 of archive in a SHASUMS256.txt text: the first field
// of the last line whose two fields name it (a leading "*" dropped), or
// empty when there is none.
std::string checksumFor(std::string_view sums, std::string_view archive);

// What the registry says of a package's newest version; only version is
// used once it has been checked.
struct NpmRelease {
  std::string name;
  std::string version;
  std::string tarball;
};

// The Node.js archive platform of a profile: "darwin-x64", "linux-arm64";
// nothing for a system or processor Node.js is not fetched for.
std::optional<std::string> nodePlatform(const std::string& goos, const std::string& arch);

// The result of one command-line probe; the words are its text form.
enum class CliProbe { missing = 0, found = 1, unknown = 2 };
const char* cliProbeWord(CliProbe probe);

// Time limits of the manager. Tests shorten them.
struct ToolManagerTiming {
  // A finished probe answers cliReady for this long.
  std::chrono::milliseconds probeFresh{std::chrono::seconds(60)};
  // A probe whose outcome is unknown is tried again after this long.
  std::chrono::milliseconds unknownRetry{std::chrono::seconds(5)};
  // The --version run of a probe.
  std::chrono::milliseconds probeLimit{std::chrono::seconds(20)};
};

struct ToolManagerOptions {
  // Set only on the manager of an offline preparation: the probe never
  // searches the PATH and installs skip the offline bundle.
  bool isolate = false;
  // The tools tree; <home>/.quorvantix/tools when empty.
  std::string root;
  // The npm registry mirror, without a trailing "/"; the build's by default.
  std::string registry;
  // The Node.js mirror's distribution folder, with its trailing "/"; the
  // build's by default.
  std::string nodeDist;
  // Where the registry documents and the runtime come from; by default a
  // source that has none to give (newToolManager gives the downloader).
  std::shared_ptr<DownloadSource> download;
  // The platform names of Node.js archives and package layouts.
  std::string goos = kPlatformProfile.goos;
  std::string arch = kPlatformProfile.arch;
  // Where desktop apps come from besides the offline bundle.
  GUISourceSettings gui = builtGUISourceSettings();
  // The free space of a folder, for the desktop app's disk check; the file
  // system's own answer when not given.
  FreeDiskBytes freeDiskBytes;
  // Replaces the moves of the desktop app into and out of its place.
  std::function<Status(const std::string& from, const std::string& to)> guiRenameForTesting;
  ToolManagerTiming timing{};
  // Whether desktop apps can be installed here (tests of the desktop road
  // turn it on elsewhere).
  bool desktopApps = kPlatformProfile.desktopApps;
};

class ToolManager {
 public:
  // platform is what the manager knows of the machine; never null.
  explicit ToolManager(std::shared_ptr<const Platform> platform, ToolManagerOptions options = {});

  // The service origin; set by the creator right after construction.
  void setOrigin(const std::string& origin);
  std::string origin() const;

  // <home>/.quorvantix/tools, or the tree the options name.
  const std::string& root() const { return root_; }
  bool isolated() const { return options_.isolate; }
  const std::string& goos() const { return options_.goos; }
  const std::string& arch() const { return options_.arch; }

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
  // Records a new status of one component ("cli", or "gui" for anything
  // else) of the agent in its row, and in its status file unless running.
  void component(const std::string& agent, const std::string& component, const std::string& status,
                 const std::string& message,
                 std::shared_ptr<const InstallFailure> failure = nullptr);
  // Records the final status of an install from its result: ready,
  // cancelled, or failed with the failure it carries or one made for it.
  void componentError(const std::string& agent, const std::string& component, const Status& result);
  // Appends one line to the agent's diagnostics log; never fails.
  void diagnostic(const std::string& agent, const std::string& component, const std::string& stage,
                  const std::string& source, std::string_view output, const Error* error);
  // The redacted install diagnostics report of an agent: its log's tail and
  // both rows; never fails.
  std::string diagnostics(const std::string& agent);
  Status launchCLI(const std::string& agent, const std::string& key);
  Status launchGUI(const std::string& agent, const std::string& key, const std::string& origin);
  // Whether the agent's desktop app runs: inspected within 3 s, then
  // guiIsRunning of the app found; false when none is.
  bool guiRunning(const std::string& agent);

 private:
  struct Flight {
    bool done = false;
  };
  ToolStatus* rowLocked(const std::string& agent);
  void loadRow(ToolStatus& row);
  // The diagnostic line of an npm or check run of the command-line install.
  void logStep(const std::string& agent, const char* stage, const ToolRunResult& run);
  // The candidate tool found on the PATH and in the fixed folders.
  std::string findTool(const std::string& agent) const;
  // Whether <root>/bin/<agent> exists and runs exactly the entry.
  bool launcherRuns(const std::string& agent, const ToolEntry& entry) const;
  // The runtime a launcher names: the one this manager set up, or else the
  // recorded one; empty when neither is known.
  std::string launcherNode() const;
  // The entry of a whole version folder <root>/<agent>/<version>-* that the
  // launcher runs exactly, with its version; none when it runs no such folder.
  std::optional<ToolEntry> launchedVersion(const std::string& agent) const;
  // Mends what a kill between the two writes of an install left, or a
  // launcher deleted since: a launcher that runs a whole version folder not
  // recorded (the install was killed before its record) gets that record;
  // otherwise a whole record whose launcher is missing or runs something
  // else gets its launcher written again. True when either happened.
  bool repairLauncher(const std::string& agent);

  std::shared_ptr<const Platform> platform_;
  ToolManagerOptions options_;
  std::string root_;
  std::shared_ptr<DownloadSource> download_;
  // The records that let the next engine find what a kill of this one left.
  std::unique_ptr<ToolRuns> runs_;
  std::once_flag configOnce_;
  // Serialises the private runtime's set-up and the offline imports, which
  // share the runtime folder.
  std::mutex nodeMu_;
  // Held for the whole of a desktop-app install.
  std::mutex guiMu_;
  // Guards the cached override list and the time it was fetched; the fetch
  // itself runs without it.
  std::mutex mirrorMu_;
  GUIOverrideList mirrorCache_;
  std::optional<std::chrono::steady_clock::time_point> mirrorCheckedAt_;

  mutable std::mutex mu_;
  std::condition_variable probeDone_;
  std::string origin_;
  std::vector<ToolStatus> rows_;
  std::map<std::string, ToolEntry> entries_;
  std::map<std::string, std::chrono::steady_clock::time_point> probed_;
  std::map<std::string, std::shared_ptr<Flight>> probing_;
  std::string node_;
  // The diagnostics text goes into every state object, so it is made again
  // only when the rows or the log have changed (rowsGeneration_ counts the
  // changes) or the redaction has learnt something new.
  std::uint64_t rowsGeneration_ = 0;
  struct Report {
    std::uint64_t rows = 0;
    std::uint64_t redaction = 0;
    std::string text;
  };
  std::map<std::string, Report> diagnostics_;
};

// The one tool manager of the process, fetching through a ToolDownloader on
// newDownloadClient() with its cache in <root>/cache and the shared slots.
std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform);

// <home>/.quorvantix/tools.
std::string toolRoot(const std::string& home);

// Whether the version candidate is newer than current: both read as four
// decimal numbers (a leading "v" dropped, the first word split at ".", a part
// that is no plain number counts as 0). An empty candidate is never newer;
// any candidate is newer than an empty current.
// Starts the desktop app: the program that the bundle's Info.plist names in
// Contents/MacOS (a path that is no bundle is the program itself), with no
// arguments, exactly env, home as its working folder, in a session of its
// own and with no standard streams; it is reaped in the background. A name
// that is more than one path part, or that leads out of Contents/MacOS, is
// refused.
Status startGUI(const GUIApp& app, const std::vector<std::string>& env, const std::string& home);

bool newerVersion(std::string_view candidate, std::string_view current);

// Whether path lies in base or is base itself, judged on the cleaned texts.
bool pathInside(std::string_view base, std::string_view path);

// What an offline preparation runs on besides its folder.
struct OfflineBuild {
  // The machine that builds the bundle; never null.
  std::shared_ptr<const Platform> platform;
  // The sources and platform names of its manager; the preparation sets
  // the root, isolate and the downloader itself.
  ToolManagerOptions options{};
  // The downloader's HTTP client; newDownloadClient() when null.
  std::shared_ptr<HttpClient> client{};
};

// Builds an offline bundle in dir, which must not exist yet: both agents'
// command-line tools installed into <dir>/tools by an isolated manager, the
// desktop-app installers (where the vendors ship desktop apps) in <dir>/gui,
// every link made a file and manifest.json listing the digest of every
// file. Any failure after dir was made removes it again.
Status PrepareOffline(std::stop_token stop, const std::string& dir, ProgressFn progress,
                      OfflineBuild build);

}  // namespace qv::installer
