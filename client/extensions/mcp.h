// The agents' MCP servers: the engine's own store per agent, projected into
// each agent's configuration file (the published copy is ExtensionCaches').
// A store works on one home's paths: the engine's store lies under the
// home, the agents' files in the folders the paths name for them.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "core/core.h"
#include "extensions/records.h"

namespace qv::extensions {

// Stored servers per agent, at most.
inline constexpr std::size_t kMaxMCPServers = 50;
// The published (masked) list of one agent stays within this many bytes of
// JSON, so the state object always fits the shell's line limit.
inline constexpr std::size_t kMCPListBudget = 48 * 1024;

// The engine's MCP store of one home. Its one lock makes every operation,
// with its reads and writes of the store and of the agents' files, a single
// step for both agents. The engine builds one for its home; tests build
// their own.
class MCPServerStore {
 public:
  explicit MCPServerStore(core::Paths paths) : paths_(std::move(paths)) {}
  MCPServerStore(const MCPServerStore&) = delete;
  MCPServerStore& operator=(const MCPServerStore&) = delete;

  // The agent's stored servers plus its own ones, flags decided against its
  // file.
  Result<MCPList> ListMCP(core::Agent agent);
  // Adds (empty id) or replaces a stored server; returns the decorated list.
  Result<MCPList> SaveMCP(core::Agent agent, MCPServer server);
  Result<MCPList> SetMCPEnabled(core::Agent agent, const std::string& id, bool on);
  Result<MCPList> DeleteMCP(core::Agent agent, const std::string& id);
  // Removes the engine's enabled servers from both agents' files, keeping
  // the store. Meant for the restore: a file left with nothing in it is
  // deleted.
  Status clearMCP();

 private:
  const core::Paths paths_;
  std::mutex mu_;
};

// The first rule a definition breaks, in the fixed order, or success.
Status validateMCP(const MCPServer& server);

// prefix followed by 12 lower-case hex digits from the cryptographic source.
Result<std::string> newPromptID(std::string_view prefix);

// The list with every environment and header value emptied.
MCPList maskMCP(const MCPList& list);

}  // namespace qv::extensions
