// Starting an agent's command-line tool in a new terminal window, in the
// user's chosen work folder, with the engine's tool path and (for Codex) the
// key file loaded. The operation is Platform::launch (platform.h); this is
// the script it writes.
#pragma once

#include <string>
#include <string_view>

#include "core/agent.h"

namespace qv::runtime {

// The launch script's text for the agent: tool path first on PATH, Codex's
// key file sourced for codex only, change to workDir (else $HOME), delete
// the script and its folder, then exec the agent.
std::string launchScript(core::Agent agent, const std::string& path, const std::string& workDir,
                         const std::string& folder);

}  // namespace qv::runtime
