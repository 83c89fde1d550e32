// The private Node.js runtime: found again from its record, or fetched from
// the mirror, verified and unpacked.
#include "installer/tool_node.h"

#include <stdio.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "installer/tool_archive.h"
#include "installer/tool_download.h"
#include "installer/tool_entry.h"
#include "installer/tool_runs.h"

namespace qv::installer {
namespace {

// Bounds each check of an installed copy, both the recorded one and a folder already standing
// under the version's name.
constexpr auto kNodeCheckLimit = std::chrono::seconds(4);
constexpr std::size_t kChecksumListLimit = 131072;

std::string nowNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// The trimmed answer of `node --version`, when it runs.
std::optional<std::string> nodeVersion(ToolRuns& runs, std::stop_token stop,
                                       const std::string& node, std::chrono::milliseconds limit) {
  // Gives nullopt only when the run fails; the text itself is not judged here, so callers that
  // need v24 test the prefix themselves.
  ToolCommand command;
  command.program = node;
  command.args = {"--version"};
  command.limit = limit;
  auto run = runs.run(stop, command);
  if (!run.status) return std::nullopt;
  return std::string(trimSpace(run.output));
}

}  // namespace

std::string NodeRuntime::path() const {
  // The copy is made under the lock, so a caller's string stays valid when setPath replaces node_
  // on another thread.
  std::lock_guard lock(pathMu_);
  return node_;
}

void NodeRuntime::setPath(const std::string& node) {
  std::lock_guard lock(pathMu_);
  node_ = node;
}

// Neither runs the node nor takes setupMu_, so it answers during a set-up. A path found in the
// record is returned but not kept in node_.
std::string NodeRuntime::launcherNode() const {
  const std::string& root = context_.root;
  std::string node = path();
  if (node.empty()) {
    // A new engine that has not set up the runtime yet still knows where
    // the recorded one lies.
    auto json = parseJson(readFileText(root + "/node/active.json").value_or(""));
    if (json && json->is_object()) {
      const std::string recorded = jsonString(*json, "path");
      if (!recorded.empty() && pathInside(root, recorded) && pathExists(recorded)) node = recorded;
    }
  }
  return node;
}

// recorded turns true only once the record names an existing path inside the root. An empty result
// with recorded true therefore means the executable is there but gave no v24 answer.
std::optional<std::string> NodeRuntime::reusable(std::stop_token stop, bool& recorded) {
  const std::string& root = context_.root;
  recorded = false;
  auto json = parseJson(readFileText(root + "/node/active.json").value_or(""));
  if (!json || !json->is_object()) return std::nullopt;
  const std::string path = jsonString(*json, "path");
  if (path.empty() || !pathInside(root, path) || !pathExists(path)) return std::nullopt;
  recorded = true;
  auto version = nodeVersion(*context_.runs, stop, path, kNodeCheckLimit);
  // The dot matters: v24.3.0 passes, v240.1.0 does not.
  if (!version || !version->starts_with("v24.")) return std::nullopt;
  setPath(path);
  return path;
}

// Takes no lock itself: ensure calls it with setupMu_ held, and locking that mutex again here
// would deadlock.
Result<std::string> NodeRuntime::installArchive(std::stop_token stop, const std::string& archive,
                                                const std::string& version) {
  ToolRuns& runs = *context_.runs;
  const std::string nodeRoot = context_.root + "/node";
  QV_TRY(makeDirs(nodeRoot, 0700));
  auto platform = nodePlatform(context_.options.goos, context_.options.arch);
  if (!platform) return fail("installer prerequisite unavailable", &errPrerequisiteUnavailable);
  const std::string final = nodeRoot + "/" + version;
  // A folder of this version that does not run (an unpacking cut short, a
  // file lost) would otherwise block every later install: it is checked and,
  // when it fails, moved aside, as is one whose recorded runtime failed.
  if (pathExists(final)) {
    auto answer = nodeVersion(runs, stop, final + "/bin/node", kNodeCheckLimit);
    // A stopped check gives no answer either, so without this test a cancel would move a working
    // folder aside.
    if (stop.stop_requested()) return fail("cancelled", &errCancelled);
    if (!answer || !answer->starts_with("v24.")) {
      // The time in nanoseconds keeps the names of folders set aside at different times apart.
      if (::rename(final.c_str(), (final + ".broken-" + nowNanos()).c_str()) != 0)
        return fail(errnoText("rename", final, errno));
    }
  }
  // Staged beside the final folder so that the rename below stays on one file system and a
  // half-unpacked tree never bears the version's name.
  QV_ASSIGN_OR_RETURN(std::string stage, makeTempFolder(nodeRoot, runs.folderPrefix("stage-")));
  FolderGuard removeStage(stage);
  QV_TRY(extractToolArchive(archive, stage, "tar.gz"));
  // For v24.3.0 on linux-x64 this is node-v24.3.0-linux-x64, the archive's top folder.
  const std::string unpacked = stage + "/node-" + version + "-" + *platform;
  // Fails when the folder checked above is still there, since a rename cannot replace a filled
  // folder; the existing copy is then used.
  if (::rename(unpacked.c_str(), final.c_str()) != 0) {
    // Saved because pathExists may overwrite errno before the message is built.
    const int err = errno;
    if (!pathExists(final + "/bin/node")) {
      errno = err;
      return fail(errnoText("rename", unpacked, errno));
    }
  }
  const std::string node = final + "/bin/node";
  // The record is written only after this node has run, so a failure here leaves the previous
  // record and node_ as they were.
  if (!nodeVersion(runs, stop, node, std::chrono::milliseconds(0)))
    return fail("installer prerequisite unavailable", &errPrerequisiteUnavailable);
  JsonWriter w;
  w.beginObject().field("path", node).endObject();
  QV_TRY(writePrivateFile(nodeRoot + "/active.json", w.str()));
  setPath(node);
  return node;
}

Result<std::string> NodeRuntime::ensure(std::stop_token stop, const ProgressFn& progress) {
  const ToolManagerOptions& options = context_.options;
  DownloadSource& download = *context_.download;
  // Held to the end: a second caller waits, then finds the fresh record through reusable and
  // downloads nothing.
  std::lock_guard serial(setupMu_);
  bool recorded = false;
  if (auto node = reusable(stop, recorded)) return *node;
  if (stop.stop_requested()) return fail("cancelled", &errCancelled);
  progress("正在准备私有 Node.js，无需安装系统环境……");

  Json index;
  QV_TRY(download.metadata(stop, options.nodeDist + "index.json", index));
  std::string version;
  if (index.is_array()) {
    // The index lists the newest release first, so the first v24 entry is the one wanted.
    for (const auto& release : index) {
      if (!release.is_object()) continue;
      const std::string v = jsonString(release, "version");
      if (v.starts_with("v24.")) {
        version = v;
        break;
      }
    }
  }
  // The empty test must come first, as substr(1) throws on an empty string; it drops the leading
  // v.
  if (version.empty() || !safeVersion(version.substr(1)))
    return fail("installer prerequisite unavailable", &errPrerequisiteUnavailable);
  auto platform = nodePlatform(options.goos, options.arch);
  if (!platform) return fail("installer prerequisite unavailable", &errPrerequisiteUnavailable);
  const std::string archive = "node-" + version + "-" + *platform + ".tar.gz";
  const std::string folder = options.nodeDist + version + "/";

  QV_ASSIGN_OR_RETURN(std::string sums,
                      download.text(stop, folder + "SHASUMS256.txt", kChecksumListLimit));
  const std::string digest = checksumFor(sums, archive);
  // A SHA-256 digest is 32 bytes, 64 hex digits; any other length, such as an empty result, stops
  // before the archive is fetched.
  if (digest.size() != 64) return fail("没有找到运行环境校验信息");
  QV_ASSIGN_OR_RETURN(std::string file, download.file(stop, folder + archive, digest, progress));
  return installArchive(stop, file, version);
}

}  // namespace qv::installer
