// The tool manager: the engine's one owner of what it knows about the
// agents' command-line tools and desktop apps. DesktopEnv creates one and
// binds its operations into Env; nothing else in the engine core calls it.
//
// This build finds and probes tools that are already on the machine and
// launches them; every operation that would install or update something
// refuses with errNotBuilt.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/catalog.h"
#include "installer/platform.h"
#include "installer/records.h"

namespace qv::installer {

// The answer of every install while this build carries no installer.
inline constexpr const char* kInstallerMissing = "这个版本还不能安装助手，请先自行安装后再接上。";

class ToolManager {
 public:
  // platform is what the manager knows of the machine; never null.
  explicit ToolManager(std::shared_ptr<const Platform> platform);

  // The service origin; set by the creator right after construction.
  void setOrigin(const std::string& origin);
  std::string origin() const;

  // The agent's command-line tool is found and answers its version probe.
  bool cliReady(const std::string& agent);
  // component "cli", "gui", or anything else for both ("update": as an update).
  Status install(std::stop_token stop, const std::string& agent, const std::string& component,
                 ProgressFn progress);
  Status installCLI(std::stop_token stop, const std::string& agent, bool update,
                    ProgressFn progress);
  // Copies of the rows of claude and codex.
  std::vector<ToolStatus> snapshot();
  // Probes both agents' tools again.
  void inspect();
  Status checkUpdates(std::stop_token stop);
  // The install diagnostics report of an agent; never fails.
  std::string diagnostics(const std::string& agent);
  Status launchCLI(const std::string& agent, const std::string& key);
  Status launchGUI(const std::string& agent, const std::string& key, const std::string& origin);
  bool guiRunning(const std::string& agent);
  // The next cliReady probes again.
  void forgetCLIProbe(const std::string& agent);

 private:
  // Runs `<tool> --version`; nullopt when the outcome is unknown (time-out).
  std::optional<std::pair<bool, std::string>> probeCLIProcess(const std::string& agent);

  std::shared_ptr<const Platform> platform_;
  mutable std::mutex mu_;
  std::mutex probeMu_;  // one probe at a time; waiters then read the fresh row
  std::string origin_;
  std::vector<ToolStatus> rows_;
  std::map<std::string, std::chrono::steady_clock::time_point> probed_;
  // The diagnostics text goes into every state object, so it is made again
  // only when the rows have changed: rowsGeneration_ counts the changes.
  std::uint64_t rowsGeneration_ = 0;
  std::map<std::string, std::pair<std::uint64_t, std::string>> diagnostics_;
};

// The one tool manager of the process.
std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform);

// ~/.quorvantix/tools under the home folder home.
std::string toolRoot(const std::string& home);

// Backed-up gateway files of the desktop app: a missing backup file is an
// empty set.
struct GUIBackups {
  std::vector<std::string> files;
};
Result<GUIBackups> readGUIBackups();
Status restoreDesktopGUI();
bool desktopGUIEdited();
Status configureDesktopGUIWithCatalog(const std::string& agent, const std::string& origin,
                                      const std::string& key,
                                      const core::DesktopCatalogPayload& catalog);

// Builds an offline bundle in a folder that must not exist yet.
Status PrepareOffline(std::stop_token stop, const std::string& dir, ProgressFn progress);

}  // namespace qv::installer
