// InstallTasks: the agents' install tasks, the background check for newer
// tool versions, and the threads they run on. The tasks, the check and the
// threads each sit under a lock of their own; none of them is ever held
// together with another or with a lock of another part, so the page's state
// can read them while a connection step holds its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "core/agent.h"
#include "installer/component.h"
#include "runtime/state/state.h"

namespace qv::runtime {

// One install task of an agent: its cancel function, a signal closed once
// the task has ended, and what the page sees of it.
struct DesktopInstallation {
  std::function<void()> cancel;
  std::shared_ptr<OnceSignal> done = std::make_shared<OnceSignal>();
  InstallTask state;
};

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

class InstallTasks {
 public:
  InstallTasks() = default;
  // A thread still running when the part ends is asked to stop and joined,
  // except the one ending the part: that one is finishing and is let go.
  ~InstallTasks();
  InstallTasks(const InstallTasks&) = delete;
  InstallTasks& operator=(const InstallTasks&) = delete;

  // The longest an install task may run, and the update check. Set before
  // serving starts.
  void setInstallLimit(std::chrono::milliseconds limit);
  std::chrono::milliseconds updateCheckLimit() const;

  // A new busy task of the agent with its context, replacing a finished one;
  // "这个应用正在安装" while one is busy.
  Result<std::pair<std::shared_ptr<InstallContext>, std::shared_ptr<DesktopInstallation>>> begin(
      core::Agent agent);
  // The task's progress line.
  void progress(DesktopInstallation& task, const std::string& line);
  // Ends the task once: its cancel, its final line (desktop: the install put
  // a desktop app in place as well), error or cancel mark, then done.
  void finish(DesktopInstallation& task, installer::Component component, const Status& result,
              bool desktop);
  // cancel-install: the agent's task, or every task for none.
  void cancel(std::optional<core::Agent> only);
  // The agents' tasks in the agents' order.
  std::vector<InstallTask> snapshot();
  // Whether a task of the agent is running.
  bool busy(core::Agent agent);
  // The done signal of the agent's task, the last one too; none without one.
  std::shared_ptr<OnceSignal> doneSignal(core::Agent agent);
  // The done signals of the tasks still running.
  std::vector<std::shared_ptr<OnceSignal>> runningSignals();

  // Runs work on the part's thread named slot (an agent's installs, or the
  // update check), after the slot's previous thread, which has ended its
  // task by then, has finished. Its stop token is requested when the part
  // ends. False when no thread could be started.
  bool spawn(const std::string& slot, std::function<void(std::stop_token)> work);

  UpdateCheckState updateSnapshot();
  // Marks an update check as running; false when one runs already.
  bool beginUpdateCheck();
  // Ends the running check, stamped with the time; a failed one keeps the
  // last result and says so.
  void endUpdateCheck(bool failed);
  // Ends a check that could not start: unstamped, saying it failed.
  void abandonUpdateCheck();

  // Puts a task in place of the agent's, and the update check's state, for
  // tests that start from given tasks.
  void putTaskForTesting(core::Agent agent, std::shared_ptr<DesktopInstallation> task);
  void setUpdatesForTesting(UpdateCheckState updates);

 private:
  std::chrono::milliseconds installLimit_ = std::chrono::hours(2);
  std::chrono::milliseconds updateCheckLimit_ = std::chrono::seconds(90);

  std::mutex installMu_;
  std::map<core::Agent, std::shared_ptr<DesktopInstallation>> installations_;  // installMu_

  std::mutex updateMu_;
  UpdateCheckState toolUpdates_;  // updateMu_

  std::mutex threadsMu_;
  std::map<std::string, std::jthread> threads_;  // threadsMu_
};

// The view after a failed installation: the home view with the cancelled
// notice for a cancellation, else the install-failed view with the
// installer's explanation.
View desktopInstallFailure(core::Agent agent, installer::Component component,
                           const std::optional<Error>& err);

}  // namespace qv::runtime
