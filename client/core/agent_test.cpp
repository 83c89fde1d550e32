#include "core/agent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qv::core {
namespace {

TEST(Agent, ParseTable) {
  struct Case {
    std::string_view word;
    std::optional<Agent> want;
  };
  const Case cases[] = {
      {"claude", Agent::Claude}, {"codex", Agent::Codex},
      {"Claude", std::nullopt},  {"CODEX", std::nullopt},
      {" claude", std::nullopt}, {"claude ", std::nullopt},
      {"", std::nullopt},        {"codexx", std::nullopt},
      {"claud", std::nullopt},   {std::string_view("claude\0", 7), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAgent(c.word), c.want) << "word: " << c.word;
}

TEST(Agent, EveryAgentRoundTripsAndNamesItself) {
  struct Case {
    Agent agent;
    std::string_view id;
    std::string_view name;
    Agent other;
  };
  const Case cases[] = {
      {Agent::Claude, "claude", "Claude Code", Agent::Codex},
      {Agent::Codex, "codex", "Codex", Agent::Claude},
  };
  ASSERT_EQ(kAllAgents.size(), std::size(cases));
  for (std::size_t i = 0; i < kAllAgents.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(kAllAgents[i], c.agent);
    EXPECT_EQ(agentId(c.agent), c.id);
    EXPECT_EQ(parseAgent(agentId(c.agent)), c.agent);
    EXPECT_EQ(agentName(c.agent), c.name);
    EXPECT_EQ(otherAgent(c.agent), c.other);
  }
}

}  // namespace
}  // namespace qv::core
