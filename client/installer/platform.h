// What the installer needs of the engine around it: the machine's facts and
// the few platform operations that belong to the engine's platform layer.
// The engine's runtime implements it; tests give their own. The installer
// never reaches the platform layer any other way.
#pragma once

#include <string>
#include <vector>

#include "base/machine_env.h"
#include "base/result.h"
#include "core/agent.h"

namespace qv::installer {

class Platform {
 public:
  virtual ~Platform() = default;

  // The user's home folder; empty when there is none.
  virtual std::string homeDir() const = 0;
  // The engine's own PATH, as it was given.
  virtual std::string path() const = 0;
  // The fixed folders searched for the agents' command-line tools, the
  // engine's own tool folder first.
  virtual std::vector<std::string> cliDirs() const = 0;
  // The environment of child processes: the engine's own without its PATH,
  // then the tool path, then extra.
  virtual std::vector<std::string> cmdEnv(const std::vector<std::string>& extra = {}) const = 0;
  // Opens the agent's command-line tool in a new terminal window.
  virtual Status launch(core::Agent agent, const std::string& key) const = 0;
  // Puts the marked block that adds the engine's tool folder to the PATH
  // into the user's login profiles, replacing any older block.
  virtual Status ensurePersistentToolPath() const = 0;
  // The absolute path of the running engine program, or the system's error.
  virtual Result<std::string> programFile() const = 0;
  // The proxies the machine names for outgoing requests; every download
  // client of the installer is given them.
  virtual ProxyConfig proxy() const = 0;
  // The CA file downloads trust instead of the system store: a development
  // build's test setting (MachineEnv::testCaFile), empty in a release build.
  virtual std::string testCaFile() const = 0;
};

}  // namespace qv::installer
