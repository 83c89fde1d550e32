// Install tasks of App: at most one per agent, each cancellable and limited
// in time, with the progress line the page shows; and the background check
// for newer tool versions.
#include "runtime/install/install_tasks.h"

#include <stop_token>
#include <thread>

#include "installer/install_failure.h"
#include "installer/utc_time.h"
#include "installer/tool_manager.h"
#include "runtime/app/app.h"
#include "runtime/state/status_rows.h"

namespace qv::runtime {

namespace {

constexpr char kAlreadyInstalling[] = "这个应用正在安装";
constexpr char kPreparing[] = "正在准备安装……";
constexpr char kCancelling[] = "正在取消，已安装的组件会保留……";
constexpr char kCancelled[] = "已取消，已经装好的组件会保留。";
constexpr char kPartlyDone[] = "部分组件未完成，已经装好的组件会保留。";
constexpr char kGUIDone[] = "官方桌面版已安装并接好，点「打开桌面版」即可直接使用。";
constexpr char kBothDone[] = "官方桌面版与命令行均已安装；点「打开桌面版」即可直接使用。";
// A command-line install alone says only what it did: it installed no
// desktop app.
constexpr char kCLIDone[] = "命令行版本已安装好，可以打开使用了。";
constexpr char kCLIStillMissing[] = "请先完成命令行版本安装";
constexpr char kUpdateCheckFailed[] = "部分更新源暂时无法访问，已保留上次检查结果。";
constexpr char kCancelledNotice[] = "已取消安装，已经装好的组件会保留。";

}  // namespace

// What an install runs under: stopped by a cancel or when its time is up.
struct InstallContext : TimeLimit {
  using TimeLimit::TimeLimit;
  // The context's own error once it has ended: the time limit, else the
  // cancellation.
  Error error() const {
    if (expired()) return Error("install time limit reached", &errDeadline);
    return Error("install cancelled", &errCancelled);
  }
};

Result<std::pair<std::shared_ptr<InstallContext>, std::shared_ptr<DesktopInstallation>>>
InstallTasks::begin(const std::string& agent) {
  auto task = std::make_shared<DesktopInstallation>();
  std::lock_guard lock(installMu);
  if (auto it = installations.find(agent); it != installations.end() && it->second->state.busy)
    return fail(kAlreadyInstalling);
  auto ctx = std::make_shared<InstallContext>(installLimit);
  task->cancel = [ctx] { ctx->cancel(); };
  task->state.agent = agent;
  task->state.line = kPreparing;
  task->state.busy = true;
  installations[agent] = task;
  return std::pair{ctx, task};
}

void InstallTasks::progress(DesktopInstallation& task, const std::string& line) {
  std::lock_guard lock(installMu);
  task.state.line = line;
}

void App::finishInstall(DesktopInstallation& task, const std::string& component,
                        const Status& result) {
  task.cancel();
  // Where no desktop app is available an install of both parts installed
  // only the command-line tool, and the last line says just that.
  bool desktop = component != "cli";
  if (desktop && component != "gui" && env.ToolSnapshot) {
    for (const auto& row : env.ToolSnapshot())
      if (row.agent == task.state.agent) desktop = row.guiAvailable;
  }
  installs.finish(task, component, result, desktop);
}

void InstallTasks::finish(DesktopInstallation& task, const std::string& component,
                          const Status& result, bool desktop) {
  {
    std::lock_guard lock(installMu);
    task.state.busy = false;
    if (!result && result.error().is(errCancelled)) {
      task.state.cancelled = true;
      task.state.line = kCancelled;
    } else if (!result) {
      task.state.error = installer::installErrorMessage(result.error());
      task.state.line = kPartlyDone;
    } else if (component == "gui") {
      task.state.line = kGUIDone;
    } else if (!desktop) {
      task.state.line = kCLIDone;
    } else {
      task.state.line = kBothDone;
    }
  }
  task.done->close();
}

Status App::callDesktopInstaller(std::stop_token ctx, const std::string& agent,
                                 const std::string& component, const ProgressFn& progress) {
  if (env.InstallDesktop) return env.InstallDesktop(ctx, agent, component, progress);
  if (component == "cli" && env.InstallCLI) return env.InstallCLI(agent);
  return fail(installer::kNoDesktopInstaller);
}

namespace {

// The installer's own answer, unless the task's context ended meanwhile:
// then the cancel or the time limit is what happened.
Status settled(const InstallContext& ctx, Status result) {
  if (ctx.ended()) return std::unexpected(ctx.error());
  return result;
}

}  // namespace

void InstallTasks::cancel(const std::vector<std::string>& agents) {
  std::lock_guard lock(installMu);
  const bool all = agents.empty() || agents.front().empty();
  for (auto& [agent, task] : installations) {
    if (!all && agent != agents.front()) continue;
    if (task->state.busy) task->state.line = kCancelling;
    if (task->cancel) task->cancel();
  }
}

std::vector<InstallTask> InstallTasks::snapshot() {
  std::lock_guard lock(installMu);
  std::vector<InstallTask> tasks;
  for (std::string_view agent : kAgents) {
    if (auto it = installations.find(std::string(agent)); it != installations.end())
      tasks.push_back(it->second->state);
  }
  return tasks;
}

bool InstallTasks::busy(const std::string& agent) {
  std::lock_guard lock(installMu);
  auto it = installations.find(agent);
  return it != installations.end() && it->second->state.busy;
}

std::shared_ptr<OnceSignal> InstallTasks::doneSignal(const std::string& agent) {
  std::lock_guard lock(installMu);
  auto it = installations.find(agent);
  if (it == installations.end()) return nullptr;
  return it->second->done;
}

std::vector<std::shared_ptr<OnceSignal>> InstallTasks::runningSignals() {
  std::lock_guard lock(installMu);
  std::vector<std::shared_ptr<OnceSignal>> pending;
  for (const auto& [agent, task] : installations)
    if (task->state.busy && task->done) pending.push_back(task->done);
  return pending;
}

UpdateCheckState InstallTasks::updateSnapshot() {
  std::lock_guard lock(updateMu);
  return toolUpdates;
}

bool InstallTasks::beginUpdateCheck() {
  std::lock_guard lock(updateMu);
  if (toolUpdates.checking) return false;
  toolUpdates.checking = true;
  toolUpdates.error.clear();
  return true;
}

void InstallTasks::endUpdateCheck(bool failed) {
  std::lock_guard lock(updateMu);
  toolUpdates.checking = false;
  // Every end of a check is stamped, a failed one too.
  toolUpdates.checkedAt = installer::utcNowText();
  if (failed) toolUpdates.error = kUpdateCheckFailed;
}

void InstallTasks::abandonUpdateCheck() {
  std::lock_guard lock(updateMu);
  toolUpdates.checking = false;
  toolUpdates.error = kUpdateCheckFailed;
}

void App::startUpdateCheck() {
  if (!env.CheckToolUpdates) return;
  if (!installs.beginUpdateCheck()) return;
  auto self = shared_from_this();
  auto run = [self] {
    Status result = [&] {
      TimeLimit limit(self->installs.updateCheckLimit);
      return self->env.CheckToolUpdates(limit.token());
    }();
    self->installs.endUpdateCheck(!result);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    installs.abandonUpdateCheck();
  }
}

Status App::startDesktopInstall(const std::string& agent, const std::string& component) {
  QV_ASSIGN_OR_RETURN(auto begun, installs.begin(agent));
  auto [ctx, task] = std::move(begun);
  auto self = shared_from_this();
  auto run = [self, ctx, task, agent, component] {
    ProgressFn progress = [self, task](const std::string& line) {
      self->installs.progress(*task, line);
    };
    Status result =
        settled(*ctx, self->callDesktopInstaller(ctx->token(), agent, component, progress));
    self->desktopLocalRefresh();
    if (result && self->env.Configured) {
      if (auto [key, found] = self->env.Configured(agent, self->origin); found)
        self->syncDesktopCatalog(agent, key);
    }
    self->finishInstall(*task, component, result);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    finishInstall(*task, component, fail("无法开始安装，请稍后再试"));
  }
  return ok();
}

Status App::installDesktopComponent(const std::string& agent, const std::string& component) {
  QV_ASSIGN_OR_RETURN(auto begun, installs.begin(agent));
  auto [ctx, task] = std::move(begun);
  auto show = [this, &agent](const std::string& line) {
    View v = views::working();
    v.agent = agent;
    v.name = agentName(agent);
    v.line = line;
    v.cancellable = true;
    account.setView(v);
  };
  const std::string first = "正在安装 " + agentName(agent) + "……";
  installs.progress(*task, first);
  show(first);
  ProgressFn progress = [this, task, &show](const std::string& line) {
    installs.progress(*task, line);
    show(line);
  };
  Status result = settled(*ctx, callDesktopInstaller(ctx->token(), agent, component, progress));
  finishInstall(*task, component, result);
  return result;
}

Status App::waitForCLIInstall(const std::string& agent) {
  std::shared_ptr<OnceSignal> done = installs.doneSignal(agent);
  if (!done) return ok();
  auto found = [&] { return env.FindCLI && env.FindCLI(agent); };
  while (!done->closed()) {
    if (found()) return ok();
    done->waitFor(std::chrono::milliseconds(250));
  }
  if (!found()) return fail(kCLIStillMissing);
  return ok();
}

void App::desktopLocalRefresh() {
  struct Probe {
    bool installed = false;
    bool configured = false;
  };
  std::map<std::string, Probe> probes;
  for (std::string_view a : kAgents) {
    std::string agent(a);
    Probe p;
    if (env.FindCLI) p.installed = env.FindCLI(agent);
    if (env.Configured) p.configured = env.Configured(agent, origin).second;
    probes[agent] = p;
  }
  std::lock_guard lock(account.mu);
  for (auto& row : account.statuses) {
    auto it = probes.find(row.agent);
    if (it == probes.end()) continue;
    row.installed = it->second.installed;
    row.configured = it->second.configured;
    if (!row.installed)
      applyRowWording(row, RowState::kNoCLI);
    else if (row.state == rowWording(RowState::kNoCLI).state)
      applyRowWording(row, RowState::kNotConnected);
  }
}

bool App::shouldAutoInstallGUI(const std::string& agent) {
  if (!env.InstallDesktop || !env.ToolSnapshot) return false;
  if (installs.busy(agent)) return false;
  for (const auto& row : env.ToolSnapshot()) {
    if (row.agent == agent) return row.guiAvailable && row.guiInspected && !row.guiInstalled;
  }
  return false;
}

View desktopInstallFailure(const std::string& agent, const std::string&,
                           const std::optional<Error>& err) {
  if (err && err->is(errCancelled)) return homeNotice(agent, kCancelledNotice);
  View v = views::installFailed();
  v.agent = agent;
  v.line =
      installer::installErrorMessage(err ? *err : Error("installation did not become runnable"));
  return v;
}

}  // namespace qv::runtime
