#include "installer/tool_manager.h"

#include <sys/stat.h>

#include "base/build_config.h"
#include "base/files.h"
#include "installer/mac_programs.h"
#include "installer/tool_download.h"

namespace qv::installer {

ToolContext::ToolContext(std::shared_ptr<const Platform> platformIn, ToolManagerOptions optionsIn)
    : platform(std::move(platformIn)), options(std::move(optionsIn)) {
  root = options.root.empty() ? toolRoot(platform->homeDir()) : options.root;
  if (options.registry.empty()) options.registry = build::kNpmRegistry;
  if (options.nodeDist.empty()) options.nodeDist = build::kNodeDist;
  download = options.download;
  if (!download) download = unavailableDownloads();
  runs = std::make_unique<ToolRuns>(root, !options.isolate);
  diagnostics = std::make_unique<DiagnosticsLog>(root, redactor);
}

ToolManager::ToolManager(std::shared_ptr<const Platform> platform, ToolManagerOptions options)
    : context_(std::move(platform), std::move(options)),
      rows_(context_),
      node_(context_),
      npm_(context_, node_, rows_),
      offline_(context_, node_, npm_, rows_),
      desktop_(context_, rows_, offline_) {
  const std::string& root = context_.root;
  ToolRuns& runs = *context_.runs;
  // An engine killed in the middle of an install may have left its npm
  // running, still writing into the tree: it is ended first, then what the
  // kill left is removed (temporary files, unpacking folders, npm prefixes),
  // except what an engine still running is busy with.
  runs.endOrphans();
  // A desktop app's swap that a kill left half done is undone before
  // anything else touches ~/Applications, so the user's app is back in its
  // place before the copies are swept.
  const std::vector<std::string> swapped = desktop_.settleSwaps();
  for (const std::string& folder :
       {root, root + "/bin", root + "/node", root + "/claude", root + "/codex"})
    (void)removeStaleTemps(folder);  // a folder that cannot be cleaned keeps the stray file
  runs.removeStaleFolders(root + "/node", "stage-");
  for (const char* agent : kAgents) runs.removeStaleFolders(root + "/" + agent, "install-");
  // A desktop app's unpacking folder may still hold the attached image,
  // which goes first, and its copy half made in ~/Applications.
  runs.removeStaleFolders(root, kGUIStagePrefix, [&](const std::string& stage) {
    struct stat st {};
    const std::string mount = stage + "/mount";
    if (::lstat(mount.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) detachImage(runs, mount);
  });
  if (const std::string home = context_.platform->homeDir(); home.starts_with('/'))
    runs.removeStaleFolders(home + "/" + macPrograms().userApplications, kGUICopyPrefix);
  rows_.load();
  // The rows of an undone swap's agent were written before the swap: they
  // are inspected again, so that they name the app now in place.
  for (const std::string& agent : swapped) desktop_.refresh({}, agent);
  // A tool recorded as installed whose launcher is gone (a kill between the
  // two writes of an older engine, a launcher deleted) is not shown as
  // installed before a probe has had its say.
  for (const char* agent : kAgents) {
    auto entry = npm_.readEntry(agent);
    if (entry && rows_.state(agent).cliInstalled && !npm_.launcherRuns(agent, *entry))
      rows_.markNotInstalled(agent);
  }
}

void ToolManager::setOrigin(const std::string& origin) { rows_.setOrigin(origin); }
std::string ToolManager::origin() const { return rows_.origin(); }
std::string ToolManager::nodePath() const { return node_.path(); }

bool ToolManager::cliReady(const std::string& agent) { return npm_.cliReady(agent); }
std::pair<ToolEntry, CliProbe> ToolManager::probeCLIProcess(const std::string& agent) {
  return npm_.probe(agent);
}
void ToolManager::forgetCLIProbe(const std::string& agent) { rows_.forgetProbe(agent); }
std::optional<ToolEntry> ToolManager::readEntry(const std::string& agent) const {
  return npm_.readEntry(agent);
}
void ToolManager::saveInspection(const std::string& agent) { rows_.saveInspection(agent); }
void ToolManager::recordLatest(const std::string& agent, const std::string& cli,
                               const std::string& gui) {
  rows_.recordLatest(agent, cli, gui);
}
std::vector<std::string> ToolManager::environment() { return npm_.environment(); }

Result<std::string> ToolManager::ensureNode(std::stop_token stop, const ProgressFn& progress) {
  return node_.ensure(stop, progress);
}
Result<NpmRelease> ToolManager::latest(std::stop_token stop, const std::string& agent) {
  return npm_.latest(stop, agent);
}
Status ToolManager::writeLauncher(const std::string& agent, const ToolEntry& entry) {
  return npm_.writeLauncher(agent, entry);
}
Status ToolManager::installPackage(std::stop_token stop, const std::string& agent,
                                   const std::string& version, const std::string& node,
                                   const ProgressFn& progress) {
  return npm_.installPackage(stop, agent, version, node, progress);
}
Result<std::string> ToolManager::installNodeArchive(std::stop_token stop,
                                                    const std::string& archive,
                                                    const std::string& version) {
  return node_.installArchive(stop, archive, version);
}
std::optional<std::string> ToolManager::reusableNode(std::stop_token stop, bool& recorded) {
  return node_.reusable(stop, recorded);
}
Result<std::pair<std::string, OfflineBundle>> ToolManager::loadOffline() const {
  return offline_.load();
}
Result<bool> ToolManager::importOfflineCLI(std::stop_token stop, const std::string& agent,
                                           const ProgressFn& progress) {
  return offline_.importCLI(stop, agent, progress);
}
Result<std::pair<std::string, GUIRelease>> ToolManager::offlineGUI(const std::string& agent) const {
  return offline_.gui(agent);
}

std::optional<GUIRelease> ToolManager::overrideGUIRelease(std::stop_token stop,
                                                          const std::string& agent) {
  return desktop_.overrideRelease(stop, agent);
}
Result<GUIRelease> ToolManager::cask(std::stop_token stop, const std::string& agent) {
  return desktop_.cask(stop, agent);
}
Result<GUIRelease> ToolManager::latestGUI(std::stop_token stop, const std::string& agent) {
  return desktop_.cask(stop, agent);
}
Result<std::string> ToolManager::latestGUIVersion(std::stop_token stop, const std::string& agent) {
  QV_ASSIGN_OR_RETURN(GUIRelease release, desktop_.cask(stop, agent));
  return release.Version;
}
std::shared_ptr<DownloadSource> ToolManager::overrideDownloader() const {
  return desktop_.overrideDownloader();
}
Status ToolManager::installGUI(std::stop_token stop, const std::string& agent, bool force,
                               const ProgressFn& progress) {
  return desktop_.install(stop, agent, force, progress);
}
Status ToolManager::installGUIPlatform(std::stop_token stop, const std::string& agent,
                                       const ProgressFn& progress) {
  return desktop_.installPlatform(stop, agent, progress);
}
void ToolManager::refreshGUI(std::stop_token stop, const std::string& agent) {
  desktop_.refresh(stop, agent);
}
void ToolManager::recordGUI(const std::string& agent, const GUIApp& app) {
  rows_.recordGUI(agent, app);
}
Status ToolManager::persistToolPath(const ProgressFn& progress) {
  return npm_.persistToolPath(progress);
}

std::vector<ToolStatus> ToolManager::snapshot() { return rows_.snapshot(); }
ToolStatus ToolManager::state(const std::string& agent) { return rows_.state(agent); }
void ToolManager::component(const std::string& agent, const std::string& component,
                            const std::string& status, const std::string& message,
                            std::shared_ptr<const InstallFailure> failure) {
  rows_.component(agent, component, status, message, std::move(failure));
}
void ToolManager::componentError(const std::string& agent, const std::string& component,
                                 const Status& result) {
  rows_.componentError(agent, component, result);
}
void ToolManager::diagnostic(const std::string& agent, const std::string& component,
                             const std::string& stage, const std::string& source,
                             std::string_view output, const Error* error) {
  rows_.diagnostic(agent, component, stage, source, output, error);
}
std::string ToolManager::diagnostics(const std::string& agent) { return rows_.diagnostics(agent); }

std::shared_ptr<DownloadSource> unavailableDownloads() {
  // The answer of every fetch while the engine carries no downloader.
  class Unavailable final : public DownloadSource {
   public:
    Status metadata(std::stop_token, const std::string&, Json&) override { return refuse(); }
    Result<std::string> text(std::stop_token, const std::string&, std::size_t) override {
      return refuse();
    }
    Result<std::string> file(std::stop_token, const std::string&, const std::string&,
                             const Progress&) override {
      return refuse();
    }

   private:
    static std::unexpected<Error> refuse() {
      return fail("installer download unavailable", &errDownloadUnavailable);
    }
  };
  static const auto source = std::make_shared<Unavailable>();
  return source;
}

Status ToolManager::launchCLI(const std::string& agent, const std::string& key) {
  if (!cliReady(agent)) return fail("助手启动检查失败");
  return context_.platform->launch(agent, key);
}

bool ToolManager::guiRunning(const std::string& agent) { return desktop_.running(agent); }

std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform) {
  // Every fetch of the installer goes through the one verified downloader:
  // the download rules on each hop, the cache in the tools tree and the
  // transfer places shared with the rest of the process.
  ToolManagerOptions options;
  options.download = std::make_shared<ToolDownloader>(
      newDownloadClient(machineDownloadSettings(*platform)),
      toolRoot(platform->homeDir()) + "/cache", allowedDownloadURL, sharedDownloadSlots());
  return std::make_shared<ToolManager>(std::move(platform), std::move(options));
}

}  // namespace qv::installer
