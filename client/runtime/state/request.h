// One request of the desktop protocol as the engine holds it once decoded,
// with the guarded read reserved for it (the line codec is
// runtime/protocol/line_codec.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/agent.h"
#include "extensions/records.h"
#include "protocol/request_keys.h"

namespace qv::runtime {

using extensions::MCPServer;

// The reservation of one guarded read (usage or a catalog).
struct DesktopRead {
  // The agent whose key the read uses; none for a usage read while no agent
  // holds the wallet.
  std::optional<core::Agent> agent;
  std::string secret;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;  // 0: not reserved
  bool usage = false;
};

// One request line: a field for each key of protocol/request.json, named as
// the key is (the decoder does not compile without them). agent keeps the
// word as it came; parsedAgent and read are internal: never read from a line,
// never written. The decoder sets parsedAgent from agent once, and after it
// code reads only parsedAgent.
struct DesktopRequest {
  std::string id;
  std::string action;
  std::string agent;
  std::string ticket;
  bool confirm = false;
  std::string promptId;  // a prompt's id, or an MCP server's for mcp-enable/-disable/-delete
  std::string name;
  std::string content;
  std::optional<MCPServer> mcp;
  std::string skillDir;
  std::string skillZip;
  std::string tier;
  std::string model;
  std::string mode;
  std::string range;
  std::string workDir;

  // agent as the closed type; none when agent is not one of its words.
  std::optional<core::Agent> parsedAgent;
  DesktopRead read;
};

// The agent of a request whose action needs one. The dispatcher refuses such
// a request unless its agent is known, so a request without one here is a
// bug, which the dispatcher's catch answers (std::bad_optional_access).
inline core::Agent agentOf(const DesktopRequest& req) { return req.parsedAgent.value(); }

}  // namespace qv::runtime
