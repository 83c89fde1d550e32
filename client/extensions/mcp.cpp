// The MCP store: validation, ids and the list operations, each under the
// store's own lock.
#include "extensions/mcp.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "extensions/mcp_projection.h"
#include "extensions/store_files.h"

namespace qv::extensions {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr char kMcpCorrupt[] = "MCP 记录已损坏，原文件未改动";
constexpr char kMcpNotFound[] = "没有找到这个 MCP 服务";

std::string mcpStore(const core::Paths& paths, core::Agent agent) {
  return storePath(paths.Home, "mcp", agent);
}

// Valid UTF-8, no NUL, at most max bytes.
bool cleanText(std::string_view s, std::size_t max) {
  return s.size() <= max && s.find('\0') == std::string_view::npos && validUTF8(s);
}

bool takeString(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool takeBool(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() || it->is_boolean();
}

bool takeMap(const nlohmann::json& o, const char* key, std::map<std::string, std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

bool takeList(const nlohmann::json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

Result<MCPList> loadMCP(const core::Paths& paths, core::Agent agent) {
  QV_ASSIGN_OR_RETURN(const Json doc, loadStoreArray(mcpStore(paths, agent), kMcpCorrupt, true));
  MCPList list;
  for (const auto& o : doc) {
    MCPServer s;
    const bool good = o.is_object() && takeString(o, "id", s.id) && takeString(o, "name", s.name) &&
                      takeString(o, "type", s.type) && takeString(o, "command", s.command) &&
                      takeList(o, "args", s.args) && takeMap(o, "env", s.env) &&
                      takeString(o, "url", s.url) && takeMap(o, "headers", s.headers) &&
                      takeString(o, "cwd", s.cwd) && takeBool(o, "enabled") &&
                      takeBool(o, "conflict") && takeBool(o, "external");
    if (!good) return fail(kMcpCorrupt);
    list.push_back(std::move(s));
  }
  return list;
}

Status saveMCP(const core::Paths& paths, core::Agent agent, const MCPList& list) {
  Ordered out = Ordered::array();
  for (const auto& s : list) {
    if (s.external) continue;
    Ordered o = Ordered::object();
    o["id"] = s.id;
    o["name"] = s.name;
    o["type"] = s.type;
    if (!s.command.empty()) o["command"] = s.command;
    if (!s.args.empty()) o["args"] = s.args;
    if (!s.env.empty()) o["env"] = s.env;
    if (!s.url.empty()) o["url"] = s.url;
    if (!s.headers.empty()) o["headers"] = s.headers;
    if (!s.cwd.empty()) o["cwd"] = s.cwd;
    o["enabled"] = false;
    out.push_back(std::move(o));
  }
  return writeStore(mcpStore(paths, agent),
                    out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The list as the state object would carry it, within its budget.
Status checkBudget(const MCPList& list) {
  JsonWriter w;
  w.records(maskMCP(list));
  if (w.str().size() > kMCPListBudget)
    return fail("MCP 服务的内容太多，界面显示不下，请先删掉一些或缩短参数再保存");
  return ok();
}

// The stored servers and their decorated copy, for an agent the extensions know.
struct Loaded {
  MCPList stored;
  MCPList decorated;
};
Result<Loaded> load(const core::Paths& paths, core::Agent agent) {
  Loaded l;
  QV_ASSIGN_OR_RETURN(l.stored, loadMCP(paths, agent));
  QV_ASSIGN_OR_RETURN(l.decorated, decorate(paths, agent, l.stored));
  return l;
}

// The position of the stored, non-external server with the id.
std::optional<std::size_t> findStored(const MCPList& decorated, const std::string& id) {
  for (std::size_t i = 0; i < decorated.size(); ++i)
    if (!decorated[i].external && decorated[i].id == id) return i;
  return std::nullopt;
}

// For an edit: a key sent with an empty value keeps the stored value.
void keepSentEmpty(std::map<std::string, std::string>& incoming,
                   const std::map<std::string, std::string>& stored) {
  for (auto& [k, v] : incoming) {
    if (!v.empty()) continue;
    if (auto it = stored.find(k); it != stored.end()) v = it->second;
  }
}

}  // namespace

Status validateMCP(const MCPServer& s) {
  static const re2::RE2 kName("[A-Za-z0-9_-]{1,40}");
  static const re2::RE2 kEnvName("[A-Za-z_][A-Za-z0-9_]{0,63}");
  static const re2::RE2 kHeaderName("[A-Za-z0-9-]{1,64}");
  if (!re2::RE2::FullMatch(s.name, kName))
    return fail("名称只能用英文字母、数字、- 和 _，不超过 40 个字符");
  if (s.type != "stdio" && s.type != "http" && s.type != "sse")
    return fail("请选择本地命令、HTTP 或 SSE");
  if (s.type == "stdio") {
    if (trimSpace(s.command).empty() || !cleanText(s.command, 1024))
      return fail("请填写要运行的命令");
    if (s.args.size() > 64) return fail("参数太多");
    for (const auto& a : s.args)
      if (!cleanText(a, 2048)) return fail("参数无效");
    if (!cleanText(s.cwd, 1024)) return fail("工作目录无效");
  } else {
    const bool scheme = s.url.starts_with("https://") || s.url.starts_with("http://");
    if (!scheme || !cleanText(s.url, 2048) || s.url.find_first_of(" \t\r\n") != std::string::npos)
      return fail("请填写以 http:// 或 https:// 开头的地址");
    if (s.headers.size() > 32) return fail("请求头太多");
    for (const auto& [k, v] : s.headers) {
      if (!re2::RE2::FullMatch(k, kHeaderName) || !cleanText(v, 4096) ||
          v.find_first_of("\r\n") != std::string::npos)
        return fail("请求头名称或值无效");
    }
  }
  if (s.env.size() > 32) return fail("环境变量太多");
  for (const auto& [k, v] : s.env) {
    if (!re2::RE2::FullMatch(k, kEnvName) || !cleanText(v, 4096)) return fail("环境变量名或值无效");
  }
  return ok();
}

Result<std::string> newPromptID(std::string_view prefix) {
  QV_ASSIGN_OR_RETURN(std::string hex, randomHex(6));
  return std::string(prefix) + hex;
}

Result<MCPList> MCPServerStore::ListMCP(core::Agent agent) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(Loaded l, load(paths_, agent));
  return l.decorated;
}

Result<MCPList> MCPServerStore::SaveMCP(core::Agent agent, MCPServer s) {
  std::lock_guard lock(mu_);
  s.name = std::string(trimSpace(s.name));
  s.command = std::string(trimSpace(s.command));
  s.url = std::string(trimSpace(s.url));
  s.cwd = std::string(trimSpace(s.cwd));
  s.enabled = s.conflict = s.external = false;
  if (s.type == "http" || s.type == "sse") {
    s.command.clear();
    s.args.clear();
    s.env.clear();
    s.cwd.clear();
  } else {
    s.url.clear();
    s.headers.clear();
  }
  QV_TRY(validateMCP(s));
  QV_ASSIGN_OR_RETURN(Loaded l, load(paths_, agent));
  for (const auto& e : l.decorated)
    if (e.name == s.name && e.id != s.id) return fail("已经有同名的 MCP 服务");

  MCPList externals;
  for (const auto& e : l.decorated)
    if (e.external) externals.push_back(e);
  auto budget = [&](const MCPList& stored) {
    MCPList published = stored;
    published.insert(published.end(), externals.begin(), externals.end());
    return checkBudget(published);
  };

  if (s.id.empty()) {
    if (l.stored.size() >= kMaxMCPServers) return fail("MCP 服务太多了，请先删掉一些");
    QV_ASSIGN_OR_RETURN(s.id, newPromptID("m-"));
    l.stored.push_back(s);
    QV_TRY(budget(l.stored));
  } else {
    const auto at = findStored(l.decorated, s.id);
    if (!at) return fail(kMcpNotFound);
    const MCPServer old = l.decorated[*at];
    keepSentEmpty(s.env, old.env);
    keepSentEmpty(s.headers, old.headers);
    l.stored[*at] = s;
    QV_TRY(budget(l.stored));
    if (old.enabled) QV_TRY(project(paths_, agent, l.stored, &old, &s));
  }
  QV_TRY(saveMCP(paths_, agent, l.stored));
  return decorate(paths_, agent, l.stored);
}

Result<MCPList> MCPServerStore::SetMCPEnabled(core::Agent agent, const std::string& id, bool on) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(Loaded l, load(paths_, agent));
  const auto at = findStored(l.decorated, id);
  if (!at) return fail(kMcpNotFound);
  const MCPServer& server = l.decorated[*at];
  if (on && !server.enabled) QV_TRY(project(paths_, agent, l.stored, nullptr, &server));
  if (!on && server.enabled) QV_TRY(project(paths_, agent, l.stored, &server, nullptr));
  return decorate(paths_, agent, l.stored);
}

Result<MCPList> MCPServerStore::DeleteMCP(core::Agent agent, const std::string& id) {
  std::lock_guard lock(mu_);
  QV_ASSIGN_OR_RETURN(Loaded l, load(paths_, agent));
  const auto at = findStored(l.decorated, id);
  if (!at) return fail(kMcpNotFound);
  const MCPServer server = l.decorated[*at];
  l.stored.erase(l.stored.begin() + static_cast<std::ptrdiff_t>(*at));
  if (server.enabled) QV_TRY(project(paths_, agent, l.stored, &server, nullptr));
  QV_TRY(saveMCP(paths_, agent, l.stored));
  return decorate(paths_, agent, l.stored);
}

Status MCPServerStore::clearMCP() {
  std::lock_guard lock(mu_);
  for (core::Agent agent : core::kAllAgents) {
    QV_ASSIGN_OR_RETURN(Loaded l, load(paths_, agent));
    for (const auto& s : l.decorated) {
      if (s.external || !s.enabled) continue;
      QV_TRY(project(paths_, agent, l.stored, &s, nullptr, /*removeIfEmpty=*/true));
    }
  }
  return ok();
}

}  // namespace qv::extensions
