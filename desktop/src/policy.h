// The vocabulary and limits by which the shell judges what the page asks for.
// Pure tests and conversions: no state, no input or output.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/actions.h"
#include "protocol/request_keys.h"

namespace qv::desktop {

// The window actions of protocol/actions.json, in wire order; the
// discriminant is the position.
enum class Action {
#define QV_ACTION_ENUMERATOR(id, name) id,
  QV_WINDOW_ACTIONS(QV_ACTION_ENUMERATOR)
#undef QV_ACTION_ENUMERATOR
};

inline constexpr std::size_t kActionCount = protocol::kWindowActionCount;

// The kebab-case wire names, indexed by discriminant.
extern const std::array<std::string_view, kActionCount> kActionNames;

// The wire name of an action.
std::string_view actionName(Action action);

// The action whose wire name is exactly `name` (case-sensitive, untrimmed).
std::optional<Action> actionFromName(std::string_view name);

// The four copy actions, handled by the shell alone.
bool isCopyAction(Action action);

// The 29 forwarded actions that need an agent.
bool needsAgent(Action action);

// True exactly for the agents protocol/request.json declares ("claude" and
// "codex"), compared byte for byte.
bool valid_agent(std::string_view agent);

// Unicode scalar values in UTF-8 text: bytes that are not continuation bytes.
using protocol::charCount;

// Within the skill folder's limits of protocol/request.json: at most 256
// bytes and at most 64 characters.
bool skill_dir_fits(std::string_view dir);

// One MCP server definition as the page hands it over: a field for each key
// protocol/request.json lets the page send, named as the key is. Maps keep
// their keys in ascending byte order.
struct McpServer {
  std::string id;
  std::string name;
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string cwd;

  // Decodes the page's object form. Refuses unknown keys, a missing required
  // key (name, type), nulls and values of the wrong type; the error names the
  // key.
  static Result<McpServer> decode(const nlohmann::json& value);

  // All nine keys, absent ones empty, in ascending key order.
  nlohmann::json toJson() const;

  // True when any limit of protocol/request.json is exceeded (lengths in
  // UTF-8 bytes).
  bool too_large() const;
};

// Messages of the field limits.
inline constexpr char kMsgPickAgent[] = "请选择 Claude Code 或 Codex";
inline constexpr char kMsgPromptTooLong[] = "提示词名称或内容过长";
inline constexpr char kMsgSkillDirTooLong[] = "Skill 文件夹名太长";
inline constexpr char kMsgMcpTooLarge[] = "MCP 服务的内容过长";
inline constexpr char kMsgTierInvalid[] = "线路名称无效";
inline constexpr char kMsgModelInvalid[] = "模型名称无效";
inline constexpr char kMsgModeInvalid[] = "模型模式无效";
inline constexpr char kMsgRangeInvalid[] = "时间范围无效";
inline constexpr char kMsgWorkDirTooLong[] = "文件夹路径过长";

}  // namespace qv::desktop
