// What every part of the tool manager shares and never changes after the
// manager is made: the machine, the options, the tools tree, the downloads,
// the records of running tools, the redaction and the diagnostics log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "installer/diagnostics_log.h"
#include "installer/download_source.h"
#include "installer/gui_sources.h"
#include "installer/mac_programs.h"
#include "installer/platform.h"
#include "installer/platform_profile.h"
#include "installer/redaction.h"
#include "installer/tool_runs.h"

namespace qv::installer {

class DownloadShare;  // tool_download.h

// Time limits of the manager. Tests shorten them.
struct ToolManagerTiming {
  // A finished probe answers cliReady for this long.
  std::chrono::milliseconds probeFresh{std::chrono::seconds(60)};
  // A probe whose outcome is unknown is tried again after this long.
  std::chrono::milliseconds unknownRetry{std::chrono::seconds(5)};
  // The --version run of a probe.
  std::chrono::milliseconds probeLimit{std::chrono::seconds(20)};
};

struct ToolManagerOptions {
  // Set only on the manager of an offline preparation: the probe never
  // searches the PATH and installs skip the offline bundle.
  bool isolate = false;
  // The tools tree; <home>/.quorvantix/tools when empty.
  std::string root;
  // The npm registry mirror, without a trailing "/"; the build's by default.
  std::string registry;
  // The Node.js mirror's distribution folder, with its trailing "/"; the
  // build's by default.
  std::string nodeDist;
  // Where the registry documents and the runtime come from; by default a
  // source that has none to give (newToolManager gives the downloader).
  std::shared_ptr<DownloadSource> download;
  // What the downloaders the manager makes itself (the override list's)
  // share with that downloader; a share of the manager's own when not given.
  std::shared_ptr<DownloadShare> downloadShare;
  // The platform names of Node.js archives and package layouts.
  std::string goos = kPlatformProfile.goos;
  std::string arch = kPlatformProfile.arch;
  // Where desktop apps come from besides the offline bundle.
  GUISourceSettings gui = builtGUISourceSettings();
  // The macOS programs and folders of the desktop-app steps.
  MacPrograms mac = builtMacPrograms();
  // The free space of a folder, for the desktop app's disk check; the file
  // system's own answer when not given.
  FreeDiskBytes freeDiskBytes;
  // Replaces the moves of the desktop app into and out of its place.
  std::function<Status(const std::string& from, const std::string& to)> guiRenameForTesting;
  ToolManagerTiming timing{};
  // Whether desktop apps can be installed here (tests of the desktop road
  // turn it on elsewhere).
  bool desktopApps = kPlatformProfile.desktopApps;
};

// The set-once facts of one manager. The parts hold it by reference, so it
// needs no lock: only the records of running tools, the redaction and the
// diagnostics log change, each behind its own.
struct ToolContext {
  // Fills in the defaults: the tools tree under the home folder, the build's
  // registry and Node.js mirror, a source that refuses every download.
  ToolContext(std::shared_ptr<const Platform> platform, ToolManagerOptions options);
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  std::shared_ptr<const Platform> platform;
  ToolManagerOptions options;
  std::string root;
  std::shared_ptr<DownloadSource> download;
  // The records that let the next engine find what a kill of this one left.
  std::unique_ptr<ToolRuns> runs;
  // What the diagnostics take out; the engine feeds it what it learns.
  Redactor redactor;
  // The agents' install diagnostics in the tools tree, redacted by redactor.
  std::unique_ptr<DiagnosticsLog> diagnostics;
};

}  // namespace qv::installer
