// The agents' command-line tools as npm installs them: the managed entry
// and its launcher in <root>/bin, the probe of the tool, the registry's
// newest release, the install of a package with the private runtime, and
// the environment every tool process gets.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "installer/records.h"
#include "installer/tool_context.h"
#include "installer/tool_entry.h"
#include "installer/tool_node.h"
#include "installer/tool_rows.h"

namespace qv::installer {

class NpmInstalls {
 public:
  NpmInstalls(const ToolContext& context, NodeRuntime& node, ToolRows& rows)
      : context_(context), node_(node), rows_(rows) {}

  // The environment of every tool process: the engine's own without its
  // PATH and anything that may carry a key, then the tool PATH and the npm
  // settings. Writes the npm configuration files on the first call.
  std::vector<std::string> environment();

  // The managed entry of <root>/<agent>/active.json, when it reads, decodes
  // and points only inside the tools root.
  std::optional<ToolEntry> readEntry(core::Agent agent) const;
  // One probe without the cache: the managed entry when it is whole, else
  // `<tool> --version` of the managed program or of the tool found on the
  // PATH and in the fixed folders.
  std::pair<ToolEntry, CliProbe> probe(core::Agent agent);
  // The rows' cached answer, probing with probe() when it is stale.
  bool cliReady(core::Agent agent);
  // Whether <root>/bin/<agent> exists and runs exactly the entry.
  bool launcherRuns(core::Agent agent, const ToolEntry& entry) const;

  // The registry's newest release of the agent's package, checked.
  Result<NpmRelease> latest(std::stop_token stop, core::Agent agent);
  // Writes <root>/bin/<agent> (mode 0700) for the entry.
  Status writeLauncher(core::Agent agent, const ToolEntry& entry);
  // Mends what a kill between the two writes of an install left, or a
  // launcher deleted since: a launcher that runs a whole version folder not
  // recorded (the install was killed before its record) gets that record;
  // otherwise a whole record whose launcher is missing or runs something
  // else gets its launcher written again. True when either happened.
  bool repairLauncher(core::Agent agent);
  // Installs package@version with node into a version folder of the agent
  // and makes it the managed tool. When the registry's package document
  // does not list that version yet, npm's newest takes its place, and the
  // folder and the record name the version that was installed.
  Status installPackage(std::stop_token stop, core::Agent agent, const std::string& version,
                        const std::string& node, const ProgressFn& progress);
  // The PATH block of the login profiles, announced through progress when
  // given; an isolated manager writes none and says nothing.
  Status persistToolPath(const ProgressFn& progress = {});

 private:
  // The candidate tool found on the PATH and in the fixed folders.
  std::string findTool(core::Agent agent) const;
  // The entry of a whole version folder <root>/<agent>/<version>-* that the
  // launcher runs exactly, with its version; none when it runs no such folder.
  std::optional<ToolEntry> launchedVersion(core::Agent agent) const;
  // The diagnostic line of an npm or check run of the command-line install.
  void logStep(core::Agent agent, const char* stage, const ToolRunResult& run);

  const ToolContext& context_;
  NodeRuntime& node_;
  ToolRows& rows_;
  std::once_flag configOnce_;
};

}  // namespace qv::installer
