#include "base/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/signal.h"

extern char** environ;

namespace qv {
namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  void closeBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.r = fds[0];
  p.w = fds[1];
  return true;
}

std::vector<char*> cStrings(std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The PATH a bare program name is looked up in: the one of the child's own
// environment when the caller gave it, else the caller's search path.
std::string pathOf(const SpawnOptions& options) {
  if (options.env) {
    for (const auto& e : *options.env)
      if (e.rfind("PATH=", 0) == 0) return e.substr(5);
    return "";
  }
  return options.searchPath;
}

std::string resolveProgram(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  return findInPath(name, path, PathEntries::withRelative);
}

// What a forked child needs to become the program, made before the fork:
// after it the child may call only what is safe in a signal handler, as any
// lock of the engine's other threads (the allocator's among them) may have
// been held at that moment and stays so in the child.
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The pipe end each standard stream becomes, -1 for /dev/null.
  int streams[3] = {-1, -1, -1};
  int inheritFd = -1;
  const char* cwd = nullptr;  // nullptr: the engine's
  bool newSession = false;
  int errorFd = -1;  // close-on-exec; gets the errno of a failed start
};

[[noreturn]] void childFailed(int errorFd, int err) {
  (void)!::write(errorFd, &err, sizeof err);
  ::_exit(127);
}

// The forked child's part. The group written is the child's own pid, which
// is its group's number once it leads a group of its own.
[[noreturn]] void becomeProgram(const ForkPlan& plan) {
  // Handlers of the engine would run engine code in the child: every
  // handled signal goes back to its default, and so do those the engine
  // ignores but the program expects by default, as posix_spawn does below.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction was {};
    if (::sigaction(sig, nullptr, &was) != 0) continue;
    const bool handled = (was.sa_flags & SA_SIGINFO) != 0 ||
                         (was.sa_handler != SIG_DFL && was.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGCHLD) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      (void)::sigaction(sig, &dfl, nullptr);
    }
  }
  if ((plan.newSession ? ::setsid() : ::setpgid(0, 0)) < 0) childFailed(plan.errorFd, errno);
  for (int target = 0; target < 3; ++target) {
    int from = plan.streams[target];
    const bool opened = from < 0;
    if (opened) {
      from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) childFailed(plan.errorFd, errno);
    }
    if (from != target && ::dup2(from, target) < 0) childFailed(plan.errorFd, errno);
    if (opened && from != target) ::close(from);
  }
  if (plan.inheritFd != kInheritedFd) {
    if (::dup2(plan.inheritFd, kInheritedFd) < 0) childFailed(plan.errorFd, errno);
  } else if (::fcntl(kInheritedFd, F_SETFD, 0) != 0) {
    childFailed(plan.errorFd, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) childFailed(plan.errorFd, errno);
  char digits[24];
  int n = 0;
  for (pid_t rest = ::getpid(); rest > 0; rest /= 10)
    digits[n++] = static_cast<char>('0' + rest % 10);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  // A write the file system refuses leaves the file as it was; the program
  // runs all the same.
  (void)!::pwrite(kInheritedFd, text, static_cast<std::size_t>(n), 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  childFailed(plan.errorFd, errno);
}

// Forks and execs the plan's program; 0 and the pid, or the errno of the
// failed start (the child then reaped).
int forkProgram(ForkPlan plan, pid_t& pid) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  plan.errorFd = errorPipe[1];
  // No signal is handled in the child before its handlers are reset.
  sigset_t all, was;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  pid = ::fork();
  if (pid == 0) becomeProgram(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    return forkErr;
  }
  // The pipe closes at the exec; a failed start writes its errno first.
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(errorPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(errorPipe[0]);
  if (got != static_cast<ssize_t>(sizeof childErr)) return 0;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return childErr != 0 ? childErr : EIO;
}

}  // namespace

