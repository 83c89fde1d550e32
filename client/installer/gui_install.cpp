// The desktop app's sources as the tool manager reaches them, and its
// install and update.
#include "installer/gui_install.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/crypto.h"
#include "base/curl_url.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "installer/agent_vendor.h"
#include "installer/gui_apps.h"
#include "installer/gui_sources.h"
#include "installer/mac_programs.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"
#include "installer/tool_entry.h"
#include "installer/tool_process.h"

namespace qv::installer {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kOverrideListLimit = 65536;

// One fetch of the override list: a 200 answer's first 64 KiB as the list,
// anything else an empty list; nullopt when the request cannot be made.
std::optional<GUIOverrideList> fetchOverrideList(std::stop_token stop, const std::string& origin,
                                                 const GUISourceSettings& settings,
                                                 const Platform& platform) {
  const std::string url = origin + "/client-dist/gui-mirrors.json";
  if (!parseUrl(url)) return std::nullopt;
  CurlHttpOptions options;
  options.timeout = settings.overrideLimit;
  options.connectTimeout = settings.overrideLimit;
  options.headerTimeout = settings.overrideLimit;
  // A redirect is the final answer, which is no 200.
  options.maxRedirects = 0;
  options.redirectRule = [](const std::string&) { return false; };
  options.proxy = settings.proxy.value_or(platform.proxy());
  options.caFile = platform.testCaFile();
  auto client = newCurlHttpClient(std::move(options));
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.maxBody = kOverrideListLimit;
  request.allowPartialBody = true;
  request.maxTimeout = settings.overrideLimit;
  auto response = client->send(request, stop);
  if (!response || response->status != 200) return GUIOverrideList{};
  return parseGUIOverrideList(response->body);
}

std::unexpected<Error> installCancelled() { return fail("cancelled", &errCancelled); }

// The free space of the folder's file system, when the caller gave no way
// of its own to ask.
Result<std::int64_t> statvfsFreeBytes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return fail(errnoText("statvfs", folder, errno));
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// Runs one of the macOS programs with the engine's own environment,
// recorded in runs while it runs; its combined output, or the failure with
// that output.
ToolRunResult runMacProgram(ToolRuns& runs, std::stop_token stop, const std::string& program,
                            std::vector<std::string> args,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  ToolCommand command;
  command.program = program;
  command.args = std::move(args);
  command.limit = limit;
  return runs.run(stop, command);
}

// Whether the output holds the line "TeamIdentifier=<team>" exactly, so a
// team whose identifier only begins with or contains the vendor's does not
// pass.
bool namesTeam(std::string_view output, const std::string& team) {
  const std::string want = "TeamIdentifier=" + team;
  for (std::string_view line : textLines(output))
    if (line == want) return true;
  return false;
}

// A desktop app's swap in ~/Applications, as its record names it: the
// agent, the app's place, where the app in place goes meanwhile (empty when
// there is none) and the new copy beside the place.
struct GUISwap {
  core::Agent agent;
  std::string app;
  std::string backup;
  std::string copy;
};

std::string encodeGUISwap(const GUISwap& swap) {
  JsonWriter w;
  w.beginObject()
      .field("agent", agentWord(swap.agent))
      .field("app", swap.app)
      .field("backup", swap.backup)
      .field("copy", swap.copy)
      .endObject();
  return w.take();
}

// The moves of a swap: renames that never replace what is at the target.
using SwapMove = std::function<Status(const std::string& from, const std::string& to)>;

SwapMove swapMove(const ToolManagerOptions& options) {
  if (options.guiRenameForTesting) return options.guiRenameForTesting;
  return [](const std::string& from, const std::string& to) { return renameNoReplace(from, to); };
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || path.empty() ? std::string() : path.substr(0, slash);
}

// The swap's record as it was written, when it names the places a swap of
// the tools root and the Applications folder can have: the app's place, a
// backup in a backup folder of the root (or none) and the copy in a copy
// folder beside the app, each under the one bundle name of the agent.
std::optional<GUISwap> readGUISwap(const std::string& record, const std::string& root,
                                   const std::string& apps) {
  auto text = readFileText(record);
  if (!text) return std::nullopt;
  auto json = parseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  GUISwap swap{};
  std::string agent;
  if (!readStringMember(*json, "agent", agent) || !readStringMember(*json, "app", swap.app) ||
      !readStringMember(*json, "backup", swap.backup) ||
      !readStringMember(*json, "copy", swap.copy))
    return std::nullopt;
  const auto parsed = core::parseAgent(agent);
  if (!parsed) return std::nullopt;
  swap.agent = *parsed;
  const auto names = guiAppNames(swap.agent);
  const std::string name = swap.app.substr(swap.app.rfind('/') + 1);
  if (std::find(names.begin(), names.end(), name) == names.end() || swap.app != apps + "/" + name)
    return std::nullopt;
  auto inFolder = [&](const std::string& path, const std::string& parent, std::string_view prefix) {
    const std::string folder = parentOf(path);
    if (path != folder + "/" + name || parentOf(folder) != parent) return false;
    const std::string folderName = folder.substr(parent.size() + 1);
    return folderName.size() > prefix.size() && folderName.starts_with(prefix);
  };
  if (!inFolder(swap.copy, apps, kGUICopyPrefix)) return std::nullopt;
  if (!swap.backup.empty() && !inFolder(swap.backup, root, kGUIBackupPrefix)) return std::nullopt;
  return swap;
}

// Undoes a swap wherever it stopped: when the old app is in the backup
// folder, the new one leaves its place (back into its copy folder, which
// the sweep of copies then removes) and the old one returns. A new app with
// no old one to return stays where it is. The emptied backup folder goes.
// False when a move failed, with nothing lost: each app is then in one of
// the places the record names.
bool undoGUISwap(const GUISwap& swap, const SwapMove& move) {
  if (!swap.backup.empty() && pathExists(swap.backup)) {
    if (pathExists(swap.app)) {
      const std::string copyFolder = parentOf(swap.copy);
      if (pathExists(swap.copy)) return false;
      if (!pathExists(copyFolder) && ::mkdir(copyFolder.c_str(), 0700) != 0) return false;
      if (!move(swap.app, swap.copy)) return false;
    }
    if (!move(swap.backup, swap.app)) return false;
  }
  if (!swap.backup.empty()) {
    const std::string folder = parentOf(swap.backup);
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return false;
  }
  return true;
}

// Detaches its mount point, once attached, with a time limit of its own.
struct MountGuard {
  const MacPrograms& programs;
  ToolRuns& runs;
  std::string mountPoint;
  ~MountGuard() {
    if (!mountPoint.empty()) detachImage(programs, runs, mountPoint);
  }
};

}  // namespace

