#include "runtime/platform/open_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {

bool noOpenHook() { return currentMachine()->noOpen; }

void logOpenedTarget(const std::string& target) {
  std::string path = (std::filesystem::path(currentMachine()->tempFolder) / kOpenedLogName).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so lines from concurrent writers never interleave.
  std::string line = target + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

Status openTargetWith(const std::string& opener, const std::string& target) {
  if (noOpenHook()) {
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
  spawn.searchPath = currentMachine()->path;
  spawn.newProcessGroup = true;
  return spawnDetached(spawn);
}

Status openTarget(const std::string& target) { return openTargetWith(kDefaultOpener, target); }

}  // namespace qv::runtime
