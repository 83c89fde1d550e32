// FlowContext: what every flow of the engine reads and none changes, held
// once by App and referenced by each flow: the platform table, whose Origin
// is the one service origin, the machine facts the platform layer read when
// the engine started, that layer, and the agents' paths under its home.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/agent.h"
#include "core/core.h"
#include "runtime/platform/env.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {

class Platform;

struct FlowContext {
  Env env;
  std::shared_ptr<const Machine> machine;
  // The table's layer (Env::platform) when it has one, else one built on
  // the machine; paths is its paths().
  std::shared_ptr<const Platform> platform;
  core::Paths paths;

  // The service origin every call goes to and every key is stored for.
  const std::string& origin() const { return env.Origin; }
  // The agent's stored relay key for the origin, and whether one is stored.
  std::pair<std::string, bool> configured(core::Agent agent) const {
    return env.Configured(agent, env.Origin);
  }
};

}  // namespace qv::runtime
