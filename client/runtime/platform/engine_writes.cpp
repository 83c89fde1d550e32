// The engine's writes of the agents' configuration and their restore, through
// the configuration writers of core on the home of this machine, and the
// removal of temporary files a killed engine left behind.
#include "base/files.h"
#include "core/core.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

bool Platform::editedSinceWrite() const {
  auto edited = paths_.EditedSinceWrite();
  return edited && !edited->empty();
}

std::vector<std::string> Platform::editedFiles() const {
  std::vector<std::string> names;
  if (auto edited = paths_.EditedSinceWrite())
    for (const auto& f : *edited) names.push_back(core::homeName(paths_.Home, f));
  return names;
}

Status Platform::engineWrite(core::Agent agent, const std::string& origin,
                             const std::string& key) const {
  switch (agent) {
    case core::Agent::Claude: {
      core::ClaudeOpts opts;
      opts.Origin = origin;
      opts.Secret = key;
      return paths_.WriteClaude(opts);
    }
    case core::Agent::Codex: {
      core::CodexOpts opts;
      opts.Origin = origin;
      opts.Secret = key;
      const std::string& shell = machine_->shell;
      opts.Shell = !shell.empty() ? shell : "/bin/zsh";
      return paths_.WriteCodex(opts);
    }
  }
  return fail("invalid assistant");
}

Status Platform::engineStamp(core::Agent agent, const std::string& cli) const {
  return paths_.WriteStamp(std::string(core::agentId(agent)), cli);
}

Result<bool> Platform::engineRestore(bool force,
                                     const std::function<void(const std::string&)>& kept) const {
  core::RestoreResult result;
  Status restored = paths_.Restore(force, result);
  // The copies are news also when another file could not be restored.
  if (kept)
    for (const auto& copy : result.KeptEdited) kept(core::homeName(paths_.Home, copy));
  if (!restored) return std::unexpected(restored.error());
  return result.BackupUsed;
}

void Platform::removeStaleTempFiles() const {
  paths_.RemoveStaleTemps();
  const std::string client = machine_->clientConfigDir();
  if (client.empty()) return;
  removeStaleTemps(client);
  removeStaleTemps(client + "/auth");
}

}  // namespace qv::runtime
