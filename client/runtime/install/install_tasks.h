// InstallTasks: the agents' install tasks and the background check for newer
// tool versions, each under a lock of its own. Neither lock is ever held
// together with the other or with a lock of another part of App, so the
// page's state can read them while a connection step holds its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "runtime/state/state.h"

namespace qv::runtime {

// One install task of an agent: its cancel function, a signal closed once
// the task has ended, and what the page sees of it.
struct DesktopInstallation {
  std::function<void()> cancel;
  std::shared_ptr<OnceSignal> done = std::make_shared<OnceSignal>();
  InstallTask state;
};

// What an install task runs under (install_tasks.cpp).
struct InstallContext;

struct InstallTasks {
  // The longest an install task may run, and the update check. Set before
  // serving starts, read-only afterwards.
  std::chrono::milliseconds installLimit = std::chrono::hours(2);
  std::chrono::milliseconds updateCheckLimit = std::chrono::seconds(90);

  std::mutex installMu;
  std::map<std::string, std::shared_ptr<DesktopInstallation>> installations;  // installMu

  std::mutex updateMu;
  UpdateCheckState toolUpdates;  // updateMu

  // A new busy task of the agent with its context, replacing a finished one;
  // "这个应用正在安装" while one is busy.
  Result<std::pair<std::shared_ptr<InstallContext>, std::shared_ptr<DesktopInstallation>>> begin(
      const std::string& agent);
  // The task's progress line.
  void progress(DesktopInstallation& task, const std::string& line);
  // Ends the task once: its cancel, its final line (desktop: the install put
  // a desktop app in place as well), error or cancel mark, then done.
  void finish(DesktopInstallation& task, const std::string& component, const Status& result,
              bool desktop);
  // cancel-install: the agents' tasks (all for an empty list or first entry).
  void cancel(const std::vector<std::string>& agents);
  // The agents' tasks in the agents' order.
  std::vector<InstallTask> snapshot();
  // Whether a task of the agent is running.
  bool busy(const std::string& agent);
  // The done signal of the agent's task, the last one too; none without one.
  std::shared_ptr<OnceSignal> doneSignal(const std::string& agent);
  // The done signals of the tasks still running.
  std::vector<std::shared_ptr<OnceSignal>> runningSignals();

  UpdateCheckState updateSnapshot();
  // Marks an update check as running; false when one runs already.
  bool beginUpdateCheck();
  // Ends the running check, stamped with the time; a failed one keeps the
  // last result and says so.
  void endUpdateCheck(bool failed);
  // Ends a check that could not start: unstamped, saying it failed.
  void abandonUpdateCheck();
};

// The view after a failed installation: the home view with the cancelled
// notice for a cancellation, else the install-failed view with the
// installer's explanation.
View desktopInstallFailure(const std::string& agent, const std::string& component,
                           const std::optional<Error>& err);

}  // namespace qv::runtime
