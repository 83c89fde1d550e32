// What the installer knows of each agent's vendor, one row per agent: the
// names under which the vendor ships the command-line tool and the desktop
// app, and the facts the installer checks them by. The parts read these rows
// instead of asking which agent they serve, so a new agent is a compile
// error here until its row is written.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/agent.h"

namespace qv::installer {

struct AgentVendor {
  // The npm package of the command-line tool.
  std::string_view npmPackage;
  // The desktop app's bundle names in the order they are looked for; an
  // empty name ends the list.
  std::array<std::string_view, 2> appNames;
  // The Apple team identifier that signs the desktop app.
  std::string_view appTeam;
  // The Homebrew cask that ships the desktop app.
  std::string_view caskToken;
  // The desktop-app mirror's platform key: the Intel Mac build the product
  // installs everywhere.
  std::string_view mirrorKey;
  // The free space an install of the desktop app needs.
  std::uint64_t appDiskNeed;
};

inline constexpr AgentVendor kClaudeVendor = {
    "@anthropic-ai/claude-code", {"Claude.app", ""}, "Q6L2SF6YDW", "claude", "mac", 1610612736,
};
inline constexpr AgentVendor kCodexVendor = {
    "@openai/codex", {"ChatGPT.app", "Codex.app"}, "2DC432GLL2", "chatgpt", "mac-intel", 3221225472,
};

// The vendor row of an agent.
constexpr const AgentVendor& agentVendor(core::Agent agent) {
  switch (agent) {
    case core::Agent::Claude:
      return kClaudeVendor;
    case core::Agent::Codex:
      return kCodexVendor;
  }
  return kClaudeVendor;
}

}  // namespace qv::installer
