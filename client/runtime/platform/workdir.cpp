#include "runtime/platform/workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace qv::runtime {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Trims and cleans one stored entry; empty when nothing is left after trimming.
std::string normaliseEntry(std::string_view raw) {
  std::string_view trimmed = trimSpace(raw);
  if (trimmed.empty()) return {};
  return cleanPath(trimmed);
}

}  // namespace

// The paths are made once: every state object reads them.
WorkFolders::WorkFolders(std::string home)
    : home_(std::move(home)),
      storePath_(home_.empty() ? std::string() : joinPath(home_, ".quorvantix/workspace-dirs.json")),
      desktop_(joinPath(home_, "Desktop")),
      desktopWorkspace_(joinPath(desktop_, "Quorvantix工作区")),
      homeWorkspace_(joinPath(home_, "quorvantix-workspace")) {}

std::string WorkFolders::workDirStorePath() const { return storePath_; }

std::string WorkFolders::defaultWorkspaceDir() const {
  return isDirectory(desktop_) ? desktopWorkspace_ : homeWorkspace_;
}

bool isUsableDir(std::string_view path) {
  if (path.empty() || path.front() != '/' || hasLineBreakOrNul(path)) return false;
  return isDirectory(std::string(path));
}

WorkDirStore WorkFolders::readWorkDirStore() const {
  WorkDirStore store;
  std::string path = workDirStorePath();
  if (path.empty()) return store;
  auto text = readFileText(path, kWorkDirStoreLimit);
  if (!text) return store;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return store;
  if (auto it = doc.find("workDir"); it != doc.end() && it->is_string()) {
    store.workDir = it->get<std::string>();
  }
  if (auto it = doc.find("recentDirs"); it != doc.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string()) store.recentDirs.push_back(entry.get<std::string>());
    }
  }
  return store;
}

Status WorkFolders::saveWorkDirStore(const WorkDirStore& store) const {
  std::string path = workDirStorePath();
  if (path.empty()) return fail("home folder unknown");
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  QV_TRY(makeDirs(dir.string(), 0700));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!store.workDir.empty()) doc["workDir"] = store.workDir;
  if (!store.recentDirs.empty()) doc["recentDirs"] = store.recentDirs;
  std::string text;
  try {
    text = doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("encode work folders: ") + e.what());
  }
  return writePrivateFile(path, text);
}

WorkDirChoice WorkFolders::workDirSnapshot() const {
  std::lock_guard lock(mu_);
  WorkDirStore store = readWorkDirStore();
  WorkDirChoice out;
  out.workDir = isUsableDir(store.workDir) ? store.workDir : defaultWorkspaceDir();
  for (const auto& raw : store.recentDirs) {
    if (out.recentDirs.size() >= kMaxRecentDirs) break;
    std::string entry = normaliseEntry(raw);
    if (!isUsableDir(entry)) continue;
    if (std::find(out.recentDirs.begin(), out.recentDirs.end(), entry) != out.recentDirs.end()) {
      continue;
    }
    out.recentDirs.push_back(std::move(entry));
  }
  return out;
}

Result<WorkDirChoice> WorkFolders::setWorkDir(std::string_view requested) const {
  std::lock_guard lock(mu_);
  // A store too large to read is not taken for a damaged one and replaced:
  // the choice is refused and the file stays as it is.
  if (const std::string path = workDirStorePath(); !path.empty())
    if (auto read = readFile(path, Links::kFollow, kWorkDirStoreLimit);
        !read && read.error().is(errTooLarge))
      return fail(read.error());
  WorkDirStore store = readWorkDirStore();
  std::string_view text = trimSpace(requested);

  if (text.empty()) {
    WorkDirStore reset{.workDir = {}, .recentDirs = store.recentDirs};
    if (!saveWorkDirStore(reset)) return fail("没能保存工作目录设置，请再试一次");
    return WorkDirChoice{.workDir = defaultWorkspaceDir(), .recentDirs = store.recentDirs};
  }
  if (hasLineBreakOrNul(text) || text.size() > kMaxWorkDirBytes) {
    return fail("文件夹路径无效，请重新选择");
  }
  std::string folder = cleanPath(text);
  if (folder.front() != '/') return fail("请选择完整的本机文件夹路径");
  if (!isDirectory(folder)) return fail("所选文件夹不存在或无法访问");

  std::vector<std::string> recent{folder};
  for (const auto& raw : store.recentDirs) {
    if (recent.size() >= kMaxRecentDirs) break;
    std::string entry = normaliseEntry(raw);
    if (entry.empty() || !isUsableDir(entry)) continue;
    // An entry equal to one already taken (the new folder included) would only
    // show the same folder twice.
    if (std::find(recent.begin(), recent.end(), entry) != recent.end()) continue;
    recent.push_back(std::move(entry));
  }
  WorkDirStore next{.workDir = folder, .recentDirs = recent};
  if (!saveWorkDirStore(next)) return fail("没能保存工作目录设置，请再试一次");
  return WorkDirChoice{.workDir = std::move(folder), .recentDirs = std::move(recent)};
}

std::string WorkFolders::resolveLaunchWorkDir() const {
  WorkDirStore store;
  {
    std::lock_guard lock(mu_);
    store = readWorkDirStore();
  }
  if (isUsableDir(store.workDir)) return store.workDir;
  std::string folder = defaultWorkspaceDir();
  if (!makeDirs(folder, 0755)) return home_;
  return folder;
}

}  // namespace qv::runtime
