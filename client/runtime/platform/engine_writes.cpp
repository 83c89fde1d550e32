// The engine's writes of the agents' configuration and their restore, through
// the configuration writers of core on the home of this machine, and the
// removal of temporary files a killed engine left behind.
#include <cstdlib>

#include "base/files.h"
#include "core/core.h"
#include "runtime/platform/machine.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

namespace {

core::Paths paths() { return core::Paths{homeDir()}; }

}  // namespace

bool editedSinceWrite() {
  auto edited = paths().EditedSinceWrite();
  return edited && !edited->empty();
}

Status engineWrite(const std::string& agent, const std::string& origin, const std::string& key) {
  if (agent == "claude") {
    core::ClaudeOpts opts;
    opts.Origin = origin;
    opts.Secret = key;
    return paths().WriteClaude(opts);
  }
  core::CodexOpts opts;
  opts.Origin = origin;
  opts.Secret = key;
  const std::string shell = currentMachine()->shell;
  opts.Shell = !shell.empty() ? shell : "/bin/zsh";
  return paths().WriteCodex(opts);
}

Status engineStamp(const std::string& agent, const std::string& cli) {
  return paths().WriteStamp(agent, cli);
}

Result<bool> engineRestore(bool force) {
  auto restored = paths().Restore(force);
  if (!restored) return std::unexpected(restored.error());
  return restored->BackupUsed;
}

void removeStaleTempFiles() {
  paths().RemoveStaleTemps();
  const std::string client = clientConfigDir();
  if (client.empty()) return;
  removeStaleTemps(client);
  removeStaleTemps(client + "/auth");
}

}  // namespace qv::runtime
