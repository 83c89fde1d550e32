// Starting an agent's command-line tool in a new terminal window, in the
// user's chosen work folder, with the engine's tool path and (for Codex) the
// key file loaded.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::runtime {

// The launch script's text for the agent: tool path first on PATH, Codex's
// key file sourced for codex only, change to workDir (else $HOME), delete
// the script and its folder, then exec the agent.
std::string launchScript(const std::string& agent, const std::string& path,
                         const std::string& workDir, const std::string& folder);

// Writes <new private temporary folder>/<agent>.command (mode 0700) and
// returns its path. "invalid assistant" for any agent but claude and codex.
Result<std::string> writeLaunchScript(const std::string& agent);

// Writes the launch script and opens it in a terminal (x-terminal-emulator,
// else $TERMINAL). With the QUORVANTIX_NO_OPEN=1 test hook the script's path
// is only logged and the script stays on disk. The key is not used: Claude
// Code finds its key in its settings, Codex through its key file.
Status launch(const std::string& agent, const std::string& key);

}  // namespace qv::runtime
