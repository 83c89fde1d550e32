// The installer's policy for every tool process it starts (the CLI probe,
// Node.js, npm and the installed tools' checks) over base's runProcess: each
// run gets a process group of its own that a cancellation or its time limit
// kills at once, so the tool and everything it started end, both output
// streams are kept together and only their last part, and the outcome is an
// error with the installer's sentinels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::installer {

// How much of a tool's output is kept: its last 16 KiB.
inline constexpr std::size_t kToolTailBytes = 16384;

// A child that exited with a status other than 0, or was ended by a signal.
inline const Sentinel errToolExit{"tool process failed"};
// The run's own time limit passed before the tool ended.
inline const Sentinel errToolDeadline{"context deadline exceeded"};

struct ToolCommand {
  // An absolute path (the private Node.js, the macOS programs); a name
  // without "/" is looked up only in the PATH of env.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment; the engine's own when not given.
  std::optional<std::vector<std::string>> env;
  // Working folder; the engine's when empty.
  std::string cwd;
  // Zero: only the stop token ends the run early.
  std::chrono::milliseconds limit{0};
  // How long the output may still be read after the tool exited or was
  // killed; a grandchild that keeps the pipes open cannot hold the caller.
  std::chrono::milliseconds drain{std::chrono::seconds(2)};
  // Kept open in the tool and everything it starts (SpawnOptions::inheritFd).
  int inheritFd = -1;
  // The tool writes its process group into that descriptor before its
  // program runs (SpawnOptions::groupIntoInheritedFd).
  bool groupIntoInheritedFd = false;
  // Told the tool's process group as soon as it runs.
  std::function<void(pid_t group)> started;
};

struct ToolRunResult {
  // Standard output and standard error together, in arrival order, cut to
  // the last kToolTailBytes.
  std::string output;
  // The start failure, errToolExit, errToolDeadline or errCancelled.
  Status status;
  // The exit status when the tool exited by itself, else -1.
  int exitCode = -1;
  bool timedOut() const { return !status && status.error().is(errToolDeadline); }
};

// Runs the tool to its end with no standard input. When stop is requested
// or the limit passes, the tool's whole process group gets SIGKILL.
ToolRunResult runToolCommand(std::stop_token stop, const ToolCommand& command);

}  // namespace qv::installer
