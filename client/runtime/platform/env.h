// Env: the table of platform settings and functions through which all engine
// logic reaches the machine, the agents' files, the tool installer and the
// network. DesktopEnv (app/desktop_env.h) builds the real one on the
// platform layer of the machine; tests build their own.
//
// A table is complete by construction: every function starts as one that
// refuses with an error naming it, or, where "none" is a true answer for a
// machine without the thing asked about, as one that answers none or does
// nothing. A table sets what it has, so no caller checks for a missing
// function, and a test that forgets one it needs fails with that name.
#pragma once

#include <expected>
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

// The answer of an install when the table has no installer to call.
inline constexpr const char* kNoDesktopInstaller = "这个版本暂不支持桌面版自动安装";

// The starting value of a table function that has no answer of its own:
// every call fails with an error naming the function. The error converts to
// any Result, so one value serves every signature.
struct Refuses {
  const char* name;
  std::unexpected<Error> operator()(const auto&...) const {
    return fail(std::string("Env.") + name + " is not in this platform table");
  }
};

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

  std::function<Status(core::Agent agent, const std::string& origin, const std::string& key)>
      Write = Refuses{"Write"};
  // A model catalog applied to an agent's own files: Claude Code's settings
  // and Codex's config written with the options the catalog gives, and the
  // desktop app's gateway configured with it (agent, origin, key, catalog).
  std::function<Status(const core::ClaudeOpts& opts)> WriteClaudeCatalog =
      Refuses{"WriteClaudeCatalog"};
  std::function<Status(const core::CodexOpts& opts)> WriteCodexCatalog =
      Refuses{"WriteCodexCatalog"};
  std::function<Status(core::Agent agent, const std::string& origin, const std::string& key,
                       const core::DesktopCatalogPayload* catalog)>
      WriteGUICatalog = Refuses{"WriteGUICatalog"};
  // (agent, how the command-line tool came to be there)
  std::function<Status(core::Agent agent, const std::string& how)> WriteStamp =
      Refuses{"WriteStamp"};
  // (force) -> a backup was used
  std::function<Result<bool>(bool force)> Restore = Refuses{"Restore"};
  // Whether the agents' files changed since the engine's last write; a table
  // that cannot tell knows of no change.
  std::function<bool()> Edited = [] { return false; };
  // The agents' files changed since the engine's last write, as ~/.bashrc;
  // none where the table cannot tell.
  std::function<std::vector<std::string>()> EditedFiles = [] { return std::vector<std::string>(); };
  // (agent, origin) -> (key, found); nothing found where the table keeps no
  // agent's files.
  std::function<std::pair<std::string, bool>(core::Agent agent, const std::string& origin)>
      Configured = [](core::Agent, const std::string&) { return std::pair<std::string, bool>(); };
  // Tells the install diagnostics a secret (a relay key, the client
  // credential) that they must never show; a table without diagnostics has
  // nobody to tell.
  std::function<void(const std::string& value)> KnownSecret = [](const std::string&) {};
  // Whether the agent's command-line tool is there to run; never where the
  // table has no tools.
  std::function<bool(core::Agent agent)> FindCLI = [](core::Agent) { return false; };
  // Installs a component of the agent's tools, handing each progress line to
  // progress; an install whose ctx was stopped answers errCancelled. A table
  // without an installer answers kNoDesktopInstaller.
  std::function<Status(std::stop_token ctx, core::Agent agent, installer::Component component,
                       ProgressFn progress)>
      InstallDesktop = [](std::stop_token, core::Agent, installer::Component,
                          const ProgressFn&) -> Status { return fail(kNoDesktopInstaller); };
  // One row per agent from the tool manager; none where the table has no
  // tool manager.
  std::function<std::vector<ToolStatus>()> ToolSnapshot = [] { return std::vector<ToolStatus>(); };
  // Probes the tools again; nothing to probe where the table has none.
  std::function<void()> InspectTools = [] {};
  // Looks for newer versions of the tools; a table without tools has none
  // to look for, so its check ends at once.
  std::function<Status(std::stop_token ctx)> CheckToolUpdates = [](std::stop_token) -> Status {
    return ok();
  };
  // The agent's install diagnostics; empty where the table keeps none.
  std::function<std::string(core::Agent agent)> InstallDiagnostics = [](core::Agent) {
    return std::string();
  };
  std::function<Status(core::Agent agent, const std::string& key, const std::string& origin)>
      LaunchGUI = Refuses{"LaunchGUI"};
  // Whether the agent's desktop app, or the agent itself, runs; never where
  // the table has neither.
  std::function<bool(core::Agent agent)> GUIRunning = [](core::Agent) { return false; };
  std::function<bool(core::Agent agent)> Running = [](core::Agent) { return false; };
  std::function<Status(core::Agent agent, const std::string& key)> Launch = Refuses{"Launch"};
  // Whether the agent is logged in to its vendor's own account; never where
  // the table has no agents.
  std::function<bool(core::Agent agent)> OfficialLogin = [](core::Agent) { return false; };
  std::function<Status(core::Agent agent)> Logout = Refuses{"Logout"};
  std::function<Status(const std::string& target)> Open = Refuses{"Open"};
};

}  // namespace qv::runtime
