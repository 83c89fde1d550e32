// The desktop app's sources as the tool manager reaches them, and its
// install and update.
#include <chrono>

#include "base/strings.h"
#include "installer/gui_sources.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"

namespace qv::installer {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kOverrideListLimit = 65536;
constexpr const char kUserAgent[] = "Quorvantix-Installer/0.2";

// A downloader seen as the manager's download source.
class DownloaderSource final : public DownloadSource {
 public:
  explicit DownloaderSource(std::shared_ptr<ToolDownloader> d) : d_(std::move(d)) {}
  Status metadata(std::stop_token stop, const std::string& url, Json& target) override {
    return d_->metadata(stop, url, target);
  }
  Result<std::string> text(std::stop_token stop, const std::string& url,
                           std::size_t limit) override {
    return d_->text(stop, url, limit);
  }
  Result<std::string> file(std::stop_token stop, const std::string& url,
                           const std::string& expected, const Progress& progress) override {
    return d_->file(stop, url, expected, progress);
  }

 private:
  std::shared_ptr<ToolDownloader> d_;
};

// One fetch of the override list: a 200 answer's first 64 KiB as the list,
// anything else an empty list; nullopt when the request cannot be made.
std::optional<GUIOverrideList> fetchOverrideList(std::stop_token stop, const std::string& origin,
                                                 const GUISourceSettings& settings) {
  const std::string url = origin + "/client-dist/gui-mirrors.json";
  if (!parseUrl(url)) return std::nullopt;
  CurlHttpOptions options;
  options.timeout = settings.overrideLimit;
  options.connectTimeout = settings.overrideLimit;
  options.headerTimeout = settings.overrideLimit;
  // A redirect is the final answer, which is no 200.
  options.maxRedirects = 0;
  options.redirectRule = [](const std::string&) { return false; };
  options.proxy = settings.proxy;
  options.caFile = buildTestCaFile();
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

}  // namespace

std::optional<GUIRelease> ToolManager::overrideGUIRelease(std::stop_token stop,
                                                          const std::string& agent) {
  std::string origin(trimSpace(this->origin()));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return std::nullopt;
  auto key = guiPlatformKey(options_.goos, options_.arch, agent);
  if (!key) return std::nullopt;
  const auto& settings = options_.gui;
  GUIOverrideList list;
  bool cached = false;
  {
    std::lock_guard lock(mirrorMu_);
    if (mirrorCheckedAt_ && std::chrono::steady_clock::now() - *mirrorCheckedAt_ <
                                settings.overrideFresh) {
      list = mirrorCache_;
      cached = true;
    }
  }
  if (!cached) {
    auto fetched = fetchOverrideList(stop, origin, settings);
    if (!fetched) return std::nullopt;
    list = std::move(*fetched);
    // A failed fetch is kept as an empty list for as long as a good one.
    std::lock_guard lock(mirrorMu_);
    mirrorCache_ = list;
    mirrorCheckedAt_ = std::chrono::steady_clock::now();
  }
  return pickOverrideRelease(list, agent, key->first, key->second);
}

std::shared_ptr<DownloadSource> ToolManager::overrideDownloader() const {
  DownloadClientSettings client;
  client.proxy = options_.gui.proxy;
  auto d = std::make_shared<ToolDownloader>(newOverrideDownloadClient(std::move(client)),
                                            root_ + "/cache", allowedOverrideMirrorURL,
                                            sharedDownloadSlots());
  return std::make_shared<DownloaderSource>(std::move(d));
}

Result<GUIRelease> ToolManager::cask(std::stop_token stop, const std::string& agent) {
  Error last("installer download unavailable", &errDownloadUnavailable);
  for (const auto& url : caskURLs(agent, options_.gui)) {
    Json document;
    auto read = download_->metadata(stop, url, document);
    if (!read) {
      last = read.error();
      continue;
    }
    return caskGUIRelease(document);
  }
  return std::unexpected(last);
}

Result<GUIRelease> ToolManager::latestGUI(std::stop_token stop, const std::string& agent) {
  return cask(stop, agent);
}

Result<std::string> ToolManager::latestGUIVersion(std::stop_token stop, const std::string& agent) {
  QV_ASSIGN_OR_RETURN(GUIRelease release, cask(stop, agent));
  return release.Version;
}

}  // namespace qv::installer
