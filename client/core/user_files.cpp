#include "core/user_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>

#include "core/backup.h"
#include "core/writers.h"

namespace qv::core {
namespace {

// Creates a folder and its missing parents with mode 0755: the folders of
// the agents' own files are the user's, not the engine's private ones.
Status makeUserDirs(const std::string& dir) {
  const std::string d = cleanPath(dir);
  std::size_t i = d.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t j = d.find('/', i);
    const std::string cur = d.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST || ::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(osError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
    }
    if (j == std::string::npos) return ok();
    i = j + 1;
  }
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::recursive_mutex& fileLock(const std::string& path) {
  static std::mutex registryMu;
  // Entries are never removed: a process touches a handful of files.
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::lock_guard lock(registryMu);
  auto& slot = registry[cleanPath(path)];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

Status writeUserFile(const std::string& path, std::string_view data, mode_t newFileMode) {
  QV_TRY(makeUserDirs(parentOf(cleanPath(path))));
  // A link (a dotfile manager's, say) stays a link; its target gets the text.
  const std::string target = resolveLink(path);
  if (target != path) QV_TRY(makeUserDirs(parentOf(target)));
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(target, st, present));
  const mode_t mode = present ? (st.st_mode & 07777) : newFileMode;
  return writeFileAtomic(target, data, mode);
}

Status writeManagedFile(const Paths& paths, const std::string& path, std::string_view data,
                        mode_t newFileMode) {
  QV_ASSIGN_OR_RETURN(Manifest m, paths.loadManifest());
  QV_TRY(m.backupOnce(path));
  QV_TRY(writeUserFile(path, data, newFileMode));
  return m.recordWrite(path);
}

}  // namespace qv::core
