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

bool valid_agent(std::string_view agent) { return agent == "claude" || agent == "codex"; }

std::size_t charCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool skill_dir_fits(std::string_view dir) { return dir.size() <= 256 && charCount(dir) <= 64; }

namespace {

constexpr std::array<std::string_view, 9> kMcpKeys = {"id",  "name", "type",    "command", "args",
                                                      "env", "url",  "headers", "cwd"};

std::string mcpKeyList() {
  std::string out;
  for (auto key : kMcpKeys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

Result<std::string> decodeText(const json& value, std::string_view key) {
  if (!value.is_string()) return fail(fmt::format("MCP 服务字段 {} 应为文本", key));
  return value.get<std::string>();
}

Result<std::map<std::string, std::string>> decodeMap(const json& value, std::string_view key) {
  if (!value.is_object()) return fail(fmt::format("MCP 服务字段 {} 应为对象", key));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string()) return fail(fmt::format("MCP 服务字段 {} 的值应为文本", key));
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

bool mapTooLarge(const std::map<std::string, std::string>& map) {
  if (map.size() > 32) return true;
  return std::any_of(map.begin(), map.end(), [](const auto& kv) {
    return kv.first.size() > 64 || kv.second.size() > 4096;
  });
}

}  // namespace

Result<McpServer> McpServer::decode(const json& value) {
  if (!value.is_object()) return fail("MCP 服务应为对象");
  for (const auto& [key, v] : value.items()) {
    if (std::find(kMcpKeys.begin(), kMcpKeys.end(), key) == kMcpKeys.end())
      return fail(fmt::format("MCP 服务含有未知字段 {}，可用字段：{}", key, mcpKeyList()));
  }
  for (std::string_view required : {"name", "type"}) {
    if (!value.contains(required)) return fail(fmt::format("MCP 服务缺少字段 {}", required));
  }
  McpServer out;
  for (const auto& [key, v] : value.items()) {
    if (key == "args") {
      if (!v.is_array()) return fail("MCP 服务字段 args 应为文本列表");
      for (const auto& item : v) {
        if (!item.is_string()) return fail("MCP 服务字段 args 应为文本列表");
        out.args.push_back(item.get<std::string>());
      }
    } else if (key == "env" || key == "headers") {
      QV_ASSIGN_OR_RETURN(auto map, decodeMap(v, key));
      (key == "env" ? out.env : out.headers) = std::move(map);
    } else {
      QV_ASSIGN_OR_RETURN(auto text, decodeText(v, key));
      if (key == "id")
        out.id = std::move(text);
      else if (key == "name")
        out.name = std::move(text);
      else if (key == "type")
        out.type = std::move(text);
      else if (key == "command")
        out.command = std::move(text);
      else if (key == "url")
        out.url = std::move(text);
      else if (key == "cwd")
        out.cwd = std::move(text);
    }
  }
  return out;
}

json McpServer::toJson() const {
  // nlohmann's object keeps its keys in ascending byte order.
  return {{"args", args}, {"command", command}, {"cwd", cwd},   {"env", env}, {"headers", headers},
          {"id", id},     {"name", name},       {"type", type}, {"url", url}};
}

bool McpServer::too_large() const {
  if (id.size() > 64 || name.size() > 40 || command.size() > 1024 || url.size() > 2048) return true;
  if (args.size() > 64) return true;
  if (std::any_of(args.begin(), args.end(), [](const auto& a) { return a.size() > 2048; }))
    return true;
  if (mapTooLarge(env)) return true;
  if (cwd.size() > 1024) return true;
  return mapTooLarge(headers);
}

}  // namespace qv::desktop
