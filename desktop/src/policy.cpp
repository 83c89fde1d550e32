#include "policy.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv::desktop {

using nlohmann::json;

const std::array<std::string_view, kActionCount> kActionNames = {
#define QV_ACTION_NAME(id, name) name,
    QV_WINDOW_ACTIONS(QV_ACTION_NAME)
#undef QV_ACTION_NAME
};

std::string_view actionName(Action action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<Action> actionFromName(std::string_view name) {
  auto it = std::find(kActionNames.begin(), kActionNames.end(), name);
  if (it == kActionNames.end()) return std::nullopt;
  return static_cast<Action>(it - kActionNames.begin());
}

bool isCopyAction(Action action) { return protocol::hasFlag(actionName(action), protocol::kCopy); }

// The shell asks for an agent where the engine would: every action it does
// not answer itself and the protocol does not mark agent-free.
bool needsAgent(Action action) {
  auto name = actionName(action);
  return !protocol::hasFlag(name, protocol::kCopy) &&
         !protocol::hasFlag(name, protocol::kAgentFree);
}

bool valid_agent(std::string_view agent) {
  return std::find(std::begin(protocol::kRequestAgents), std::end(protocol::kRequestAgents),
                   agent) != std::end(protocol::kRequestAgents);
}

bool skill_dir_fits(std::string_view dir) {
  return protocol::fitsText(dir, protocol::kRequestSkillDir);
}

namespace {

// The keys of the MCP record the page may send, in the declaration's order.
constexpr std::string_view kMcpKeys[] = {
#define QV_MCP_KEY_NAME(field, Type, flags, limits) #field,
    QV_MCP_INPUT_KEYS(QV_MCP_KEY_NAME)
#undef QV_MCP_KEY_NAME
};

std::string mcpKeyList() {
  std::string out;
  for (auto key : kMcpKeys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

// The readers of the record's value types, named after them; the error
// names the key.
Status decodeString(const json& value, std::string_view key, std::string& into) {
  if (!value.is_string()) return fail(fmt::format("MCP 服务字段 {} 应为文本", key));
  into = value.get<std::string>();
  return ok();
}

Status decodeStrings(const json& value, std::string_view key, std::vector<std::string>& into) {
  const Error wrong(fmt::format("MCP 服务字段 {} 应为文本列表", key));
  if (!value.is_array()) return std::unexpected(wrong);
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(wrong);
    into.push_back(item.get<std::string>());
  }
  return ok();
}

Status decodeMap(const json& value, std::string_view key,
                 std::map<std::string, std::string>& into) {
  if (!value.is_object()) return fail(fmt::format("MCP 服务字段 {} 应为对象", key));
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string()) return fail(fmt::format("MCP 服务字段 {} 的值应为文本", key));
    into.emplace(k, v.get<std::string>());
  }
  return ok();
}

Status decodeMember(const json& value, std::string_view key, McpServer& into) {
#define QV_DECODE_MEMBER(field, Type, flags, limits) \
  if (key == #field) return decode##Type(value, key, into.field);
  QV_MCP_INPUT_KEYS(QV_DECODE_MEMBER)
#undef QV_DECODE_MEMBER
  return ok();
}

// Whether a value breaks its key's limits.
bool exceeds(const std::string& text, const protocol::KeyLimits& limits) {
  return !protocol::fitsText(text, limits);
}

bool exceeds(const std::vector<std::string>& list, const protocol::KeyLimits& limits) {
  if (limits.maxItems != 0 && list.size() > limits.maxItems) return true;
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& item) { return exceeds(item, limits); });
}

bool exceeds(const std::map<std::string, std::string>& map, const protocol::KeyLimits& limits) {
  if (limits.maxItems != 0 && map.size() > limits.maxItems) return true;
  return std::any_of(map.begin(), map.end(), [&](const auto& kv) {
    return (limits.maxKeyBytes != 0 && kv.first.size() > limits.maxKeyBytes) ||
           exceeds(kv.second, limits);
  });
}

}  // namespace

Result<McpServer> McpServer::decode(const json& value) {
  if (!value.is_object()) return fail("MCP 服务应为对象");
  for (const auto& [key, v] : value.items()) {
    if (std::find(std::begin(kMcpKeys), std::end(kMcpKeys), key) == std::end(kMcpKeys))
      return fail(fmt::format("MCP 服务含有未知字段 {}，可用字段：{}", key, mcpKeyList()));
  }
#define QV_REQUIRE_MEMBER(field, Type, flags, limits)                  \
  if ((protocol::kRequired & (flags)) != 0 && !value.contains(#field)) \
    return fail(fmt::format("MCP 服务缺少字段 {}", #field));
  QV_MCP_INPUT_KEYS(QV_REQUIRE_MEMBER)
#undef QV_REQUIRE_MEMBER
  McpServer out;
  for (const auto& [key, v] : value.items()) QV_TRY(decodeMember(v, key, out));
  return out;
}

json McpServer::toJson() const {
  // nlohmann's object keeps its keys in ascending byte order.
  json out = json::object();
#define QV_ENCODE_MEMBER(field, Type, flags, limits) out[#field] = field;
  QV_MCP_INPUT_KEYS(QV_ENCODE_MEMBER)
#undef QV_ENCODE_MEMBER
  return out;
}

bool McpServer::too_large() const {
#define QV_MEMBER_EXCEEDS(field, Type, flags, limits) \
  if (exceeds(field, limits)) return true;
  QV_MCP_INPUT_KEYS(QV_MEMBER_EXCEEDS)
#undef QV_MEMBER_EXCEEDS
  return false;
}

}  // namespace qv::desktop
