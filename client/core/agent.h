// The two coding agents the engine serves, as one closed type. A word from
// outside (a request, a file, a table) is parsed once where it enters; below
// that, code switches on the enum instead of comparing texts, so adding a
// case is a compile error everywhere it is not yet handled.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qv::core {

enum class Agent { Claude, Codex };

// Every agent, in the order the engine lists them (claude first).
inline constexpr std::array<Agent, 2> kAllAgents = {Agent::Claude, Agent::Codex};

// The agent's word on the wire and in file and folder names: "claude" or
// "codex".
constexpr std::string_view agentId(Agent agent) {
  switch (agent) {
    case Agent::Claude:
      return "claude";
    case Agent::Codex:
      return "codex";
  }
  return {};
}

// The agent whose word is exactly `word`: case-sensitive and untrimmed, so
// "Claude" and " claude" are refused as the engine has always refused them.
constexpr std::optional<Agent> parseAgent(std::string_view word) {
  for (Agent agent : kAllAgents)
    if (agentId(agent) == word) return agent;
  return std::nullopt;
}

// The name a user reads: "Claude Code" or "Codex".
constexpr std::string_view agentName(Agent agent) {
  switch (agent) {
    case Agent::Claude:
      return "Claude Code";
    case Agent::Codex:
      return "Codex";
  }
  return {};
}

// The agent that is not `agent`.
constexpr Agent otherAgent(Agent agent) {
  return agent == Agent::Claude ? Agent::Codex : Agent::Claude;
}

}  // namespace qv::core