void detachImage(const MacPrograms& programs, ToolRuns& runs, const std::string& mountPoint) {
  // Whatever the detach answers, there is nothing else to do about it.
  (void)runMacProgram(runs, {}, programs.hdiutil, {"detach", mountPoint}, 20s);
}

std::optional<GUIRelease> DesktopApps::overrideRelease(std::stop_token stop, core::Agent agent) {
  std::string origin(trimSpace(rows_.origin()));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return std::nullopt;
  const auto key = guiPlatformKey(context_.options.goos, context_.options.arch, agent);
  const auto& settings = context_.options.gui;
  GUIOverrideList list;
  bool cached = false;
  {
    std::lock_guard lock(mirrorMu_);
    if (mirrorCheckedAt_ &&
        std::chrono::steady_clock::now() - *mirrorCheckedAt_ < settings.overrideFresh) {
      list = mirrorCache_;
      cached = true;
    }
  }
  if (!cached) {
    auto fetched = fetchOverrideList(stop, origin, settings, *context_.platform);
    if (!fetched) return std::nullopt;
    list = std::move(*fetched);
    // A failed fetch is kept as an empty list for as long as a good one.
    std::lock_guard lock(mirrorMu_);
    mirrorCache_ = list;
    mirrorCheckedAt_ = std::chrono::steady_clock::now();
  }
  return pickOverrideRelease(list, agent, key.first, key.second);
}

std::shared_ptr<DownloadSource> DesktopApps::overrideDownloader() const {
  DownloadClientSettings client = machineDownloadSettings(*context_.platform);
  if (context_.options.gui.proxy) client.proxy = *context_.options.gui.proxy;
  return std::make_shared<ToolDownloader>(newOverrideDownloadClient(std::move(client)),
                                          context_.root + "/cache", allowedOverrideMirrorURL,
                                          context_.options.downloadShare);
}

Result<GUIRelease> DesktopApps::cask(std::stop_token stop, core::Agent agent) {
  Error last("installer download unavailable", &errDownloadUnavailable);
  for (const auto& url : caskURLs(agent, context_.options.gui)) {
    Json document;
    auto read = context_.download->metadata(stop, url, document);
    if (!read) {
      last = read.error();
      continue;
    }
    return caskGUIRelease(document);
  }
  return std::unexpected(last);
}

Status DesktopApps::install(std::stop_token stop, core::Agent agent, bool force,
                            const ProgressFn& progress) {
  std::lock_guard gui(installMu_);
  const ToolManagerOptions& options = context_.options;
  const std::string home = context_.platform->homeDir();
  const GUIApp app =
      inspectGUI(options.mac, stop, std::chrono::milliseconds(0), home, agent, context_.runs.get());
  if (!app.path.empty() && !force) {
    refresh(stop, agent);
    return ok();
  }
  const FreeDiskBytes& freeBytes =
      options.freeDiskBytes ? options.freeDiskBytes : FreeDiskBytes(statvfsFreeBytes);
  QV_TRY(checkGUIDisk(agent, home, freeBytes));
  QV_TRY(installPlatform(stop, agent, progress));
  refresh(stop, agent);
  if (!rows_.state(agent).guiInstalled) return fail("桌面版安装后未通过检测");
  return ok();
}

