#include "runtime/platform/open_target.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

void Platform::logOpenedTarget(const std::string& target) const {
  // The temporary folder is shared with other users: the log is opened
  // only as a file of this user's own, never through a link another user
  // put at its name. One write per line, so lines from concurrent writers
  // never interleave.
  std::string path = (std::filesystem::path(machine_->tempFolder) / kOpenedLogName).string();
  (void)appendPrivateFile(path, target + "\n");
}

Status Platform::openTargetWith(const std::string& opener, const std::string& target) const {
  if (machine_->noOpen) {
    logOpenedTarget(target);
    return ok();
  }
  // The engine's standard output carries the protocol: the opener must not
  // inherit it (nor the protocol's input), so all three streams go to
  // /dev/null. A group of its own: a signal meant for the engine's group
  // does not reach the browser the user just opened. How the opener ends is
  // not observed; its exit is only collected.
  SpawnOptions spawn;
  spawn.argv = {opener, target};
  spawn.searchPath = machine_->path;
  spawn.newProcessGroup = true;
  return spawnDetached(spawn);
}

Status Platform::openTarget(const std::string& target) const {
  return openTargetWith(kDefaultOpener, target);
}

}  // namespace qv::runtime
