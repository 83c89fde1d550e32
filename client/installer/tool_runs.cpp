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
// no sweep can take a lock that is about to be held. One nobody holds is a
// kill's leftover, or one so new that its maker has not locked it yet; the
// sweep takes it either way, and a maker that finds its file gone makes
// another.
constexpr std::string_view kNewLockPrefix = ".new-";
constexpr int kLockAttempts = 3;
// The bytes a record holds from its start: room for any group's number,
// made by the engine before the tool starts, so that the tool's own write of
// its group needs no room the file system may not have.
constexpr std::size_t kRecordRoom = 12;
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

// Whether a tool's record is locked by some process of its run; false when
// the file is gone or was locked here (and then released again).
bool recordHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// An engine's lock is a record lock of the whole file (fcntl), which belongs
// to the process that took it: a child never has it, not even between its
// fork and its exec, when it shares every open file of the engine. (A lock
// of the open file, as flock and open-file-description locks are, would be
// the child's as much as the engine's for that moment, and a kill of the
// engine then would leave it alive to the next one.)
bool lockWholeFile(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// Whether another process holds the record lock of an engine's lock file.
// A process's record locks go when it closes any descriptor of the file, so
// this is never asked of a lock this process holds (see heldTokens).
bool engineLockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The tokens of the engine locks this process holds. A record lock does not
// conflict with its own process's, so the lock file of a second manager of
// this process (as tests make them) would look free; and opening it to ask
// would release the lock.
std::mutex& heldTokensMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& heldTokens() {
  static std::set<std::string> tokens;
  return tokens;
}
bool heldHere(const std::string& token) {
  std::lock_guard lock(heldTokensMu());
  return heldTokens().contains(token);
}

// The process group a record names, when it names one.
// The digits of a group followed by what is left of the room made for them
// (spaces), or the digits alone.
std::optional<pid_t> recordedGroup(const std::string& path) {
  auto text = readFileText(path);
  if (!text || text->empty() || text->size() > kRecordRoom) return std::nullopt;
  long group = 0;
  std::size_t digits = 0;
  for (; digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9'; ++digits)
    group = group * 10 + ((*text)[digits] - '0');
  if (digits == 0 || text->find_first_not_of(' ', digits) != std::string::npos) return std::nullopt;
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
  std::lock_guard lock(heldTokensMu());
  heldTokens().erase(token_);
}

void ToolRuns::ensureLock() {
  if (!record_) return;
  std::call_once(lockOnce_, [&] {
    const std::string dir = runningDir();
    if (!makeDirs(dir, 0700)) return;
    const std::string fresh = dir + "/" + std::string(kNewLockPrefix) + token_;
    const std::string held = dir + "/" + token_ + std::string(kLockSuffix);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      const int fd =
          ::open(fresh.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return;
      if (lockWholeFile(fd) && ::rename(fresh.c_str(), held.c_str()) == 0) {
        lockFd_ = fd;
        std::lock_guard lock(heldTokensMu());
        heldTokens().insert(token_);
        return;
      }
      // Swept away before it was locked (or, in this process, before it
      // was renamed): the next attempt makes it again.
      const bool swept = errno == ENOENT;
      ::unlink(fresh.c_str());
      ::close(fd);
      if (!swept) return;
    }
  });
}

bool ToolRuns::engineAlive(const std::string& token) const {
  if (token == token_ || heldHere(token)) return true;
  return engineLockHeld(runningDir() + "/" + token + std::string(kLockSuffix));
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
    if (recordHeld(path)) {
      // Some process of the run still holds its record: its group is the
      // one the record names, and nobody is left to end it. The tool writes
      // its group there itself before its program runs, so a record held
      // without one is a tool that is still starting: it is read again until
      // the group shows, and ended then.
      bool signalled = false;
      (void)pollUntil(
          [&] {
            if (!signalled) {
              if (auto group = recordedGroup(path)) {
                signalled = true;
                if (::kill(-*group, SIGKILL) == 0) ++ended;
              }
            }
            return !recordHeld(path);
          },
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
      const std::string token = name.substr(kNewLockPrefix.size());
      if (token != token_ && !engineLockHeld(path)) ::unlink(path.c_str());
    }
  }
  return ended;
}

std::vector<std::string> ToolRuns::staleEntries(const std::string& parent,
                                                std::string_view prefix) const {
  std::vector<std::string> out;
  if (!record_) return out;
  for (const auto& name : namesIn(parent)) {
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    const std::string token = dash == std::string::npos ? std::string() : rest.substr(0, dash);
    if (validToken(token) && engineAlive(token)) continue;
    out.push_back(parent + "/" + name);
  }
  return out;
}

int ToolRuns::removeStaleFolders(const std::string& parent, std::string_view prefix,
                                 const std::function<void(const std::string&)>& before) {
  int removed = 0;
  for (const auto& path : staleEntries(parent, prefix)) {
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
  const std::string room(kRecordRoom, ' ');
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::pwrite(fd, room.data(), room.size(), 0) != static_cast<ssize_t>(room.size())) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return runToolCommand(stop, command);
  }
  // The tool writes its group into the record itself, before its program
  // runs, so no kill of the engine can leave a tool running whose record
  // does not name it.
  command.inheritFd = fd;
  command.groupIntoInheritedFd = true;
  ToolRunResult result = runToolCommand(stop, command);
  ::unlink(path.c_str());
  ::close(fd);
  return result;
}

}  // namespace qv::installer