Status DesktopApps::installPlatform(std::stop_token stop, core::Agent agent,
                                    const ProgressFn& progress) {
  const ProgressFn report = progress ? progress : [](const std::string&) {};
  const ToolManagerOptions& options = context_.options;
  const std::string& root = context_.root;
  DownloadSource& download = *context_.download;
  const std::string home = context_.platform->homeDir();
  const MacPrograms& programs = options.mac;
  ToolRuns& runs = *context_.runs;
  const GUIApp installed =
      inspectGUI(programs, stop, std::chrono::milliseconds(0), home, agent, &runs);
  if (!installed.path.empty()) {
    if (!pathInside(home, installed.path))
      return fail("这个桌面版由系统安装，请使用它自己的更新入口");
    if (guiIsRunning(programs, installed, &runs)) return fail("请先保存任务并退出桌面版，再更新");
  }

  // The installer file, from the first source that gives one.
  std::string file;
  GUIRelease release;
  if (!options.isolate) {
    auto offline = offline_.gui(agent);
    if (offline) {
      std::tie(file, release) = *offline;
    } else if (!offline.error().is(errOfflineMissing)) {
      return std::unexpected(offline.error());
    }
  }
  if (file.empty()) {
    if (auto r = overrideRelease(stop, agent)) {
      report("正在从代理加速源获取官方桌面版……");
      auto got = overrideDownloader()->file(stop, r->URL, "", report);
      if (got) {
        file = *got;
        release = *r;
      } else {
        context_.diagnostics->append(agent, Component::Gui, "download", "override-mirror", "",
                                     &got.error());
      }
    }
  }
  if (file.empty()) {
    if (stop.stop_requested()) return installCancelled();
    const GUIRelease r = mirrorGUIRelease(options.goos, options.arch, agent, options.gui);
    report("正在从国内镜像获取官方桌面版……");
    auto got = download.file(stop, r.URL, "", report);
    if (got) {
      file = *got;
      release = r;
    } else {
      context_.diagnostics->append(agent, Component::Gui, "download", "brisklantern", "",
                                   &got.error());
    }
  }
  if (file.empty()) {
    if (stop.stop_requested()) return installCancelled();
    QV_ASSIGN_OR_RETURN(GUIRelease r, cask(stop, agent));
    QV_ASSIGN_OR_RETURN(file, download.file(stop, r.URL, r.SHA256, report));
    release = r;
  }

  // Unpacking. The image is detached before the staging folder goes. The
  // folder's name tells the next engine whose it is, should a kill leave it.
  QV_TRY(makeDirs(root, 0700));
  FolderGuard staging;
  QV_ASSIGN_OR_RETURN(staging.path, makeTempFolder(root, runs.folderPrefix(kGUIStagePrefix)));
  MountGuard mount{programs, runs, {}};
  std::string source;
  if (release.Format == "zip" || isZIPFile(file)) {
    report("正在解包官方桌面版……");
    QV_TRY(validateGUIZIP(file, staging.path));
    if (!runMacProgram(runs, stop, programs.ditto, {"-x", "-k", file, staging.path}).status)
      return fail("桌面版解包失败");
    source = staging.path;
  } else {
    const std::string point = staging.path + "/mount";
    if (::mkdir(point.c_str(), 0700) != 0) return fail(errnoText("mkdir", point, errno));
    if (!runMacProgram(runs, stop, programs.hdiutil,
                       {"attach", file, "-readonly", "-nobrowse", "-mountpoint", point})
             .status)
      return fail("桌面版安装文件无法打开");
    mount.mountPoint = point;
    source = point;
  }
  const std::string name = findGUIApp(source, agent);
  if (name.empty()) return fail("桌面版安装文件里没有找到官方应用");
  // An app of an earlier bundle name that stays in place is still the one
  // found afterwards, so the new one would change nothing the user sees.
  if (!installed.path.empty()) {
    const std::string old = std::filesystem::path(installed.path).filename().string();
    const auto names = guiAppNames(agent);
    auto rank = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
    if (old != name && rank(old) < rank(name))
      return fail("新的桌面版名为 " + name + "，已安装的 " + old +
                  " 仍会被优先使用；请先移走旧版再更新");
  }

  // Verification.
  const std::string app = source + "/" + name;
  report("正在验证官方应用签名……");
  if (!runMacProgram(runs, stop, programs.codesign, {"--verify", "--deep", "--strict", app}).status)
    return fail("桌面版签名验证失败");
  auto details = runMacProgram(runs, stop, programs.codesign, {"-dv", "--verbose=4", app});
  if (!details.status || !namesTeam(details.output, std::string(agentVendor(agent).appTeam)))
    return fail("桌面版发布者不匹配");
  if (!runMacProgram(runs, stop, programs.spctl, {"--assess", "--type", "execute", app}).status)
    return fail("macOS 没有通过官方应用的安全验证");

  // Placing: the copy is made beside the app's place, the old app moved to
  // a backup folder, the copy renamed into place, and the old app put back
  // when that fails. A record of the swap is written before its first move,
  // so that the next engine undoes a swap that a kill left half done.
  const std::string apps = home + "/" + programs.userApplications;
  QV_TRY(makeDirs(apps, 0700));
  FolderGuard copy;
  QV_ASSIGN_OR_RETURN(copy.path, makeTempFolder(apps, runs.folderPrefix(kGUICopyPrefix)));
  if (!runMacProgram(runs, stop, programs.ditto, {app, copy.path + "/" + name}).status)
    return fail("桌面版复制失败");
  const SwapMove move = swapMove(options);
  GUISwap swap{agent, apps + "/" + name, "", copy.path + "/" + name};
  struct stat st {};
  if (::lstat(swap.app.c_str(), &st) == 0) {
    QV_ASSIGN_OR_RETURN(std::string suffix, randomHex(6));
    swap.backup = root + "/" + kGUIBackupPrefix + suffix + "/" + name;
  }
  const std::string record =
      root + "/" + runs.folderPrefix(kGUISwapPrefix) + agentWord(agent) + ".json";
  QV_TRY(writePrivateFile(record, encodeGUISwap(swap)));
  const std::string backupFolder = parentOf(swap.backup);
  // Before the app has left its place, nothing needs putting back.
  auto forget = [&](Status failed) -> Status {
    if (!backupFolder.empty()) (void)::rmdir(backupFolder.c_str());
    ::unlink(record.c_str());
    return failed;
  };
  if (!swap.backup.empty()) {
    if (::mkdir(backupFolder.c_str(), 0700) != 0)
      return forget(fail(errnoText("mkdir", backupFolder, errno)));
    if (auto moved = move(swap.app, swap.backup); !moved) return forget(moved);
  }
  if (auto placed = move(swap.copy, swap.app); !placed) {
    // The place is free again: the move back holds. Should it not, the
    // record stays, and the next engine puts the app back.
    if (swap.backup.empty() || move(swap.backup, swap.app)) return forget(placed);
    return placed;
  }
  // The install is done once its record is gone. Were it to stay, the next
  // engine would undo what this one reports as done, so the swap is undone
  // here instead.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    if (undoGUISwap(swap, move)) ::unlink(record.c_str());
    return fail(errnoText("remove", record, err));
  }
  return ok();
}

