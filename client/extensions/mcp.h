// The agents' MCP servers: the engine's own store per agent, projected into
// each agent's configuration file, and the cache the state object publishes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "extensions/records.h"

namespace qv::extensions {

using runtime::MCPServer;
using MCPList = std::vector<MCPServer>;

// The agent's stored servers plus its own ones, flags decided against its file.
Result<MCPList> ListMCP(const std::string& agent);
// Adds (empty id) or replaces a stored server; returns the decorated list.
Result<MCPList> SaveMCP(const std::string& agent, const MCPServer& server);
Result<MCPList> SetMCPEnabled(const std::string& agent, const std::string& id, bool on);
Result<MCPList> DeleteMCP(const std::string& agent, const std::string& id);
// Removes the engine's enabled servers from both agents' files, keeping the store.
Status clearMCP();

// Stores a masked copy of the list as the agent's cache entry.
void cacheMCP(const std::string& agent, const MCPList& list);
// A masked copy of the cache; empty when no MCP action has succeeded yet.
std::map<std::string, MCPList> mcpSnapshot();
// Empties the MCP, prompt and skill caches, as at start-up, so tests that
// share one process do not see each other's lists.
void clearCachesForTesting();
// The list with every environment and header value emptied.
MCPList maskMCP(const MCPList& list);

}  // namespace qv::extensions
