// The install tasks' records: at most one task per agent with the progress
// line the page shows, the background check for newer tool versions, and the
// threads the background tasks run on.
#include "runtime/install/install_tasks.h"

#include "installer/install_failure.h"
#include "installer/utc_time.h"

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
constexpr char kUpdateCheckFailed[] = "部分更新源暂时无法访问，已保留上次检查结果。";
constexpr char kCancelledNotice[] = "已取消安装，已经装好的组件会保留。";

}  // namespace

// Looks for a running task and enters the new one under a single lock, so two simultaneous calls
// for one agent cannot both succeed. A finished record is replaced; whoever still holds the old
// task keeps it alive.
Result<std::pair<std::shared_ptr<InstallContext>, std::shared_ptr<DesktopInstallation>>>
InstallTasks::begin(core::Agent agent) {
  auto task = std::make_shared<DesktopInstallation>();
  std::lock_guard lock(installMu_);
  if (auto it = installations_.find(agent); it != installations_.end() && it->second->state.busy)
    return fail(kAlreadyInstalling);
  auto ctx = std::make_shared<InstallContext>(installLimit_);
  // The closure shares ownership of the context, so cancelling stays possible for as long as the
  // task record exists.
  task->cancel = [ctx] { ctx->cancel(); };
  task->state.agent = core::agentId(agent);
  task->state.line = kPreparing;
  task->state.busy = true;
  installations_[agent] = task;
  return std::pair{ctx, task};
}

void InstallTasks::progress(DesktopInstallation& task, const std::string& line) {
  std::lock_guard lock(installMu_);
  task.state.line = line;
}

// Writes the final state under the lock and picks the last line by case. With desktop false, an
// install of both parts ends with the command-line text; with desktop true it names both.
void InstallTasks::finish(DesktopInstallation& task, installer::Component component,
                          const Status& result, bool desktop) {
  {
    std::lock_guard lock(installMu_);
    task.state.busy = false;
    // Only errCancelled counts as cancelled; any other error, such as a different one from the
    // context, takes the next branch and gets an error text.
    if (!result && result.error().is(errCancelled)) {
      task.state.cancelled = true;
      task.state.line = kCancelled;
    } else if (!result) {
      task.state.error = installer::installErrorMessage(result.error());
      task.state.line = kPartlyDone;
    } else if (component == installer::Component::Gui) {
      task.state.line = kGUIDone;
    } else if (!desktop) {
      task.state.line = kCLIDone;
    } else {
      task.state.line = kBothDone;
    }
  }
  // Closed after the state is written and the lock released, so a waiter that wakes finds busy
  // already false and can take the lock at once.
  task.done->close();
}

// Without an agent this cancels every task. It only asks for the stop: busy stays true until
// finish runs, so begin keeps refusing that agent meanwhile.
void InstallTasks::cancel(std::optional<core::Agent> only) {
  std::lock_guard lock(installMu_);
  for (auto& [agent, task] : installations_) {
    if (only && agent != *only) continue;
    if (task->state.busy) task->state.line = kCancelling;
    if (task->cancel) task->cancel();
  }
}

// Copies the states in the order of kAllAgents; agents that never had a task are left out.
std::vector<InstallTask> InstallTasks::snapshot() {
  std::lock_guard lock(installMu_);
  std::vector<InstallTask> tasks;
  for (core::Agent agent : core::kAllAgents) {
    if (auto it = installations_.find(agent); it != installations_.end())
      tasks.push_back(it->second->state);
  }
  return tasks;
}

bool InstallTasks::busy(core::Agent agent) {
  std::lock_guard lock(installMu_);
  auto it = installations_.find(agent);
  return it != installations_.end() && it->second->state.busy;
}

// Null means that no task was ever begun for the agent. A finished task still gives its signal,
// already closed, so a waiter does not block on it.
std::shared_ptr<OnceSignal> InstallTasks::doneSignal(core::Agent agent) {
  std::lock_guard lock(installMu_);
  auto it = installations_.find(agent);
  if (it == installations_.end()) return nullptr;
  return it->second->done;
}

// Returns shared signals so that the caller can wait without installMu_, which finish needs before
// it can close them.
std::vector<std::shared_ptr<OnceSignal>> InstallTasks::runningSignals() {
  std::lock_guard lock(installMu_);
  std::vector<std::shared_ptr<OnceSignal>> pending;
  for (const auto& [agent, task] : installations_)
    if (task->state.busy && task->done) pending.push_back(task->done);
  return pending;
}

UpdateCheckState InstallTasks::updateSnapshot() {
  std::lock_guard lock(updateMu_);
  return toolUpdates_;
}

// Claims the single check slot. After true the caller must call endUpdateCheck or
// abandonUpdateCheck, or every later check is refused.
bool InstallTasks::beginUpdateCheck() {
  std::lock_guard lock(updateMu_);
  if (toolUpdates_.checking) return false;
  toolUpdates_.checking = true;
  toolUpdates_.error.clear();
  return true;
}

void InstallTasks::endUpdateCheck(bool failed) {
  std::lock_guard lock(updateMu_);
  toolUpdates_.checking = false;
  // Every end of a check is stamped, a failed one too.
  toolUpdates_.checkedAt = installer::utcNowText();
  if (failed) toolUpdates_.error = kUpdateCheckFailed;
}

// For a check whose thread could not be started: checkedAt keeps its earlier value because nothing
// was checked.
void InstallTasks::abandonUpdateCheck() {
  std::lock_guard lock(updateMu_);
  toolUpdates_.checking = false;
  toolUpdates_.error = kUpdateCheckFailed;
}

// A cancel leads back to the home view with a notice rather than to the failure view. Without an
// error, a fallback one supplies the text.
View desktopInstallFailure(core::Agent agent, installer::Component,
                           const std::optional<Error>& err) {
  if (err && err->is(errCancelled)) return homeNotice(agent, kCancelledNotice);
  View v = views::installFailed();
  v.agent = core::agentId(agent);
  v.line =
      installer::installErrorMessage(err ? *err : Error("installation did not become runnable"));
  return v;
}

// A background task may release the last hold on the parts, so this can run on one of the threads
// in the map. That thread cannot join itself and is detached; the others are stopped and joined
// when the map is destroyed.
InstallTasks::~InstallTasks() {
  std::lock_guard lock(threadsMu_);
  for (auto& [slot, thread] : threads_)
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
}

// Read when begin creates a context, so tasks already running keep their old limit.
void InstallTasks::setInstallLimit(std::chrono::milliseconds limit) { installLimit_ = limit; }

std::chrono::milliseconds InstallTasks::updateCheckLimit() const { return updateCheckLimit_; }

bool InstallTasks::spawn(const std::string& slot, std::function<void(std::stop_token)> work) {
  std::lock_guard lock(threadsMu_);
  try {
    std::jthread thread(std::move(work));
    // If the slot holds an earlier thread, the assignment requests its stop and waits for it to
    // end, with threadsMu_ held throughout.
    threads_[slot] = std::move(thread);
  } catch (const std::system_error&) {
    // No thread was started, so work will not run and the caller must close its own record, as
    // startDesktopInstall does with finishInstall.
    return false;
  }
  return true;
}

void InstallTasks::putTaskForTesting(core::Agent agent, std::shared_ptr<DesktopInstallation> task) {
  std::lock_guard lock(installMu_);
  installations_[agent] = std::move(task);
}

void InstallTasks::setUpdatesForTesting(UpdateCheckState updates) {
  std::lock_guard lock(updateMu_);
  toolUpdates_ = std::move(updates);
}

}  // namespace qv::runtime
