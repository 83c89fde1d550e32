// Building an offline bundle on a connected machine. A manager of its own,
// isolated from the user who runs the build, installs both agents'
// command-line tools into a fresh tools tree inside the output folder; the
// desktop-app installers are downloaded beside it; every link is made a
// plain file and the manifest lists the digest of every file. The folder
// holds either a whole bundle or nothing.
#include "installer/tool_offline_build.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "core/core.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"
#include "installer/tool_manager.h"

namespace qv::installer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExternalLink = "离线包存在外部链接";

// The path a Claude desktop app's offline installer is fetched from on the
// vendor's main site; "x64" is the vendor's name for amd64.
constexpr const char* kClaudeOfflinePath = "/api/desktop/darwin/x64/offline/latest/redirect";
// The vendor's main site is the eighth entry of the build's download hosts
// (the build refuses a table of any other length).
constexpr std::size_t kClaudeSiteHost = 7;

std::unexpected<Error> systemFailure(const char* op, const std::string& path) {
  return fail(errnoError(op, path, errno));
}

// Removes the output folder unless the build was kept.
class OutputGuard {
 public:
  explicit OutputGuard(std::string path) : path_(std::move(path)) {}
  ~OutputGuard() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The names in a folder, sorted by their bytes.
Result<std::vector<std::string>> sortedNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return systemFailure("open", folder);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    return systemFailure("read", folder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces a link with a copy of the file it resolves to, which must lie in
// the bundle's tools folder: a link that leads anywhere else would make the
// bundle depend on the machine that built it.
Status materialize(const std::string& link, const std::string& realTools) {
  auto target = realPath(link);
  if (!target || !pathInside(realTools, *target)) return fail(kExternalLink);
  const std::string copy = link + ".materialized";
  QV_TRY(copyToolFile(*target, copy, 0700));
  if (::unlink(link.c_str()) != 0) return systemFailure("remove", link);
  if (::rename(copy.c_str(), link.c_str()) != 0) return systemFailure("rename", copy);
  return ok();
}

// Lists every file under folder in the manifest, in the byte order of the
// names, turning links into files on the way. key is folder's path in the
// bundle ("" for the bundle itself).
Status listFiles(std::stop_token stop, const std::string& folder, const std::string& key,
                 const std::string& realTools, std::map<std::string, std::string>& files) {
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names, sortedNames(folder));
  for (const auto& name : names) {
    if (stop.stop_requested()) return fail("cancelled", &errCancelled);
    const std::string path = folder + "/" + name;
    const std::string entry = key.empty() ? name : key + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return systemFailure("lstat", path);
    if (S_ISDIR(st.st_mode)) {
      QV_TRY(listFiles(stop, path, entry, realTools, files));
      continue;
    }
    if (S_ISLNK(st.st_mode)) QV_TRY(materialize(path, realTools));
    QV_ASSIGN_OR_RETURN(std::string digest, fileDigest(path));
    files[entry] = std::move(digest);
  }
  return ok();
}

// The steps after the output folder exists; any failure is returned and
// the caller removes the folder.
Status build(std::stop_token stop, const std::string& out, const ProgressFn& progress,
             OfflineBuild setup) {
  const std::string root = out + "/tools";
  const std::string cache = out + "/download-cache";
  ToolManagerOptions options = std::move(setup.options);
  options.root = root;
  options.isolate = true;
  if (!options.downloadShare) options.downloadShare = std::make_shared<DownloadShare>();
  auto download = std::make_shared<ToolDownloader>(
      setup.client ? setup.client : newDownloadClient(machineDownloadSettings(*setup.platform)),
      cache, allowedDownloadURL, options.downloadShare);
  options.download = download;
  const bool desktopApps = options.desktopApps;
  ToolManager manager(setup.platform, std::move(options));

  OfflineBundle bundle;
  bundle.os = manager.context().options.goos;
  bundle.arch = manager.context().options.arch;
  bundle.buildRoot = root;
  for (core::Agent agent : core::kAllAgents) {
    QV_TRY(manager.installCLI(stop, agent, false, progress));
    // Where the vendors ship no desktop app there is none to fetch: the
    // bundle holds the command-line tools alone.
    if (!desktopApps) continue;
    QV_ASSIGN_OR_RETURN(GUIRelease release, manager.desktop().cask(stop, agent));
    switch (agent) {
      case core::Agent::Claude:
        // The vendor's own offline installer replaces the cask's file; its
        // digest is not published, so none is expected.
        release.Format = "dmg";
        release.URL =
            "https://" + std::string(downloadHosts()[kClaudeSiteHost]) + kClaudeOfflinePath;
        release.SHA256.clear();
        break;
      case core::Agent::Codex:
        break;
    }
    QV_ASSIGN_OR_RETURN(std::string file,
                        download->file(stop, release.URL, release.SHA256, progress));
    const std::string gui = out + "/gui";
    if (::mkdir(gui.c_str(), 0700) != 0 && errno != EEXIST) return systemFailure("mkdir", gui);
    QV_TRY(copyToolFile(file, gui + "/" + agentWord(agent) + "." + release.Format, 0600));
    bundle.gui[agentWord(agent)] = std::move(release);
  }

  // What only served the build: the launchers, npm's cache and settings, and
  // the downloads. A leftover costs space, nothing else.
  std::error_code ec;
  for (const char* name : {"bin", "npm-cache", "npmrc", "npm-globalrc"})
    fs::remove_all(root + "/" + name, ec);
  fs::remove_all(cache, ec);

  // Links are compared with the tools folder as the system resolves it, so
  // an output folder reached through a link of its own is no outside.
  auto realTools = realPath(root);
  if (!realTools) return systemFailure("resolve", root);
  QV_TRY(listFiles(stop, out, "", *realTools, bundle.files));
  return writePrivateFile(out + "/manifest.json", encodeOfflineManifest(bundle));
}

// Whether a text holds Chinese already (a character of the CJK block).
bool saysChinese(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xE4 && b <= 0xE9) return true;
  }
  return false;
}

