// The folder a launched command-line agent starts in, and the short list of
// folders the user chose recently. Both live in a small JSON store in the
// engine's data folder (~/.quorvantix/workspace-dirs.json), kept by a
// WorkFolders object on the home (the engine's one is its platform layer's),
// whose lock serialises every read-modify-write of the store.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/result.h"

namespace qv::runtime {

// How many recent folders the engine keeps.
inline constexpr std::size_t kMaxRecentDirs = 5;
// Longest folder path a request may carry, in bytes.
inline constexpr std::size_t kMaxWorkDirBytes = 1024;

// The content of the store: the chosen folder and the recent list, most
// recent first. Either may be empty.
struct WorkDirStore {
  std::string workDir;
  std::vector<std::string> recentDirs;
};

// The folder in force and the recent list, as the state object shows them.
struct WorkDirChoice {
  std::string workDir;
  std::vector<std::string> recentDirs;
};

// True for a text that is non-empty, absolute, free of NUL, CR and LF, and
// names an existing directory (symbolic links followed).
bool isUsableDir(std::string_view path);

// The lexical clean of a path is base's (base/paths.h).
using qv::cleanPath;

// The work-folder store of one home. Its operations are safe to call from
// any thread; its lock is held only while the store is read or written.
class WorkFolders {
 public:
  explicit WorkFolders(std::string home);
  WorkFolders(const WorkFolders&) = delete;
  WorkFolders& operator=(const WorkFolders&) = delete;

  // Path of the store file under the home folder; empty when there is no
  // home.
  std::string workDirStorePath() const;

  // <home>/Desktop/Quorvantix工作区 when <home>/Desktop is a folder, else
  // <home>/quorvantix-workspace. Creates nothing.
  std::string defaultWorkspaceDir() const;

  // The most read of the store: five folders and the chosen one take a few
  // KiB.
  static constexpr std::uint64_t kWorkDirStoreLimit = 1u << 20;

  // The store's content. A missing, unreadable, too large or damaged file
  // gives an empty store; a key of the wrong JSON type is skipped while the other is
  // taken. Takes no lock: every save replaces the file whole.
  WorkDirStore readWorkDirStore() const;

  // The folder in force (the stored one when usable, else the default) and
  // the usable, cleaned, de-duplicated recent list (at most five). Never
  // changes the file.
  WorkDirChoice workDirSnapshot() const;

  // Chooses a new work folder; an empty (or all-blank) request resets to the
  // default folder. Returns the folder now in force and the recent list, or
  // one of the user-facing texts "文件夹路径无效，请重新选择",
  // "请选择完整的本机文件夹路径", "所选文件夹不存在或无法访问",
  // "没能保存工作目录设置，请再试一次"; a store too large to read gives its
  // errTooLarge failure. A failed call leaves the file as it was.
  Result<WorkDirChoice> setWorkDir(std::string_view requested) const;

  // The folder a launched agent changes into: the stored folder when usable,
  // else the default folder (created with mode 0755 when missing), else the
  // home folder when the default cannot be created.
  std::string resolveLaunchWorkDir() const;

 private:
  // Writes the store (two-space indentation, final newline, mode 0600) after
  // creating its folder with mode 0700. The caller holds mu_.
  Status saveWorkDirStore(const WorkDirStore& store) const;

  const std::string home_;
  const std::string storePath_;
  // <home>/Desktop, and the two default folders with and without it.
  const std::string desktop_;
  const std::string desktopWorkspace_;
  const std::string homeWorkspace_;
  // Serialises the read-modify-writes of the store made through this object.
  mutable std::mutex mu_;
};

}  // namespace qv::runtime
