// The tool manager: its construction from the platform and options, and
// the operations the engine reaches through its platform table (inspecting
// both agents, looking up newer versions, the install dispatcher for one or
// both components of an agent, and the command-line install that chooses
// between the offline bundle and npm).
#include "installer/tool_manager.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/files.h"
#include "base/process.h"
#include "base/signal.h"
#include "base/strings.h"
#include "installer/desktop_gateway.h"
#include "installer/failure_list.h"
#include "installer/mac_programs.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"

namespace qv::installer {

ToolContext::ToolContext(std::shared_ptr<const Platform> platformIn, ToolManagerOptions optionsIn)
    : platform(std::move(platformIn)), options(std::move(optionsIn)) {
  root = options.root.empty() ? toolRoot(platform->homeDir()) : options.root;
  if (options.registry.empty()) options.registry = build::kNpmRegistry;
  if (options.nodeDist.empty()) options.nodeDist = build::kNodeDist;
  if (!options.downloadShare) options.downloadShare = std::make_shared<DownloadShare>();
  download = options.download;
  if (!download) download = unavailableDownloads();
  runs = std::make_unique<ToolRuns>(root, !options.isolate);
  diagnostics = std::make_unique<DiagnosticsLog>(root, redactor);
}

ToolManager::ToolManager(std::shared_ptr<const Platform> platform, ToolManagerOptions options)
    : context_(std::move(platform), std::move(options)),
      rows_(context_),
      node_(context_),
      npm_(context_, node_, rows_),
      offline_(context_, node_, npm_, rows_),
      desktop_(context_, rows_, offline_),
      gateway_(context_.platform->homeDir(), context_.options.mac) {
  const std::string& root = context_.root;
  ToolRuns& runs = *context_.runs;
  // An engine killed in the middle of an install may have left its npm
  // running, still writing into the tree: it is ended first, then what the
  // kill left is removed (temporary files, unpacking folders, npm prefixes),
  // except what an engine still running is busy with.
  runs.endOrphans();
  // A desktop app's swap that a kill left half done is undone before
  // anything else touches ~/Applications, so the user's app is back in its
  // place before the copies are swept.
  const std::vector<core::Agent> swapped = desktop_.settleSwaps();
  std::vector<std::string> folders = {root, root + "/bin", root + "/node"};
  for (core::Agent agent : core::kAllAgents) folders.push_back(root + "/" + agentWord(agent));
  for (const std::string& folder : folders)
    (void)removeStaleTemps(folder);  // a folder that cannot be cleaned keeps the stray file
  runs.removeStaleFolders(root + "/node", "stage-");
  for (core::Agent agent : core::kAllAgents)
    runs.removeStaleFolders(root + "/" + agentWord(agent), "install-");
  // A desktop app's unpacking folder may still hold the attached image,
  // which goes first, and its copy half made in ~/Applications.
  runs.removeStaleFolders(root, kGUIStagePrefix, [&](const std::string& stage) {
    struct stat st {};
    const std::string mount = stage + "/mount";
    if (::lstat(mount.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      detachImage(context_.options.mac, runs, mount);
  });
  if (const std::string home = context_.platform->homeDir(); home.starts_with('/'))
    runs.removeStaleFolders(home + "/" + context_.options.mac.userApplications, kGUICopyPrefix);
  rows_.load();
  // The rows of an undone swap's agent were written before the swap: they
  // are inspected again, so that they name the app now in place.
  for (core::Agent agent : swapped) desktop_.refresh({}, agent);
  // A tool recorded as installed whose launcher is gone (a kill between the
  // two writes of an older engine, a launcher deleted) is not shown as
  // installed before a probe has had its say.
  for (core::Agent agent : core::kAllAgents) {
    auto entry = npm_.readEntry(agent);
    if (entry && rows_.state(agent).cliInstalled && !npm_.launcherRuns(agent, *entry))
      rows_.markNotInstalled(agent);
  }
}

std::shared_ptr<DownloadSource> unavailableDownloads() {
  // The answer of every fetch while the engine carries no downloader.
  class Unavailable final : public DownloadSource {
   public:
    Status metadata(std::stop_token, const std::string&, Json&) override { return refuse(); }
    Result<std::string> text(std::stop_token, const std::string&, std::size_t) override {
      return refuse();
    }
    Result<std::string> file(std::stop_token, const std::string&, const std::string&,
                             const Progress&) override {
      return refuse();
    }

   private:
    static std::unexpected<Error> refuse() {
      return fail("installer download unavailable", &errDownloadUnavailable);
    }
  };
  static const auto source = std::make_shared<Unavailable>();
  return source;
}

Status ToolManager::launchCLI(core::Agent agent, const std::string& key) {
  if (!cliReady(agent)) return fail("助手启动检查失败");
  return context_.platform->launch(agent, key);
}

std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform) {
  // Every fetch of the installer goes through the one verified downloader:
  // the download rules on each hop, the cache in the tools tree and the
  // transfer places shared with the manager's other downloaders.
  ToolManagerOptions options;
  options.downloadShare = std::make_shared<DownloadShare>();
  options.download = std::make_shared<ToolDownloader>(
      newDownloadClient(machineDownloadSettings(*platform)),
      toolRoot(platform->homeDir()) + "/cache", allowedDownloadURL, options.downloadShare);
  return std::make_shared<ToolManager>(std::move(platform), std::move(options));
}

namespace {

constexpr auto kInspectLimit = std::chrono::seconds(30);
constexpr auto kLaunchInspectLimit = std::chrono::seconds(10);
constexpr auto kExecutableReadLimit = std::chrono::seconds(3);
constexpr char kNoDesktopApp[] = "请先安装桌面版";
constexpr char kBadExecutable[] = "桌面版的程序名无效，已停止打开";

// The resolved path, or empty when it does not resolve.
std::string realPathOrEmpty(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

void ToolManager::inspect() {
  std::vector<std::thread> tasks;
  for (core::Agent agent : core::kAllAgents) {
    auto one = [this, agent] {
      rows_.forgetProbe(agent);
      (void)cliReady(agent);
      TimeLimit limit(kInspectLimit);
      desktop_.refresh(limit.token(), agent);
    };
    try {
      tasks.emplace_back(one);
    } catch (const std::system_error&) {
      one();  // without a second thread the agents are looked at in turn
    }
  }
  for (auto& t : tasks) t.join();
}

Status ToolManager::checkUpdates(std::stop_token stop) {
  FailureList failures;
  for (core::Agent agent : core::kAllAgents) {
    desktop_.refresh(stop, agent);
    const ToolStatus row = rows_.state(agent);
    std::string cli, gui;
    if (row.cliInstalled) {
      if (auto release = npm_.latest(stop, agent); release)
        cli = release->version;
      else
        failures.add(agentWord(agent), release.error());
    }
    if (row.guiInstalled) {
      if (auto release = desktop_.cask(stop, agent); release)
        gui = release->Version;
      else
        failures.add(agentWord(agent), release.error());
    }
    rows_.recordLatest(agent, cli, gui);
  }
  return failures.joined(false);
}

Status ToolManager::install(std::stop_token stop, core::Agent agent, Component component,
                            ProgressFn progress) {
  if (!progress) progress = [](const std::string&) {};
  Status result = installComponents(stop, agent, component, progress);
  // A stop wins over whatever else happened; the caller, which stopped the
  // install, tells a cancel from a time limit.
  if (stop.stop_requested()) return fail("install cancelled", &errCancelled);
  return result;
}

ProgressFn ToolManager::componentProgress(core::Agent agent, Component part,
                                          const std::string& first, const std::string& label,
                                          const ProgressFn& progress) {
  rows_.component(agent, part, "running", first);
  return [this, agent, part, label, &progress](const std::string& line) {
    rows_.component(agent, part, "running", line);
    progress(label.empty() ? line : label + " · " + line);
  };
}

Status ToolManager::installComponents(std::stop_token stop, core::Agent agent, Component component,
                                      const ProgressFn& progress) {
  bool update = false;
  switch (component) {
    case Component::Cli:
      return installCLI(stop, agent, false, progress);
    case Component::Gui:
      return installGUI(stop, agent, progress);
    case Component::All:
      break;
    case Component::Update:
      update = true;
      break;
  }
  // Where the vendors ship no desktop app only the command-line tool can be
  // installed.
  if (!context_.options.desktopApps) {
    // Both parts are the command-line part alone. Its status is recorded as
    // in an install of both, so the window follows its steps and keeps its
    // failure; with one part its lines need no label.
    Status result =
        installCLI(stop, agent, update,
                   componentProgress(agent, Component::Cli, "正在准备安装", "", progress));
    rows_.componentError(agent, Component::Cli, result);
    return result;
  }

  // Both components at once, each on a task of its own.
  FailureList failures;
  auto run = [&](Component part, const std::string& label) {
    const ProgressFn p = componentProgress(agent, part, "正在准备安装", label, progress);
    Status result = ok();
    if (part == Component::Cli) {
      result = installCLI(stop, agent, update, p);
    } else if (!update) {
      result = desktop_.install(stop, agent, false, p);
    } else {
      const ToolStatus row = rows_.state(agent);
      if (newerVersion(row.latestGui, row.guiVersion))
        result = desktop_.install(stop, agent, true, p);
    }
    rows_.componentError(agent, part, result);
    if (!result) failures.add(label, result.error());
  };
  std::thread desktop;
  try {
    desktop = std::thread(run, Component::Gui, "桌面版");
  } catch (const std::system_error&) {
    run(Component::Gui, "桌面版");
  }
  run(Component::Cli, "CLI");
  if (desktop.joinable()) desktop.join();
  return failures.joined(true);
}

Status ToolManager::installGUI(std::stop_token stop, core::Agent agent,
                               const ProgressFn& progress) {
  // Where the vendors ship no desktop app there is none to install.
  if (!context_.options.desktopApps) return fail(kNoDesktopApps);
  Status result = desktop_.install(
      stop, agent, false,
      componentProgress(agent, Component::Gui, "正在准备安装官方桌面版", "桌面版", progress));
  rows_.componentError(agent, Component::Gui, result);
  return result;
}

Status ToolManager::launchGUI(core::Agent agent, const std::string& key,
                              const std::string& origin) {
  const std::string home = context_.platform->homeDir();
  const GUIApp app = inspectGUI(context_.options.mac, std::stop_token{}, kLaunchInspectLimit, home,
                                agent, context_.runs.get());
  if (app.path.empty()) return fail(kNoDesktopApp);
  QV_TRY(gateway_.configureDesktopGUI(agent, origin, key));
  std::vector<std::string> env = npm_.environment();
  switch (agent) {
    case core::Agent::Claude:
      // The desktop app reads its key from the gateway settings written
      // above.
      break;
    case core::Agent::Codex:
      // The key goes to the app once, as this connection's; a value the
      // engine itself was started with is not passed on.
      std::erase_if(env,
                    [](const std::string& e) { return e.starts_with("QUORVANTIX_CODEX_KEY="); });
      env.push_back("QUORVANTIX_CODEX_KEY=" + key);
      break;
  }
  return startGUI(context_.options.mac, app, env, home);
}

Status ToolManager::installCLI(std::stop_token stop, core::Agent agent, bool force,
                               ProgressFn progress) {
  if (!progress) progress = [](const std::string&) {};
  rows_.forgetProbe(agent);
  // A recorded tool whose launcher went missing needs no new install.
  npm_.repairLauncher(agent);
  if (!force && cliReady(agent)) {
    // Found anywhere, managed or not: new login shells still get the tool
    // folder.
    QV_TRY(npm_.persistToolPath(progress));
    progress("命令行版本已安装，正在检查桌面版……");
    return ok();
  }
  if (!force && !context_.options.isolate) {
    QV_ASSIGN_OR_RETURN(bool handled, offline_.importCLI(stop, agent, progress));
    if (handled) return ok();
  }
  NpmRelease release;
  std::optional<std::string> recorded;  // the recorded runtime, when it runs
  if (force) {
    QV_ASSIGN_OR_RETURN(release, npm_.latest(stop, agent));
    if (!newerVersion(release.version, rows_.state(agent).cliVersion)) return ok();
    if (!npm_.readEntry(agent) && cliReady(agent))
      return fail("这个命令行由其他安装器管理，请使用原渠道更新");
  } else {
    // The registry's release and the check of the recorded runtime (one
    // run of its `node --version`) do not depend on each other: the
    // registry is asked on a thread of its own while the runtime is
    // checked. Whatever writes (the runtime's folder, its download) waits
    // for the registry's answer, so a registry that fails leaves the tree
    // as it was and its error is the one shown, as when the two ran one
    // after the other.
    std::optional<Result<NpmRelease>> asked;
    {
      std::jthread ask;
      try {
        ask = std::jthread([&] { asked = npm_.latest(stop, agent); });
      } catch (const std::system_error&) {
        asked = npm_.latest(stop, agent);  // no thread to spare: one after the other
      }
      auto serial = node_.serialize();
      bool found = false;
      recorded = node_.reusable(stop, found);
    }
    QV_ASSIGN_OR_RETURN(release, std::move(*asked));
  }
  if (recorded) return npm_.installPackage(stop, agent, release.version, *recorded, progress);
  QV_TRY(makeDirs(context_.root + "/node", 0700));
  QV_ASSIGN_OR_RETURN(std::string node, node_.ensure(stop, progress));
  return npm_.installPackage(stop, agent, release.version, node, progress);
}

Status startGUI(const MacPrograms& programs, const GUIApp& app, const std::vector<std::string>& env,
                const std::string& home) {
  std::string program = app.path;
  if (app.path.ends_with(".app")) {
    RunOptions read;
    read.spawn.argv = {programs.plistBuddy, "-c", "Print :CFBundleExecutable",
                       app.path + "/Contents/Info.plist"};
    read.spawn.pipeStdout = true;
    read.timeout = kExecutableReadLimit;
    QV_ASSIGN_OR_RETURN(RunResult run, runProcess(read));
    if (!run.success())
      return fail(run.timedOut
                      ? "读取桌面版的程序名超时"
                      : "无法读取桌面版的程序名：exit status " + std::to_string(run.exitCode));
    const std::string name(trimSpace(run.out));
    // The name comes from a file inside the app: it may name one program in
    // the app's own Contents/MacOS and nothing else.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      return fail(kBadExecutable);
    const std::string folder = realPathOrEmpty(app.path + "/Contents/MacOS");
    program = realPathOrEmpty(app.path + "/Contents/MacOS/" + name);
    if (folder.empty() || program.empty() || !program.starts_with(folder + "/"))
      return fail(kBadExecutable);
  }
  SpawnOptions start;
  start.argv = {program};
  start.env = env;
  start.cwd = home;
  start.newProcessGroup = false;
  start.newSession = true;
  return spawnDetached(start);
}

}  // namespace qv::installer
