// What the user's login shell exports, asked the way editors resolve a shell
// environment: the shell started once as a login shell that is interactive
// too (so ~/.bashrc, ~/.zshrc and fish's configuration run, where users
// export their variables), in a session of its own with no terminal, bounded
// in time. The agents' configuration folders are taken from it when the
// engine's own environment does not name them.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/core.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {

// How long the login shell may take before the engine gives up on it.
inline constexpr std::chrono::milliseconds kLoginShellTimeout{5000};

struct LoginShellQuestion {
  std::string shell;             // absolute path of the user's login shell
  std::vector<std::string> env;  // its whole environment, NAME=value entries
  std::string cwd;               // where it starts (the home)
  std::chrono::milliseconds timeout = kLoginShellTimeout;
};

// The environment the login shell ends up with, NAME to value. Fails when the
// shell cannot be started, runs out of time (it and all it started are then
// ended) or prints no answer.
Result<std::map<std::string, std::string>> askLoginShell(const LoginShellQuestion& question);

// The agents' folders as an agent started from the user's terminal sees
// them: each variable from the engine's environment (Machine::codexHome,
// Machine::claudeConfigDir) when it is set, else from exported, which is
// called at most once and only when a variable is missing. Only absolute
// values count, as the agents resolve others against a working folder that
// changes from run to run.
core::AgentDirs agentDirsFor(const Machine& machine,
                             const std::function<std::map<std::string, std::string>()>& exported);

// The folders of the machine's user: the engine's environment, else one
// question to Machine::shell with HOME set to Machine::home. Without a
// shell or a home there is no one to ask, and the defaults stand.
core::AgentDirs findAgentDirs(const Machine& machine, const std::vector<std::string>& engineEnv,
                              std::chrono::milliseconds timeout = kLoginShellTimeout);

}  // namespace qv::runtime
