// The install tasks as the user starts them: on a thread of the InstallTasks
// part or on the caller's, with their final line, the view after them and
// the command-line install a connection waits for.
#include "runtime/install/install_flow.h"

#include <stop_token>

#include "installer/tool_manager.h"
#include "runtime/account/model_catalogs.h"
#include "runtime/account/status_refresh.h"
#include "runtime/state/screen.h"

namespace qv::runtime {

namespace {

constexpr char kCLIStillMissing[] = "请先完成命令行版本安装";

// The installer's answer, with a cancelled one named by the context that
// stopped it: its time limit or the user's cancel. The installer alone
// decides whether the stop ended the install.
Status settled(const InstallContext& ctx, Status result) {
  if (!result && result.error().is(errCancelled) && ctx.ended())
    return std::unexpected(ctx.error());
  return result;
}

}  // namespace

InstallFlow::InstallFlow(const FlowContext& context, InstallTasks& installs, Screen& screen,
                         StatusRefresh& status, ModelCatalogs& catalogs,
                         std::function<std::shared_ptr<const void>()> keepAlive)
    : env_(context.env),
      origin_(context.origin()),
      installs_(installs),
      screen_(screen),
      status_(status),
      catalogs_(catalogs),
      keepAlive_(std::move(keepAlive)) {}

void InstallFlow::finishInstall(DesktopInstallation& task, installer::Component component,
                                const Status& result) {
  task.cancel();
  // Where no desktop app is available an install of both parts installed
  // only the command-line tool, and the last line says just that.
  bool desktop = true;
  switch (component) {
    case installer::Component::Cli:
      desktop = false;
      break;
    case installer::Component::Gui:
      break;
    case installer::Component::All:
    case installer::Component::Update:
      for (const auto& row : env_.ToolSnapshot())
        if (row.agent == task.state.agent) desktop = row.guiAvailable;
      break;
  }
  installs_.finish(task, component, result, desktop);
}

Status InstallFlow::callDesktopInstaller(std::stop_token ctx, core::Agent agent,
                                         installer::Component component,
                                         const ProgressFn& progress) {
  return env_.InstallDesktop(ctx, agent, component, progress);
}

void InstallFlow::startUpdateCheck() {
  if (!installs_.beginUpdateCheck()) return;
  auto run = [this, owner = keepAlive_()](std::stop_token stop) {
    Status result = [&] {
      TimeLimit limit(installs_.updateCheckLimit(), stop);
      return env_.CheckToolUpdates(limit.token());
    }();
    installs_.endUpdateCheck(!result);
  };
  if (!installs_.spawn("update-check", std::move(run))) installs_.abandonUpdateCheck();
}

Status InstallFlow::startDesktopInstall(core::Agent agent, installer::Component component) {
  QV_ASSIGN_OR_RETURN(auto begun, installs_.begin(agent));
  auto [ctx, task] = std::move(begun);
  auto run = [this, owner = keepAlive_(), ctx, task, agent, component](std::stop_token stop) {
    // A stop of the thread is a cancel of its task.
    std::stop_callback stopCancels(stop, [ctx] { ctx->cancel(); });
    ProgressFn progress = [this, task](const std::string& line) {
      installs_.progress(*task, line);
    };
    Status result = settled(*ctx, callDesktopInstaller(ctx->token(), agent, component, progress));
    status_.desktopLocalRefresh();
    if (result) {
      if (auto [key, found] = env_.Configured(agent, origin_); found)
        catalogs_.syncDesktopCatalog(agent, key);
    }
    finishInstall(*task, component, result);
  };
  if (!installs_.spawn("install-" + std::string(core::agentId(agent)), std::move(run)))
    finishInstall(*task, component, fail("无法开始安装，请稍后再试"));
  return ok();
}

Status InstallFlow::installDesktopComponent(core::Agent agent, installer::Component component) {
  QV_ASSIGN_OR_RETURN(auto begun, installs_.begin(agent));
  auto [ctx, task] = std::move(begun);
  auto show = [this, agent](const std::string& line) {
    View v = views::working();
    v.agent = core::agentId(agent);
    v.name = core::agentName(agent);
    v.line = line;
    v.cancellable = true;
    screen_.setView(v);
  };
  const std::string first = "正在安装 " + std::string(core::agentName(agent)) + "……";
  installs_.progress(*task, first);
  show(first);
  ProgressFn progress = [this, task, &show](const std::string& line) {
    installs_.progress(*task, line);
    show(line);
  };
  Status result = settled(*ctx, callDesktopInstaller(ctx->token(), agent, component, progress));
  finishInstall(*task, component, result);
  return result;
}

Status InstallFlow::waitForCLIInstall(core::Agent agent) {
  std::shared_ptr<OnceSignal> done = installs_.doneSignal(agent);
  if (!done) return ok();
  auto found = [&] { return env_.FindCLI(agent); };
  while (!done->closed()) {
    if (found()) return ok();
    done->waitFor(std::chrono::milliseconds(250));
  }
  if (!found()) return fail(kCLIStillMissing);
  return ok();
}

bool InstallFlow::shouldAutoInstallGUI(core::Agent agent) {
  if (installs_.busy(agent)) return false;
  for (const auto& row : env_.ToolSnapshot()) {
    if (row.agent == core::agentId(agent))
      return row.guiAvailable && row.guiInspected && !row.guiInstalled;
  }
  return false;
}

}  // namespace qv::runtime
