// The MCP servers of the engine's store as the agents see them: entries of
// mcpServers in Claude Code's state file (~/.claude.json, or the one in
// CLAUDE_CONFIG_DIR) and [mcp_servers.<name>] tables inside the engine's
// marked block of Codex's config.toml (in CODEX_HOME when set). Entries the
// engine did not write are never changed or removed.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/agent.h"
#include "core/core.h"
#include "core/pyjson.h"
#include "extensions/records.h"

namespace qv::extensions {

inline constexpr char kMCPStart[] = "# quorvantix-mcp-start";
inline constexpr char kMCPEnd[] = "# quorvantix-mcp-end";
inline constexpr char kNameTaken[] =
    "助手里已有同名的 MCP 服务，是你自己加的，没有覆盖。请换个名称";
inline constexpr char kClaudeWriteFailed[] = "没能写入 Claude 的配置文件";
inline constexpr char kCodexWriteFailed[] = "没能写入 Codex 的配置文件";

// Claude Code's state file (Paths::ClaudeState) as a top-level object (values kept with their inner
// order and number texts) and its mcpServers object. A missing, blank or null file is an empty
// object; anything but an object is refused.
struct ClaudeJSON {
  core::jsonObject top;
  core::jsonObject servers;
};
Result<ClaudeJSON> readClaudeJSON(const core::Paths& paths);

// The file's text with servers under mcpServers: top-level keys and server
// names in byte order, two-space indentation, no final newline.
std::string renderClaudeJSON(const ClaudeJSON& doc);

// The entry the engine writes for a server, keys in byte order.
core::JsonValue claudeEntry(const MCPServer& server);

// Equal as JSON data: key order, white space and the way a number is
// written do not matter; any extra, missing or different member does.
bool sameJSON(const core::JsonValue& a, const core::JsonValue& b);

// config.toml split into the user's lines (outside every engine block, CR LF
// turned into LF, blank lines at the end dropped) and the server names found
// inside and outside the engine's blocks. An opening marker that no closing
// marker follows opens nothing: it is dropped and the lines after it stay
// the user's.
struct CodexSplit {
  std::vector<std::string> user;
  std::set<std::string> inside;
  std::set<std::string> outside;
};
CodexSplit splitCodexMCP(std::string_view text);

// The whole config.toml: the user's lines, then one engine block holding the
// servers in byte order of their names (no block when there are none).
std::string renderCodexMCP(const std::vector<std::string>& user, std::vector<MCPServer> servers);

// One server's table group.
std::string codexTable(const MCPServer& server);

// The stored servers with enabled and conflict decided against the agent's
// file, followed by the agent's own entries as external records in byte
// order of their names.
Result<MCPList> decorate(const core::Paths& paths, core::Agent agent, MCPList list);

// Removes old's entry (when given) from the agent's file and writes new's
// (when given), with list as the stored definitions. With removeIfEmpty a
// file left with nothing in it is deleted instead of written (the restore
// has already put back everything else).
Status project(const core::Paths& paths, core::Agent agent, const MCPList& list,
               const MCPServer* old, const MCPServer* added, bool removeIfEmpty = false);

}  // namespace qv::extensions
