// The desktop protocol server: it reads request lines from the engine's
// input and writes replies and pushed state lines to its output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "runtime/app/app.h"
#include "runtime/protocol/dispatcher.h"
#include "runtime/state/request.h"

namespace qv::runtime {

struct ServeOptions {
  // The dispatcher; tests put a controllable one here.
  std::function<Status(App&, DesktopRequest&)> action = DesktopAction;
  // How often the pusher compares the state with what it pushed last.
  std::chrono::milliseconds pushInterval{200};
  // The one wait shared by all running installs at shutdown.
  std::chrono::milliseconds shutdownWait{1500};
  // Requests the worker queue holds besides the one it runs.
  std::size_t queueCapacity = 8;
  // The read actions run on this many workers of their own, with a queue of
  // this many waiting reads; a read that finds the queue full is refused at
  // once, so a flood of reads never holds up state or starts a thread each.
  std::size_t readWorkers = 4;
  std::size_t readQueueCapacity = 64;
};

// Serves the protocol on the two file descriptors until the input ends.
// Returns nothing at end of input and the read error otherwise. Tasks still
// running when it returns (the worker's current action, read tasks) keep
// their own references to the app and end with the process.
Status ServeDesktop(const std::shared_ptr<App>& app, int in, int out, ServeOptions options = {});

}  // namespace qv::runtime