std::vector<core::Agent> DesktopApps::settleSwaps() {
  std::vector<core::Agent> settled;
  const std::string& root = context_.root;
  const std::string home = context_.platform->homeDir();
  if (!home.starts_with('/')) return settled;
  const std::string apps = home + "/" + context_.options.mac.userApplications;
  const SwapMove move = swapMove(context_.options);
  for (const auto& record : context_.runs->staleEntries(root, kGUISwapPrefix)) {
    if (!record.ends_with(".json")) continue;
    auto swap = readGUISwap(record, root, apps);
    // A record that names anything but the places of a swap is not acted
    // on; it can only have been changed by someone else.
    if (!swap) {
      ::unlink(record.c_str());
      continue;
    }
    // Should a move fail, the record stays for the next start to try again.
    if (!undoGUISwap(*swap, move)) continue;
    ::unlink(record.c_str());
    settled.push_back(swap->agent);
  }
  return settled;
}

void DesktopApps::refresh(std::stop_token stop, core::Agent agent) {
  const auto started = std::chrono::steady_clock::now();
  const GUIApp app = inspectGUI(context_.options.mac, stop, std::chrono::milliseconds(0),
                                context_.platform->homeDir(), agent, context_.runs.get());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  context_.diagnostics->append(agent, Component::Gui, "probe", "local",
                               "elapsed_ms=" + std::to_string(elapsed.count()), nullptr);
  rows_.recordGUI(agent, app);
}

bool DesktopApps::running(core::Agent agent) {
  const GUIApp app = inspectGUI(context_.options.mac, std::stop_token{}, std::chrono::seconds(3),
                                context_.platform->homeDir(), agent, context_.runs.get());
  return !app.path.empty() && guiIsRunning(context_.options.mac, app, context_.runs.get());
}

}  // namespace qv::installer
