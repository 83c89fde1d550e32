// The per-agent caches of the last listed MCP servers, prompts and skills
// that the state object publishes. Whoever serves the state owns one (App
// does), so two owners in one process never see each other's lists.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "extensions/mcp.h"
#include "extensions/prompts.h"
#include "extensions/skills.h"

namespace qv::extensions {

// Each kind has its own lock; the state builder takes them one at a time.
// Empty on construction, as at start-up.
class ExtensionCaches {
 public:
  // Stores a masked copy of the list as the agent's MCP entry.
  void cacheMCP(const std::string& agent, const MCPList& list);
  // A masked copy of the MCP entries; empty when no MCP action has
  // succeeded yet.
  std::map<std::string, MCPList> mcpSnapshot() const;

  // Stores a copy as the agent's prompt entry; an empty list is published
  // as null.
  void cachePrompts(const std::string& agent, const PromptList& list);
  // A copy of the prompt entries; empty when no prompt action has succeeded
  // yet. An agent whose list is empty is present with an empty list.
  std::map<std::string, PromptList> promptSnapshot() const;

  // Stores a copy as the agent's skill entry.
  void cacheSkills(const std::string& agent, const SkillList& list);
  // A copy of the skill entries; empty when no skill action has succeeded
  // yet.
  std::map<std::string, SkillList> skillSnapshot() const;

 private:
  template <class List>
  class Cache {
   public:
    void put(const std::string& agent, const List& list) {
      std::lock_guard lock(mu_);
      entries_[agent] = list;
    }
    std::map<std::string, List> copy() const {
      std::lock_guard lock(mu_);
      return entries_;
    }

   private:
    mutable std::mutex mu_;
    std::map<std::string, List> entries_;
  };

  Cache<MCPList> mcp_;
  Cache<PromptList> prompts_;
  Cache<SkillList> skills_;
};

}  // namespace qv::extensions
