#include "installer/tool_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/signal.h"
#include "installer/tool_archive.h"

namespace qv::installer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kRecordSuffix = ".tool";
// A lock file is made under a name of this form and renamed once locked, so
// no sweep can take a lock that is about to be held.
constexpr std::string_view kNewLockPrefix = ".new-";
// A half-made lock file older than this was left by a kill.
constexpr auto kNewLockAge = std::chrono::minutes(1);
// How long the sweep waits for an ended group's processes to go.
constexpr auto kEndWait = 3s;

bool tokenChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool validToken(std::string_view token) {
  if (token.size() != 16) return false;
  for (char c : token)
    if (!tokenChar(c)) return false;
  return true;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(dir);
  return out;
}

// A descriptor away from the number the child sees it under, since a
// close-on-exec descriptor already at that number would not survive exec.
int awayFromInherited(int fd) {
  if (fd != kInheritedFd) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kInheritedFd + 1);
  ::close(fd);
  return moved;
}

// Whether the lock of the file is held elsewhere; false when the file is
// gone or was locked here (and then released again).
bool heldElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The process group a record names, when it names one.
std::optional<pid_t> recordedGroup(const std::string& path) {
  auto text = readFileText(path);
  if (!text || text->empty() || text->size() > 12) return std::nullopt;
  long group = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    group = group * 10 + (c - '0');
  }
  if (group <= 1) return std::nullopt;
  return static_cast<pid_t>(group);
}

}  // namespace

ToolRuns::ToolRuns(std::string root, bool record) : root_(std::move(root)), record_(record) {
  auto hex = randomHex(8);
  token_ = hex ? *hex : "0000000000000000";
}

ToolRuns::~ToolRuns() {
  if (lockFd_ < 0) return;
  // A clean end: the lock goes, and with it this engine's claim on its
  // folders (every one of which is removed by its own work by now).
  ::unlink((runningDir() + "/" + token_ + std::string(kLockSuffix)).c_str());
  ::close(lockFd_);
}

void ToolRuns::ensureLock() {
  if (!record_) return;
  std::call_once(lockOnce_, [&] {
    const std::string dir = runningDir();
    if (!makeFolders(dir)) return;
    const std::string fresh = dir + "/" + std::string(kNewLockPrefix) + token_;
    int fd = ::open(fresh.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    fd = awayFromInherited(fd);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::rename(fresh.c_str(), (dir + "/" + token_ + std::string(kLockSuffix)).c_str()) != 0) {
      ::unlink(fresh.c_str());
      if (fd >= 0) ::close(fd);
      return;
    }
    lockFd_ = fd;
  });
}

bool ToolRuns::engineAlive(const std::string& token) const {
  if (token == token_) return true;
  return heldElsewhere(runningDir() + "/" + token + std::string(kLockSuffix));
}

int ToolRuns::endOrphans() {
  if (!record_) return 0;
  const std::string dir = runningDir();
  const auto names = namesIn(dir);
  // Whether each engine named here is alive, asked once per engine.
  std::map<std::string, bool> alive;
  auto engineOf = [&](const std::string& token) {
    auto it = alive.find(token);
    if (it == alive.end()) it = alive.emplace(token, engineAlive(token)).first;
    return it->second;
  };
  int ended = 0;
  for (const auto& name : names) {
    if (!name.ends_with(kRecordSuffix)) continue;
    const std::string token = name.substr(0, name.find('-'));
    if (validToken(token) && engineOf(token)) continue;
    const std::string path = dir + "/" + name;
    if (heldElsewhere(path)) {
      // Some process of the run still holds its record: its group is the
      // one the record names, and nobody is left to end it. A record that
      // names no group is a tool whose engine was killed while starting it;
      // it cannot be ended, so it is given the same moment to end by itself
      // before what it may be writing into is removed.
      auto group = recordedGroup(path);
      if (group && ::kill(-*group, SIGKILL) == 0) ++ended;
      (void)pollUntil([&] { return !heldElsewhere(path); },
                      std::chrono::steady_clock::now() + kEndWait, PollPause{10ms, 10ms});
    }
    ::unlink(path.c_str());
  }
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (name.ends_with(kLockSuffix)) {
      const std::string token = name.substr(0, name.size() - kLockSuffix.size());
      if (!engineOf(token)) ::unlink(path.c_str());
    } else if (name.starts_with(kNewLockPrefix)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      const auto made = std::chrono::system_clock::from_time_t(st.st_mtime);
      if (std::chrono::system_clock::now() - made > kNewLockAge) ::unlink(path.c_str());
    }
  }
  return ended;
}

int ToolRuns::removeStaleFolders(const std::string& parent, std::string_view prefix,
                                 const std::function<void(const std::string&)>& before) {
  if (!record_) return 0;
  int removed = 0;
  for (const auto& name : namesIn(parent)) {
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    const std::string token = dash == std::string::npos ? std::string() : rest.substr(0, dash);
    if (validToken(token) && engineAlive(token)) continue;
    const std::string path = parent + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (before) before(path);
    if (removeTree(path)) ++removed;
  }
  return removed;
}

std::string ToolRuns::folderPrefix(std::string_view prefix) {
  ensureLock();
  return std::string(prefix) + token_ + "-";
}

ToolRunResult ToolRuns::run(std::stop_token stop, ToolCommand command) {
  ensureLock();
  if (lockFd_ < 0) return runToolCommand(stop, command);
  std::string path;
  {
    std::lock_guard lock(seqMu_);
    path = runningDir() + "/" + token_ + "-" + std::to_string(++seq_) + std::string(kRecordSuffix);
  }
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) fd = awayFromInherited(fd);
  // Without its record the tool still runs; only a kill of the engine
  // during it would then leave it to run on.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return runToolCommand(stop, command);
  }
  command.inheritFd = fd;
  auto told = std::move(command.started);
  command.started = [&](pid_t group) {
    const std::string text = std::to_string(group);
    (void)!::pwrite(fd, text.data(), text.size(), 0);
    if (told) told(group);
  };
  ToolRunResult result = runToolCommand(stop, command);
  ::unlink(path.c_str());
  ::close(fd);
  return result;
}

}  // namespace qv::installer
