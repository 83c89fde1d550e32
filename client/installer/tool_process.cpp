/*
 * Turns a ToolCommand into options for the base runner, waits for the run, and folds its possible
 * endings into one status with the installer's sentinels. The branches after the run are ordered,
 * and the first that fits names the outcome.
 */
#include "installer/tool_process.h"

#include "base/process.h"

namespace qv::installer {

ToolRunResult runToolCommand(std::stop_token stop, const ToolCommand& command) {
  RunOptions run;
  run.spawn.argv.push_back(command.program);
  run.spawn.argv.insert(run.spawn.argv.end(), command.args.begin(), command.args.end());
  run.spawn.env = command.env;
  run.spawn.cwd = command.cwd;
  run.spawn.newProcessGroup = true;
  run.spawn.inheritFd = command.inheritFd;
  run.spawn.groupIntoInheritedFd = command.groupIntoInheritedFd;
  run.pipeInput = false;
  run.timeout = command.limit;
  run.maxOutput = kToolTailBytes;
  run.output = OutputKept::tailOfBoth;
  run.stop = std::move(stop);
  // No grace period before the kill, so a stop or a passed limit ends the group at once.
  run.killGrace = std::chrono::milliseconds(0);
  run.drain = command.drain;
  run.started = command.started;

  ToolRunResult result;
  auto ran = runProcess(std::move(run));
  if (!ran) {
    result.status = std::unexpected(ran.error());
    return result;
  }
  // Taken before the outcome is judged, so a failed run keeps its output too.
  result.output = std::move(ran->out);
  // Asked before the signal: a run that was stopped and killed must report errCancelled, not
  // "signal: 9" with errToolExit.
  if (ran->cancelled) {
    result.status = fail(errCancelled.name, &errCancelled);
  } else if (ran->timedOut) {
    result.status = fail(errToolDeadline.name, &errToolDeadline);
  } else if (!ran->ended) {
    // The output closed and the drain ended while the tool still ran without
    // a limit: base's runner killed it on its way out.
    result.status = fail("tool did not exit", &errToolExit);
  } else if (ran->signal != 0) {
    result.status = fail("signal: " + std::to_string(ran->signal), &errToolExit);
  } else {
    result.exitCode = ran->exitCode;
    if (result.exitCode != 0)
      result.status = fail("exit status " + std::to_string(result.exitCode), &errToolExit);
  }
  return result;
}

}  // namespace qv::installer
