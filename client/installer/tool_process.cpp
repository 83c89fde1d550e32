#include "installer/tool_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"

namespace qv::installer {

void TailBuffer::write(std::string_view bytes) {
  if (bytes.size() >= capacity_) {
    buf_.assign(bytes.substr(bytes.size() - capacity_));
    return;
  }
  const std::size_t keep = capacity_ - bytes.size();
  if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
  buf_.append(bytes);
}

ToolRunResult runToolCommand(std::stop_token stop, const ToolCommand& command) {
  using Clock = std::chrono::steady_clock;
  ToolRunResult result;
  SpawnOptions spawn;
  spawn.argv.push_back(command.program);
  spawn.argv.insert(spawn.argv.end(), command.args.begin(), command.args.end());
  spawn.env = command.env;
  spawn.cwd = command.cwd;
  spawn.pipeStdout = true;
  spawn.pipeStderr = true;
  spawn.newProcessGroup = true;
  spawn.inheritFd = command.inheritFd;
  spawn.groupIntoInheritedFd = command.groupIntoInheritedFd;
  auto child = Subprocess::spawn(spawn);
  if (!child) {
    result.status = std::unexpected(child.error());
    return result;
  }
  const pid_t group = child->pid();
  if (command.started) command.started(group);
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (command.limit.count() > 0) deadline = start + command.limit;

  TailBuffer tail;
  int fds[2] = {child->stdoutFd(), child->stderrFd()};
  bool killed = false;
  const Sentinel* ended = nullptr;  // why the group was killed before the tool exited
  std::optional<int> waitStatus;
  std::optional<Clock::time_point> drainUntil;
  char buf[16384];
  for (;;) {
    if (!killed && (stop.stop_requested() || (deadline && Clock::now() >= *deadline))) {
      killed = true;
      // A tool that had already exited by itself keeps its own result.
      if (!waitStatus) ended = stop.stop_requested() ? &errCancelled : &errToolDeadline;
      // The leader may be gone already while its children still hold the
      // group, so the group id is signalled directly.
      ::kill(-group, SIGKILL);
    }
    if (!waitStatus) waitStatus = child->wait(std::chrono::milliseconds(0));
    if ((waitStatus || killed) && !drainUntil) drainUntil = Clock::now() + command.drain;
    if (fds[0] < 0 && fds[1] < 0) {
      if (waitStatus) break;
      // Both pipes are closed but the tool runs on: wait for its end.
      if (!killed && !stop.stop_possible() && !deadline) {
        waitStatus = child->wait();
        break;
      }
      waitStatus = child->wait(std::chrono::milliseconds(50));
      continue;
    }
    if (drainUntil && Clock::now() >= *drainUntil) break;
    pollfd polled[2];
    nfds_t n = 0;
    int index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        index[i] = static_cast<int>(n);
        polled[n++] = {fds[i], POLLIN, 0};
      }
    }
    int rc = ::poll(polled, n, 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (index[i] < 0 || !(polled[index[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        tail.write(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i] = -1;  // the Subprocess closes its own descriptors
      }
    }
  }
  if (!waitStatus) {
    // Only a kill or the end of the drain gets here with the tool running;
    // after a kill its end is near.
    waitStatus = ended ? child->wait() : child->wait(std::chrono::milliseconds(0));
  }
  result.output = tail.text();
  if (ended) {
    result.status = fail(ended->name, ended);
  } else if (waitStatus && WIFEXITED(*waitStatus)) {
    result.exitCode = WEXITSTATUS(*waitStatus);
    if (result.exitCode != 0)
      result.status = fail("exit status " + std::to_string(result.exitCode), &errToolExit);
  } else if (waitStatus && WIFSIGNALED(*waitStatus)) {
    result.status = fail("signal: " + std::to_string(WTERMSIG(*waitStatus)), &errToolExit);
  } else {
    // The output closed and the drain ended while the tool still ran without
    // a limit: the Subprocess ends it on destruction.
    result.status = fail("tool did not exit", &errToolExit);
  }
  return result;
}

}  // namespace qv::installer
