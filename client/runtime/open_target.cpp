#include "runtime/open_target.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace qv::runtime {

bool noOpenHook() {
  const char* v = std::getenv("QUORVANTIX_NO_OPEN");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void logOpenedTarget(const std::string& target) {
  std::string path = (std::filesystem::path(tempDir()) / kOpenedLogName).string();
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
  // /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: a signal meant for the engine's group does not reach
  // the browser the user just opened.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(target.c_str()),
                          nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, opener.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("start " + opener + ": " + std::strerror(rc));
  // How the opener ends is not observed; its exit is only collected.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

Status openTarget(const std::string& target) { return openTargetWith(kDefaultOpener, target); }

}  // namespace qv::runtime
