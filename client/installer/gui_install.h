// The agents' desktop apps as the tool manager installs them: where a
// release comes from (the offline bundle, the service's override list, the
// mirror, the cask API), and its unpacking, verification and placing in
// ~/Applications.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "installer/download_source.h"
#include "installer/gui_sources.h"
#include "installer/records.h"
#include "installer/tool_context.h"
#include "installer/tool_offline.h"
#include "installer/tool_rows.h"
#include "installer/tool_runs.h"

namespace qv::installer {

// The name starts of a desktop-app install's temporary folders: the
// unpacking folder in the tools root and the copy in ~/Applications.
inline constexpr char kGUIStagePrefix[] = "desktop-stage-";
inline constexpr char kGUICopyPrefix[] = ".quorvantix-";
// The folder in the tools root that holds the app an install replaced.
inline constexpr char kGUIBackupPrefix[] = "desktop-backup-";
// The record in the tools root of a swap under way (the app in place to its
// backup folder, the new copy into its place), named desktop-swap-<token>-
// <agent>.json and removed once the swap is whole.
inline constexpr char kGUISwapPrefix[] = "desktop-swap-";
// Detaches the disk image attached at the mount point with programs'
// hdiutil (within 20 s), recorded in runs while the detach runs; its answer
// is not looked at.
void detachImage(const MacPrograms& programs, ToolRuns& runs, const std::string& mountPoint);

class DesktopApps {
 public:
  DesktopApps(const ToolContext& context, ToolRows& rows, OfflineBundles& offline)
      : context_(context), rows_(rows), offline_(offline) {}

  // The desktop app's release in the service's override list, from a copy
  // of the list at most 300 s old; none when the origin is empty, the list
  // could not be had or holds no usable URL for the agent.
  std::optional<GUIRelease> overrideRelease(std::stop_token stop, core::Agent agent);
  // A downloader for override-list URLs: their own URL rule and the address
  // connected to checked on every hop, with the shared cache folder and the
  // manager's download share (ToolManagerOptions::downloadShare).
  std::shared_ptr<DownloadSource> overrideDownloader() const;
  // The agent's release in the Homebrew cask document, read from the cask
  // API mirror, else from the cask API; the last lookup error when neither
  // answers.
  Result<GUIRelease> cask(std::stop_token stop, core::Agent agent);
  // Installs the agent's desktop app when it is missing, or also when force
  // is set, else only records it. One desktop install at a time: the install
  // lock is held throughout, and the rows' lock and the override list's are
  // taken inside it.
  Status install(std::stop_token stop, core::Agent agent, bool force, const ProgressFn& progress);
  // Obtains, unpacks, verifies and places the app in ~/Applications.
  Status installPlatform(std::stop_token stop, core::Agent agent, const ProgressFn& progress);
  // Undoes the swaps that engines now gone left unfinished, from their
  // records: the app that was in place goes back there, the new copy goes
  // (to be removed with the copy folders) and so does the emptied backup
  // folder; a new app that replaced none stays. To run before anything else
  // touches ~/Applications. Returns the agents whose swap was settled.
  std::vector<core::Agent> settleSwaps();
  // Inspects the agent's desktop app and records it.
  void refresh(std::stop_token stop, core::Agent agent);
  // Whether the agent's desktop app runs: inspected within 3 s, then
  // guiIsRunning of the app found; false when none is.
  bool running(core::Agent agent);

 private:
  const ToolContext& context_;
  ToolRows& rows_;
  OfflineBundles& offline_;
  // Held for the whole of a desktop-app install.
  std::mutex installMu_;
  // Guards the cached override list and the time it was fetched; the fetch
  // itself runs without it.
  std::mutex mirrorMu_;
  GUIOverrideList mirrorCache_;
  std::optional<std::chrono::steady_clock::time_point> mirrorCheckedAt_;
};

}  // namespace qv::installer