Result<Subprocess> Subprocess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("spawn: no program");
  std::string program = resolveProgram(options.argv[0], pathOf(options));
  if (program.empty()) return fail("spawn " + options.argv[0] + ": not found");

  Pipe in, out, err;
  auto cleanup = [&] {
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
  };
  if ((options.pipeStdin && !makePipe(in)) || (options.pipeStdout && !makePipe(out)) ||
      (options.pipeStderr && !makePipe(err))) {
    int e = errno;
    cleanup();
    return fail(std::string("spawn: pipe: ") + std::strerror(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // The child starts with default signal handling (SIGPIPE included, which
  // the engine itself ignores) and nothing blocked.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, flags);

  auto wire = [&](const Pipe& p, bool piped, int target, bool childReads) {
    if (piped) {
      posix_spawn_file_actions_adddup2(&actions, childReads ? p.r : p.w, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       childReads ? O_RDONLY : O_WRONLY, 0);
    }
  };
  wire(in, options.pipeStdin, 0, true);
  wire(out, options.pipeStdout, 1, false);
  wire(err, options.pipeStderr, 2, false);
  // After the standard streams, so a pipe end that happened to sit at that
  // number has been moved already; the copy dup2 makes is not close-on-exec.
  if (options.inheritFd >= 0 && options.inheritFd != kInheritedFd)
    posix_spawn_file_actions_adddup2(&actions, options.inheritFd, kInheritedFd);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> envList;
  auto cargv = cStrings(argv);
  std::vector<char*> cenv;
  char** envp = environ;
  if (options.env) {
    envList = *options.env;
    cenv = cStrings(envList);
    envp = cenv.data();
  }

  pid_t pid = -1;
  int rc = 0;
  if (options.groupIntoInheritedFd && options.inheritFd >= 0 &&
      (options.newProcessGroup || options.newSession)) {
    // posix_spawn cannot have the child write anything before the exec.
    ForkPlan plan;
    plan.program = program.c_str();
    plan.argv = cargv.data();
    plan.envp = envp;
    plan.streams[0] = options.pipeStdin ? in.r : -1;
    plan.streams[1] = options.pipeStdout ? out.w : -1;
    plan.streams[2] = options.pipeStderr ? err.w : -1;
    plan.inheritFd = options.inheritFd;
    plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    plan.newSession = options.newSession;
    rc = forkProgram(plan, pid);
  } else {
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fail("spawn " + options.argv[0] + ": " + std::strerror(rc));
  }

  Subprocess p;
  p.pid_ = pid;
  p.group_ = options.newProcessGroup || options.newSession;
  if (options.pipeStdin) {
    ::close(in.r);
    p.in_ = in.w;
  }
  if (options.pipeStdout) {
    ::close(out.w);
    p.out_ = out.r;
  }
  if (options.pipeStderr) {
    ::close(err.w);
    p.err_ = err.r;
  }
  return p;
}

Subprocess::Subprocess(Subprocess&& o) noexcept { *this = std::move(o); }

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

Subprocess::~Subprocess() { release(); }

void Subprocess::release() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (pid_ > 0 && !reaped_) {
    kill(SIGKILL);
    wait();
  }
  pid_ = -1;
}

void Subprocess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Subprocess::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void Subprocess::closeStderr() {
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

void Subprocess::kill(int sig) {
  if (pid_ <= 0 || reaped_) return;
  if (group_ && ::kill(-pid_, sig) == 0) return;
  ::kill(pid_, sig);
}

std::optional<int> Subprocess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  if (!timeout) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    reaped_ = true;
    status_ = st;
    return st;
  }
  // A child's exit comes with no signal of ours, so it is polled, quickly
  // at first and then every 20 ms.
  bool failed = false;
  const bool reaped = pollUntil(
      [&] {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          reaped_ = true;
          status_ = st;
          return true;
        }
        failed = r < 0 && errno != EINTR;
        return failed;
      },
      std::chrono::steady_clock::now() + *timeout,
      PollPause{std::chrono::milliseconds(1), std::chrono::milliseconds(20)});
  if (!reaped || failed) return std::nullopt;
  return status_;
}

namespace {

// Appends bytes to the tail, which keeps only its last max bytes.
void appendTail(std::string& tail, std::string_view bytes, std::size_t max) {
  if (bytes.size() >= max) {
    tail.assign(bytes.substr(bytes.size() - max));
    return;
  }
  const std::size_t keep = max - bytes.size();
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  tail.append(bytes);
}

}  // namespace

