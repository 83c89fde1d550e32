#include "installer/tool_manager.h"

#include <sys/stat.h>

#include "base/build_config.h"
#include "base/files.h"
#include "installer/tool_download.h"

namespace qv::installer {

ToolContext::ToolContext(std::shared_ptr<const Platform> platformIn, ToolManagerOptions optionsIn)
    : platform(std::move(platformIn)), options(std::move(optionsIn)) {
  root = options.root.empty() ? toolRoot(platform->homeDir()) : options.root;
  if (options.registry.empty()) options.registry = build::kNpmRegistry;
  if (options.nodeDist.empty()) options.nodeDist = build::kNodeDist;
  if (!options.downloadShare) options.downloadShare = std::make_shared<DownloadShare>();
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
      desktop_(context_, rows_, offline_),
      gateway_(context_.platform->homeDir(), context_.options.mac) {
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
  const std::vector<core::Agent> swapped = desktop_.settleSwaps();
  std::vector<std::string> folders = {root, root + "/bin", root + "/node"};
  for (core::Agent agent : core::kAllAgents) folders.push_back(root + "/" + agentWord(agent));
  for (const std::string& folder : folders)
    (void)removeStaleTemps(folder);  // a folder that cannot be cleaned keeps the stray file
  runs.removeStaleFolders(root + "/node", "stage-");
  for (core::Agent agent : core::kAllAgents)
    runs.removeStaleFolders(root + "/" + agentWord(agent), "install-");
  // A desktop app's unpacking folder may still hold the attached image,
  // which goes first, and its copy half made in ~/Applications.
  runs.removeStaleFolders(root, kGUIStagePrefix, [&](const std::string& stage) {
    struct stat st {};
    const std::string mount = stage + "/mount";
    if (::lstat(mount.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      detachImage(context_.options.mac, runs, mount);
  });
  if (const std::string home = context_.platform->homeDir(); home.starts_with('/'))
    runs.removeStaleFolders(home + "/" + context_.options.mac.userApplications, kGUICopyPrefix);
  rows_.load();
  // The rows of an undone swap's agent were written before the swap: they
  // are inspected again, so that they name the app now in place.
  for (core::Agent agent : swapped) desktop_.refresh({}, agent);
  // A tool recorded as installed whose launcher is gone (a kill between the
  // two writes of an older engine, a launcher deleted) is not shown as
  // installed before a probe has had its say.
  for (core::Agent agent : core::kAllAgents) {
    auto entry = npm_.readEntry(agent);
    if (entry && rows_.state(agent).cliInstalled && !npm_.launcherRuns(agent, *entry))
      rows_.markNotInstalled(agent);
  }
}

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

Status ToolManager::launchCLI(core::Agent agent, const std::string& key) {
  if (!cliReady(agent)) return fail("助手启动检查失败");
  return context_.platform->launch(agent, key);
}

std::shared_ptr<ToolManager> newToolManager(std::shared_ptr<const Platform> platform) {
  // Every fetch of the installer goes through the one verified downloader:
  // the download rules on each hop, the cache in the tools tree and the
  // transfer places shared with the manager's other downloaders.
  ToolManagerOptions options;
  options.downloadShare = std::make_shared<DownloadShare>();
  options.download = std::make_shared<ToolDownloader>(
      newDownloadClient(machineDownloadSettings(*platform)),
      toolRoot(platform->homeDir()) + "/cache", allowedDownloadURL, options.downloadShare);
  return std::make_shared<ToolManager>(std::move(platform), std::move(options));
}

}  // namespace qv::installer