// The preparation's failure as the one Chinese line the command prints; the
// kind of the failure stays recognisable.
Error inWords(const Error& e) {
  if (saysChinese(e.message())) return e;
  if (lacksSpace(e)) return Error(core::kDiskFullMessage, e.kind());
  if (e.is(errCancelled)) return Error("离线包准备已取消。", e.kind());
  if (e.is(errDownloadUnavailable))
    return Error("离线包准备失败：下载源暂时无法访问，请检查网络后重试。", e.kind());
  if (e.is(errPrerequisiteUnavailable))
    return Error("离线包准备失败：下载源没有可用的 Node.js 运行环境。", e.kind());
  return Error("离线包准备失败，请检查网络和磁盘空间后重试。", e.kind());
}

// Why the output folder could not be made, in words.
std::string whyNotMade(int err) {
  if (err == EEXIST) return "这个文件夹已经存在";
  if (err == ENOENT) return "它所在的文件夹不存在";
  if (err == EACCES || err == EPERM || err == EROFS) return "没有权限在这里创建文件夹";
  if (err == ENOSPC || err == EDQUOT) return "磁盘空间不足";
  return "无法创建这个文件夹";
}

}  // namespace

Status PrepareOffline(std::stop_token stop, const std::string& dir, ProgressFn progress,
                      OfflineBuild setup) {
  if (!progress) progress = [](const std::string&) {};
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return fail("离线输出目录无效");
  const std::string out = core::cleanPath(absolute.string());
  if (::mkdir(out.c_str(), 0700) != 0)
    return fail(std::string("离线输出目录必须不存在：") + whyNotMade(errno));
  OutputGuard guard(out);
  if (Status built = build(stop, out, progress, std::move(setup)); !built)
    return fail(inWords(built.error()));
  guard.keep();
  return ok();
}

}  // namespace qv::installer