Result<RunResult> runProcess(RunOptions options) {
  options.spawn.pipeStdin = options.pipeInput;
  options.spawn.pipeStdout = true;
  options.spawn.pipeStderr = true;
  QV_ASSIGN_OR_RETURN(Subprocess child, Subprocess::spawn(options.spawn));
  const pid_t pid = child.pid();
  const bool grouped = options.spawn.newProcessGroup || options.spawn.newSession;
  if (options.started) options.started(pid);

  RunResult result;
  std::size_t written = 0;
  if (options.input.empty()) child.closeStdin();
  int inFd = child.stdinFd();
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  int outFd = child.stdoutFd();
  int errFd = child.stderrFd();

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<int> status;                // the wait status once the child is reaped
  bool ending = false;                      // the child's group was told to end
  std::optional<Clock::time_point> killAt;  // when SIGKILL follows SIGTERM
  // The leader may be gone already while its children still hold the group,
  // so a group is signalled by its number.
  auto tell = [&](int sig) {
    if (grouped) {
      ::kill(-pid, sig);
    } else {
      child.kill(sig);
    }
  };
  auto checkLimits = [&] {
    if (ending) {
      if (killAt && Clock::now() >= *killAt) tell(SIGKILL);
      return;
    }
    const bool stopped = options.stop.stop_requested();
    if (!stopped && !(options.timeout.count() > 0 && Clock::now() - start >= options.timeout))
      return;
    ending = true;
    if (status) {
      // A child that exited by itself keeps its own result.
      if (grouped) ::kill(-pid, SIGKILL);
      return;
    }
    (stopped ? result.cancelled : result.timedOut) = true;
    if (options.killGrace.count() <= 0) {
      tell(SIGKILL);
      return;
    }
    tell(SIGTERM);
    killAt = Clock::now() + options.killGrace;
  };
  auto keep = [&](std::string& into, const char* bytes, std::size_t size) {
    if (options.output == OutputKept::tailOfBoth) {
      appendTail(result.out, std::string_view(bytes, size), options.maxOutput);
      return;
    }
    std::size_t room = options.maxOutput > into.size() ? options.maxOutput - into.size() : 0;
    into.append(bytes, std::min(room, size));
  };

  std::optional<Clock::time_point> drainUntil;
  bool drainOver = false;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    checkLimits();
    if (options.drain) {
      if (!status) status = child.wait(std::chrono::milliseconds(0));
      if ((status || ending) && !drainUntil) drainUntil = Clock::now() + *options.drain;
      if (drainUntil && Clock::now() >= *drainUntil) {
        drainOver = true;
        break;
      }
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) fds[outIdx = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[errIdx = n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[inIdx = n++] = {inFd, POLLOUT, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    // A pipe at its end is closed through the child, which owns it: closed
    // here behind its back, its number would be closed a second time when
    // the child goes, perhaps while another thread has reused it.
    auto drain = [&](int idx, int& fd, std::string& into, void (Subprocess::*close)()) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        keep(into, buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (child.*close)();
        fd = -1;
      }
    };
    drain(outIdx, outFd, result.out, &Subprocess::closeStdout);
    drain(errIdx, errFd, result.err, &Subprocess::closeStderr);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || written >= options.input.size()) {
        child.closeStdin();
        inFd = -1;
      }
    }
  }
  if (!drainOver) {
    // The output pipes closed; the child may still be running (it closed
    // them itself), so its limits still apply to its end.
    while (!status) {
      status = child.wait(std::chrono::milliseconds(50));
      if (!status) checkLimits();
    }
  } else if (!status) {
    // The drain ran out while the child ran: after a kill its end is near;
    // otherwise the Subprocess kills and reaps it on its way out.
    status = ending ? child.wait() : child.wait(std::chrono::milliseconds(0));
  }
  if (status) {
    result.ended = true;
    if (WIFEXITED(*status)) {
      result.exitCode = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
      result.signal = WTERMSIG(*status);
    }
  }
  // Whatever the child left behind in its group goes with it.
  if (options.spawn.newProcessGroup && (result.timedOut || result.cancelled)) ::kill(-pid, SIGKILL);
  return result;
}

Status spawnDetached(const SpawnOptions& options) {
  QV_ASSIGN_OR_RETURN(Subprocess child, Subprocess::spawn(options));
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
  return ok();
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> entries;
  if (path.empty()) return entries;
  while (true) {
    auto colon = path.find(':');
    entries.emplace_back(path.substr(0, colon));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return entries;
}

std::string findInPath(std::string_view name, std::string_view path, PathEntries entries) {
  for (const auto& dir : splitPath(path)) {
    if (dir.empty() || (entries == PathEntries::absoluteOnly && dir.front() != '/')) continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

Result<std::string> runningProgramFile() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> besideRunningProgram(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  QV_ASSIGN_OR_RETURN(std::string self, runningProgramFile());
  std::filesystem::path folder = std::filesystem::path(self).parent_path();
  return (folder / path).lexically_normal().string();
}

Status forbidCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(std::string("prctl PR_SET_DUMPABLE: ") + std::strerror(errno));
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0)
    return fail(std::string("getrlimit RLIMIT_CORE: ") + std::strerror(errno));
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &limit) != 0)
    return fail(std::string("setrlimit RLIMIT_CORE: ") + std::strerror(errno));
  return ok();
}

}  // namespace qv
