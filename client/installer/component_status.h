// The progress of each component of an agent: the record that follows a
// change, its place in the agent's row, its status file, and the final
// status an install's result gives.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "core/agent.h"
#include "installer/component.h"
#include "installer/records.h"
#include "installer/redaction.h"

namespace qv::installer {

// The component whose row records a change of component: the command-line
// tool's for Cli, the desktop app's for every other.
Component rowComponent(Component component);

// The record that follows current (null when none) for a change of one
// component (Cli, or Gui for every other) to status and message; now is the
// UTC time.
std::shared_ptr<const ComponentStatus> nextComponentStatus(
    const ComponentStatus* current, Component component, const std::string& status,
    const std::string& message, std::shared_ptr<const InstallFailure> failure,
    const std::string& now);
// Stores the next record in the row (cliInstall for Cli, guiInstall for
// every other) and returns it; the caller holds the row's lock.
std::shared_ptr<const ComponentStatus> applyComponentStatus(
    ToolStatus& row, Component component, const std::string& status, const std::string& message,
    std::shared_ptr<const InstallFailure> failure);
// Writes a record other than running to <root>/<agent>/<component>-status.json
// (cli-status.json for Cli, gui-status.json for every other); failures are
// ignored. Call without the row's lock.
void writeComponentStatusFile(const std::string& root, core::Agent agent, Component component,
                              const ComponentStatus& record);

// What the final status of an install is for its result.
struct ComponentOutcome {
  std::string status;
  std::string message;
  std::shared_ptr<const InstallFailure> failure;
};
// A failure that carries no record gets one, its detail the error's text
// as redactor redacts it.
ComponentOutcome componentOutcome(const Status& result, const Redactor& redactor);

}  // namespace qv::installer
