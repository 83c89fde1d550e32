// The tool manager's status rows: one per agent, with what the last probe
// found, the component statuses, the newest versions seen upstream and the
// diagnostics report made from them. The rows' lock is the innermost of the
// manager's: nothing is called while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent.h"
#include "installer/component.h"
#include "installer/gui_apps.h"
#include "installer/records.h"
#include "installer/tool_context.h"
#include "installer/tool_entry.h"

namespace qv::installer {

class ToolRows {
 public:
  explicit ToolRows(const ToolContext& context);

  // Reads both agents' rows from their files in the tools tree: the
  // component statuses, the last inspection and the newest versions.
  // Anything unreadable leaves the defaults.
  void load();
  // Shows the agent's tool as not installed until a probe says otherwise.
  void markNotInstalled(core::Agent agent);

  // The service origin.
  void setOrigin(const std::string& origin);
  std::string origin() const;

  // The agent's command-line tool is installed: from a probe less than the
  // fresh time old, else from a new run of probe. Concurrent callers for one
  // agent share one probe.
  using Probe = std::function<std::pair<ToolEntry, CliProbe>()>;
  bool cliReady(core::Agent agent, const Probe& probe);
  // The next cliReady probes again.
  void forgetProbe(core::Agent agent);
  // Records a finished install of the command-line tool as a fresh probe's
  // answer.
  void recordInstalled(core::Agent agent, const ToolEntry& entry);
  // Records one inspection of the desktop app in the agent's row and its file.
  void recordGUI(core::Agent agent, const GUIApp& app);

  // Writes <root>/<agent>/inspected.json from the row; failures are ignored.
  void saveInspection(core::Agent agent);
  // Stores the newest versions seen upstream (an empty text keeps the old
  // one) and writes <root>/<agent>/latest.json; write failures are ignored.
  void recordLatest(core::Agent agent, const std::string& cli, const std::string& gui);

  // Copies of the rows of claude and codex, updateAvailable computed.
  std::vector<ToolStatus> snapshot();
  // A copy of the agent's row; a zero row before load.
  ToolStatus state(core::Agent agent);

  // Records a new status of one component (Cli, or Gui for every other) of
  // the agent in its row, and in its status file unless running.
  void component(core::Agent agent, Component component, const std::string& status,
                 const std::string& message,
                 std::shared_ptr<const InstallFailure> failure = nullptr);
  // Records the final status of an install from its result: ready,
  // cancelled, or failed with the failure it carries or one made for it.
  void componentError(core::Agent agent, Component component, const Status& result);
  // Appends one line to the agent's diagnostics log; never fails.
  void diagnostic(core::Agent agent, Component component, const std::string& stage,
                  const std::string& source, std::string_view output, const Error* error);
  // The redacted install diagnostics report of an agent: its log's tail and
  // both rows; never fails.
  std::string diagnostics(core::Agent agent);

 private:
  struct Flight {
    bool done = false;
  };
  struct Report {
    std::uint64_t rows = 0;
    std::uint64_t redaction = 0;
    std::string text;
  };
  ToolStatus* rowLocked(core::Agent agent);
  void loadRow(core::Agent agent, ToolStatus& row);

  const ToolContext& context_;
  mutable std::mutex mu_;
  std::condition_variable probeDone_;
  std::string origin_;
  std::vector<ToolStatus> rows_;
  std::map<core::Agent, ToolEntry> entries_;
  std::map<core::Agent, std::chrono::steady_clock::time_point> probed_;
  std::map<core::Agent, std::shared_ptr<Flight>> probing_;
  // The diagnostics text goes into every state object, so it is made again
  // only when the rows or the log have changed (rowsGeneration_ counts the
  // changes) or the redaction has learnt something new.
  std::uint64_t rowsGeneration_ = 0;
  std::map<core::Agent, Report> diagnostics_;
};

}  // namespace qv::installer
