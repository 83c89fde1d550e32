// The per-agent caches of the last listed MCP servers, prompts and skills.
// Each kind has its own lock; the state builder takes them one at a time.
#include <mutex>

#include "extensions/mcp.h"
#include "extensions/prompts.h"
#include "extensions/skills.h"

namespace qv::extensions {
namespace {

template <class List>
struct Cache {
  std::mutex mu;
  std::map<std::string, List> entries;

  void put(const std::string& agent, const List& list) {
    std::lock_guard lock(mu);
    entries[agent] = list;
  }
  std::map<std::string, List> copy() {
    std::lock_guard lock(mu);
    return entries;
  }
};

Cache<MCPList>& mcpCache() {
  static Cache<MCPList> cache;
  return cache;
}
Cache<PromptList>& promptCache() {
  static Cache<PromptList> cache;
  return cache;
}
Cache<SkillList>& skillCache() {
  static Cache<SkillList> cache;
  return cache;
}

}  // namespace

MCPList maskMCP(const MCPList& list) {
  MCPList masked = list;
  for (auto& server : masked) {
    for (auto& [name, value] : server.env) value.clear();
    for (auto& [name, value] : server.headers) value.clear();
  }
  return masked;
}

void cacheMCP(const std::string& agent, const MCPList& list) {
  mcpCache().put(agent, maskMCP(list));
}

std::map<std::string, MCPList> mcpSnapshot() {
  auto copy = mcpCache().copy();
  for (auto& [agent, list] : copy) list = maskMCP(list);
  return copy;
}

void cachePrompts(const std::string& agent, const PromptList& list) {
  promptCache().put(agent, list);
}
std::map<std::string, PromptList> promptSnapshot() { return promptCache().copy(); }

void cacheSkills(const std::string& agent, const SkillList& list) { skillCache().put(agent, list); }
std::map<std::string, SkillList> skillSnapshot() { return skillCache().copy(); }

void clearCachesForTesting() {
  {
    std::lock_guard lock(mcpCache().mu);
    mcpCache().entries.clear();
  }
  {
    std::lock_guard lock(promptCache().mu);
    promptCache().entries.clear();
  }
  {
    std::lock_guard lock(skillCache().mu);
    skillCache().entries.clear();
  }
}

}  // namespace qv::extensions
