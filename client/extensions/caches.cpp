/*
 * Keeps the last list per agent, blanking the environment and header values of MCP servers both on
 * storing and on reading.
 */
#include "extensions/caches.h"

namespace qv::extensions {

// Names and other fields stay: TOKEN=abc in env becomes TOKEN with an empty value.
MCPList maskMCP(const MCPList& list) {
  MCPList masked = list;
  for (auto& server : masked) {
    for (auto& [name, value] : server.env) value.clear();
    for (auto& [name, value] : server.headers) value.clear();
  }
  return masked;
}

void ExtensionCaches::cacheMCP(const std::string& agent, const MCPList& list) {
  mcp_.put(agent, maskMCP(list));
}

std::map<std::string, MCPList> ExtensionCaches::mcpSnapshot() const {
  auto copy = mcp_.copy();
  // Runs on the copy after the cache's lock is released, so writers don't wait.
  for (auto& [agent, list] : copy) list = maskMCP(list);
  return copy;
}

void ExtensionCaches::cachePrompts(const std::string& agent, const PromptList& list) {
  prompts_.put(agent, list);
}

std::map<std::string, PromptList> ExtensionCaches::promptSnapshot() const {
  return prompts_.copy();
}

// Skills, like prompts, are stored unmasked.
void ExtensionCaches::cacheSkills(const std::string& agent, const SkillList& list) {
  skills_.put(agent, list);
}

std::map<std::string, SkillList> ExtensionCaches::skillSnapshot() const { return skills_.copy(); }

}  // namespace qv::extensions
