// InstallFlow: the install tasks as the user starts them. At most one task
// per agent, each cancellable and limited in time, with the progress line
// the page shows; the command-line install a connection waits for; and the
// background check for newer tool versions. The tasks' records are the
// InstallTasks part's; the installer is reached through the platform table.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "runtime/install/install_tasks.h"
#include "runtime/platform/flow_context.h"

namespace qv::runtime {

class Screen;
class StatusRefresh;
class ModelCatalogs;

class InstallFlow {
 public:
  // keepAlive hands out a hold on whatever owns the parts; a background
  // task keeps one until it ends, so the parts outlive it and the process
  // may exit without waiting for it.
  InstallFlow(const FlowContext& context, InstallTasks& installs, Screen& screen,
              StatusRefresh& status, ModelCatalogs& catalogs,
              std::function<std::shared_ptr<const void>()> keepAlive);

  // Ends the task once through InstallTasks::finish, with whether a desktop
  // app was put in place by an install of both parts.
  void finishInstall(DesktopInstallation& task, installer::Component component,
                     const Status& result);
  // The table's installer, Env.InstallDesktop, for any component.
  Status callDesktopInstaller(std::stop_token ctx, core::Agent agent,
                              installer::Component component, const ProgressFn& progress);
  // Starts the background check for newer tool versions unless one runs.
  void startUpdateCheck();
  // Starts an install task in the background; after it the rows are probed
  // again and a connected agent's catalog is synced.
  Status startDesktopInstall(core::Agent agent, installer::Component component);
  // Runs an install task on the caller's thread, showing its progress on
  // the screen.
  Status installDesktopComponent(core::Agent agent, installer::Component component);
  // Waits while the agent's install task runs and its command-line tool is
  // not there yet; fails when the task ended without it.
  Status waitForCLIInstall(core::Agent agent);
  // Whether a connected agent's official desktop app should be installed
  // now: the installer can, none is installed and no task of the agent runs.
  bool shouldAutoInstallGUI(core::Agent agent);

 private:
  const Env& env_;
  const std::string& origin_;
  InstallTasks& installs_;
  Screen& screen_;
  StatusRefresh& status_;
  ModelCatalogs& catalogs_;
  std::function<std::shared_ptr<const void>()> keepAlive_;
};

}  // namespace qv::runtime
