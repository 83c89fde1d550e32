#include "core/user_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/backup.h"
#include "core/primitives.h"

namespace qv::core {

std::recursive_mutex& FileLocks::of(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[cleanPath(path)];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

Status writeUserFile(const std::string& path, std::string_view data, mode_t newFileMode) {
  QV_TRY(makeDirs(parentFolder(cleanPath(path)), 0755));
  // A link (a dotfile manager's, say) stays a link; its target gets the text.
  const std::string target = resolveLink(path);
  if (target != path) QV_TRY(makeDirs(parentFolder(target), 0755));
  struct stat st {};
  bool present = false;
  QV_TRY(statPath(target, st, present));
  const mode_t mode = present ? (st.st_mode & 07777) : newFileMode;
  return writeFileAtomic(target, data, mode);
}

Status checkWritable(const Paths& paths, const std::string& path) {
  if (checkReplaceable(resolveLink(path))) return ok();
  return std::unexpected(fileLocked(paths.Home, path));
}

Status writeManagedFile(const Paths& paths, const std::string& path, std::string_view data,
                        mode_t newFileMode) {
  QV_ASSIGN_OR_RETURN(Manifest m, paths.loadManifest());
  QV_TRY(m.backupOnce(path));
  QV_TRY(m.intendWrite(path, data));
  QV_TRY(writeUserFile(path, data, newFileMode));
  return m.recordWrite(path);
}

}  // namespace qv::core
