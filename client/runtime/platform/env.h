// Env: the table of platform settings and functions through which all engine
// logic reaches the machine, the agents' files, the tool installer and the
// network. DesktopEnv (connection/environment.h) builds the real one on the
// platform layer of the machine; tests build their own.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "core/agent.h"
#include "core/catalog.h"
#include "core/core.h"
#include "installer/component.h"
#include "installer/records.h"

namespace qv::runtime {

using installer::ProgressFn;
using installer::ToolStatus;

class Platform;

struct Env {
  // The platform layer the table's own functions reach the machine through
  // (DesktopEnv sets it); App shares it, so the engine has one layer, one
  // work-folder lock and one core::Paths. A table a test builds by hand
  // leaves it null and App builds a layer on the machine it is handed.
  std::shared_ptr<const Platform> platform;
  std::string GOOS;
  std::string OSLabel;
  std::string Origin;
  std::string Web;
  std::shared_ptr<HttpClient> HTTP;

  std::function<Status(core::Agent agent, const std::string& origin, const std::string& key)> Write;
  // A model catalog applied to an agent's own files: Claude Code's settings
  // and Codex's config written with the options the catalog gives, and the
  // desktop app's gateway configured with it (agent, origin, key, catalog).
  std::function<Status(const core::ClaudeOpts& opts)> WriteClaudeCatalog;
  std::function<Status(const core::CodexOpts& opts)> WriteCodexCatalog;
  std::function<Status(core::Agent agent, const std::string& origin, const std::string& key,
                       const core::DesktopCatalogPayload* catalog)>
      WriteGUICatalog;
  // (agent, how the command-line tool came to be there)
  std::function<Status(core::Agent agent, const std::string& how)> WriteStamp;
  // (force) -> a backup was used
  std::function<Result<bool>(bool force)> Restore;
  std::function<bool()> Edited;
  // The agents' files changed since the engine's last write, as ~/.bashrc.
  std::function<std::vector<std::string>()> EditedFiles;
  // (agent, origin) -> (key, found)
  std::function<std::pair<std::string, bool>(core::Agent agent, const std::string& origin)>
      Configured;
  // Tells the install diagnostics a secret (a relay key, the client
  // credential) that they must never show.
  std::function<void(const std::string& value)> KnownSecret;
  std::function<bool(core::Agent agent)> FindCLI;
  std::function<Status(core::Agent agent)> InstallCLI;
  std::function<Status(std::stop_token ctx, core::Agent agent, installer::Component component,
                       ProgressFn progress)>
      InstallDesktop;
  std::function<std::vector<ToolStatus>()> ToolSnapshot;
  std::function<void()> InspectTools;
  std::function<Status(std::stop_token ctx)> CheckToolUpdates;
  std::function<std::string(core::Agent agent)> InstallDiagnostics;
  std::function<Status(core::Agent agent, const std::string& key, const std::string& origin)>
      LaunchGUI;
  std::function<bool(core::Agent agent)> GUIRunning;
  std::function<bool(core::Agent agent)> Running;
  std::function<Status(core::Agent agent, const std::string& key)> Launch;
  std::function<bool(core::Agent agent)> OfficialLogin;
  std::function<Status(core::Agent agent)> Logout;
  std::function<Status(const std::string& target)> Open;
};

}  // namespace qv::runtime
