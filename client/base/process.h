// Child processes: posix_spawn with close-on-exec pipes, an own process group
// so a time-out or a cancellation can end the child and everything it
// started, and every child reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv {

struct SpawnOptions {
  // argv[0] is the program; a name without "/" is looked up in the PATH
  // entry of env when env is given, else in searchPath.
  std::vector<std::string> argv;
  // The child's whole environment, NAME=value entries; the engine's own when
  // not given.
  std::optional<std::vector<std::string>> env;
  // Where a program name without "/" is looked up when env is not given:
  // the PATH the caller was handed with the machine's facts (the process
  // environment is never read for it). Empty: such a name is not found.
  std::string searchPath;
  // Working folder of the child; the engine's when empty.
  std::string cwd;
  // Which standard streams become pipes; the others go to /dev/null.
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  // Put the child into a process group of its own.
  bool newProcessGroup = true;
  // Start the child in a session of its own (which is also a group of its
  // own), so it belongs to neither the engine's session nor its group.
  bool newSession = false;
  // A descriptor of the engine (close-on-exec, as all of its own are) that
  // the child keeps open as descriptor kInheritedFd, and so does whatever
  // it starts in turn; -1 for none. It must not be kInheritedFd itself.
  int inheritFd = -1;
  // With inheritFd and a group of its own: the child writes the number of
  // its process group in decimal at the start of that file before its
  // program runs, so whoever reads the file knows the group before any of
  // the program's work begins, whatever becomes of the caller meanwhile.
  // A write that fails leaves the file as it was, and the program runs.
  bool groupIntoInheritedFd = false;
};

// The number the child sees an inherited descriptor under.
inline constexpr int kInheritedFd = 3;

// A running child. Destroying it closes the pipes, kills the child's group
// when it still runs and reaps it.
class Subprocess {
 public:
  static Result<Subprocess> spawn(const SpawnOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  // Each closes the pipe end once and forgets it, so nothing closes that
  // number again (by then it may be another thread's file or socket).
  void closeStdin();
  void closeStdout();
  void closeStderr();
  // Hands the pipe end over to the caller, who closes it from then on; -1
  // when there is none. The child is still killed and reaped as before.
  int releaseStdin() { return std::exchange(in_, -1); }
  int releaseStdout() { return std::exchange(out_, -1); }

  // Sends the signal to the child's process group (or the child alone when it
  // has none). Does nothing once the child was reaped.
  void kill(int signal);

  // Waits for the child to end, up to the time-out when one is given. Returns
  // the wait status, or nothing when the time ran out.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  bool exited() const { return reaped_; }

 private:
  Subprocess() = default;
  void release();
  pid_t pid_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// What runProcess keeps of the child's output.
enum class OutputKept {
  // out and err each keep their first maxOutput bytes; the rest is read and
  // dropped so the child never blocks on a full pipe.
  headOfEach,
  // out keeps both streams together in arrival order, cut to their last
  // maxOutput bytes at any byte; err stays empty.
  tailOfBoth,
};

struct RunOptions {
  SpawnOptions spawn;
  // Standard input is a pipe that gets input and is then closed; without
  // it, /dev/null.
  bool pipeInput = true;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  std::size_t maxOutput = 1 << 20;
  OutputKept output = OutputKept::headOfEach;
  std::stop_token stop;
  // How a time-out or a stop request ends the child: SIGTERM to its group,
  // then SIGKILL after this grace; zero sends SIGKILL at once.
  std::chrono::milliseconds killGrace{500};
  // How long the output is still read once the child exited or was killed,
  // so a grandchild that keeps the pipes open cannot hold the caller; none
  // reads until the pipes close. A stop or a time-out that comes after the
  // child exited by itself leaves its result as it was and only kills what
  // is left of its group.
  std::optional<std::chrono::milliseconds> drain;
  // Told the child's pid (its group's number when it has one) as soon as it
  // runs, before any of the limits count.
  std::function<void(pid_t pid)> started;
};

struct RunResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, else 0
  bool timedOut = false;
  bool cancelled = false;
  // The child ended before the run returned; false only when a drain ran out
  // while the child still ran (it is killed and reaped then).
  bool ended = false;
  std::string out;
  std::string err;
  bool success() const { return exitCode == 0 && !timedOut && !cancelled; }
};

// Runs a child to its end with all of its output read. On a time-out or a
// stop request the child's group is ended as killGrace says. Fails only
// when the child could not be started.
Result<RunResult> runProcess(RunOptions options);

// Starts a child that is not waited for; a background thread reaps it.
Status spawnDetached(const SpawnOptions& options);

// The entries of a PATH value in order. Empty entries are kept, so a PATH
// put back together from them reads as before; an empty value has none.
std::vector<std::string> splitPath(std::string_view path);

// Which entries of a PATH a lookup searches. Empty entries are never
// searched; a relative entry names a folder under the working folder, which
// callers whose answer must not depend on it leave out.
enum class PathEntries { withRelative, absoluteOnly };

// The first folder/name along path that exists, is not a folder and may be
// executed; empty when there is none.
std::string findInPath(std::string_view name, std::string_view path, PathEntries entries);

// The absolute path of the running program, as the kernel names it (links
// resolved, whatever name it was started by), or the system's error.
Result<std::string> runningProgramFile();

// A path of the build's tables: an absolute one as it is, a relative one
// taken from the folder of the running program, so that a program finds its
// companions wherever its folder has been installed.
Result<std::string> besideRunningProgram(const std::string& path);

// Makes sure this process never leaves a core dump, whatever the resource
// limit it was started with or the system's core handler: it is marked not
// dumpable (a handler behind a pipe ignores the size limit, not this mark),
// and its core size limit is set to 0 as well, which the usual handlers
// also honour. For a process that holds secrets; called first in main. The
// hard limit is kept, so a program it starts (a marked process's children
// are dumpable again once they run their own program) may raise the limit
// back. The mark also closes this process's /proc files (memory maps,
// open files) to everyone but root.
Status forbidCoreDumps();

}  // namespace qv
