// The tool manager's operations that the engine reaches through its
// platform table: inspecting both agents, looking up newer versions, and the
// install dispatcher for one or both components of an agent, and the
// command-line install that chooses between the offline bundle and npm.
#include <limits.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/signal.h"
#include "base/strings.h"
#include "installer/desktop_gateway.h"
#include "installer/failure_list.h"
#include "installer/mac_programs.h"
#include "installer/tool_archive.h"
#include "installer/tool_manager.h"

namespace qv::installer {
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
