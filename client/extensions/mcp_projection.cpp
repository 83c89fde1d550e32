#include "extensions/mcp_projection.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "core/core.h"
#include "core/user_files.h"
#include "core/writers.h"
#include "extensions/store_files.h"

namespace qv::extensions {

using core::JsonList;
using core::jsonObject;
using core::JsonValue;

namespace {

bool isRemote(const MCPServer& s) { return s.type == "http" || s.type == "sse"; }

JsonValue stringMapValue(const std::map<std::string, std::string>& map) {
  jsonObject o;
  for (const auto& [k, v] : map) o.set(k, JsonValue(v));
  return JsonValue(std::move(o));
}

// Numbers become doubles and objects sorted maps, so two documents compare
// equal exactly when they hold the same data.
nlohmann::json canonical(const JsonValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, core::JsonNumber>) {
          return std::strtod(x.literal.c_str(), nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, JsonList>) {
          nlohmann::json out = nlohmann::json::array();
          for (const auto& e : x) out.push_back(canonical(e));
          return out;
        } else {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& k : x.keys()) out[k] = canonical(*x.get(k));
          return out;
        }
      },
      v.v);
}

jsonObject sortedKeys(const jsonObject& o) {
  std::vector<std::string> keys = o.keys();
  std::sort(keys.begin(), keys.end());
  jsonObject out;
  for (const auto& k : keys) out.set(k, *o.get(k));
  return out;
}

Error notAnObject(const core::Paths& paths) {
  return Error("Claude 的配置文件 " + core::homeName(paths.Home, paths.ClaudeState()) +
               " 格式不正确，没有改动它");
}

// The names of mcp_servers that toml++ sees in the text, however they are
// written (quoted, dotted keys, inline tables, a lone sub-table). Text that
// does not parse gives none; the composed file is checked again before it
// is written.
std::set<std::string> tomlServerNames(const std::string& text) {
  std::set<std::string> names;
  try {
    toml::table doc = toml::parse(text);
    if (const toml::table* servers = doc["mcp_servers"].as_table()) {
      for (const auto& [key, value] : *servers) names.insert(std::string(key.str()));
    }
  } catch (const toml::parse_error&) {
  }
  return names;
}

using core::parsesAsTOML;

void writeTOMLTable(std::string& out, const std::string& header,
                    const std::map<std::string, std::string>& map) {
  if (map.empty()) return;
  out += '\n';
  out += header;
  out += '\n';
  for (const auto& [k, v] : map) out += k + " = " + core::tomlQuote(v) + "\n";
}

bool isMarker(std::string_view line, std::string_view marker) { return trimSpace(line) == marker; }

Status removeFile(const std::string& path) {
  if (::unlink(core::resolveLink(path).c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("remove", path, errno));
  return ok();
}

Status projectCodex(const core::Paths& paths, const MCPList& list, const MCPServer* old,
                    const MCPServer* added, bool removeIfEmpty) {
  const std::string path = paths.CodexConfig();
  core::ManagedFileLock lock(paths, path);
  QV_ASSIGN_OR_RETURN(std::string text, core::readText(path));
  CodexSplit split = splitCodexMCP(text);
  if (old) split.inside.erase(old->name);
  if (added) {
    if (split.outside.contains(added->name)) return fail(kNameTaken);
    split.inside.insert(added->name);
  }
  MCPList servers;
  for (const auto& s : list)
    if (!s.external && split.inside.contains(s.name)) servers.push_back(s);
  const std::string out = renderCodexMCP(split.user, servers);
  // A file Codex cannot read would cost the user every setting in it, the
  // connection included: such a text is never written.
  if (!parsesAsTOML(out)) return fail(kCodexWriteFailed);
  if (removeIfEmpty && out.empty()) {
    if (!removeFile(path)) return fail(kCodexWriteFailed);
    return ok();
  }
  if (!core::writeManagedFile(paths, path, out, 0600)) return fail(kCodexWriteFailed);
  return ok();
}

Status projectClaude(const core::Paths& paths, const MCPServer* old, const MCPServer* added,
                     bool removeIfEmpty) {
  const std::string path = paths.ClaudeState();
  core::ManagedFileLock lock(paths, path);
  QV_ASSIGN_OR_RETURN(ClaudeJSON doc, readClaudeJSON(paths));
  if (old) {
    const JsonValue* entry = doc.servers.get(old->name);
    if (entry && sameJSON(*entry, claudeEntry(*old))) doc.servers.del(old->name);
  }
  if (added) {
    const JsonValue entry = claudeEntry(*added);
    const JsonValue* current = doc.servers.get(added->name);
    if (current && !sameJSON(*current, entry)) return fail(kNameTaken);
    doc.servers.set(added->name, entry);
  }
  const bool nothingLeft =
      doc.servers.len() == 0 &&
      (doc.top.len() == 0 || (doc.top.len() == 1 && doc.top.get("mcpServers")));
  if (removeIfEmpty && nothingLeft) {
    if (!removeFile(path)) return fail(kClaudeWriteFailed);
    return ok();
  }
  // The file holds the servers' secrets: a new one is the user's alone.
  if (!core::writeManagedFile(paths, path, renderClaudeJSON(doc), 0600))
    return fail(kClaudeWriteFailed);
  return ok();
}

}  // namespace

Result<ClaudeJSON> readClaudeJSON(const core::Paths& paths) {
  ClaudeJSON doc;
  QV_ASSIGN_OR_RETURN(std::string text,
                      core::readText(paths.ClaudeState(), core::kClaudeStateLimit));
  if (trimSpace(text).empty()) return doc;
  auto parsed = core::parseJSON(text);
  if (!parsed) return fail(notAnObject(paths));
  if (std::holds_alternative<std::nullptr_t>(parsed->v)) return doc;
  if (!parsed->isObject()) return fail(notAnObject(paths));
  doc.top = std::move(parsed->object());
  if (const JsonValue* servers = doc.top.get("mcpServers");
      servers && !std::holds_alternative<std::nullptr_t>(servers->v)) {
    if (!servers->isObject()) return fail("Claude 的 MCP 设置格式不正确，没有改动它");
    doc.servers = servers->object();
  }
  return doc;
}

std::string renderClaudeJSON(const ClaudeJSON& doc) {
  jsonObject top = doc.top;
  top.set("mcpServers", JsonValue(sortedKeys(doc.servers)));
  std::string out;
  core::writeValue(out, JsonValue(sortedKeys(top)), 0, core::JsonEscape::kHTMLSafe);
  return out;
}

JsonValue claudeEntry(const MCPServer& s) {
  jsonObject e;
  if (isRemote(s)) {
    if (!s.headers.empty()) e.set("headers", stringMapValue(s.headers));
    e.set("type", JsonValue(s.type));
    e.set("url", JsonValue(s.url));
    return JsonValue(std::move(e));
  }
  JsonList args;
  for (const auto& a : s.args) args.emplace_back(a);
  e.set("args", JsonValue(std::move(args)));
  e.set("command", JsonValue(s.command));
  if (!s.cwd.empty()) e.set("cwd", JsonValue(s.cwd));
  if (!s.env.empty()) e.set("env", stringMapValue(s.env));
  e.set("type", JsonValue("stdio"));
  return JsonValue(std::move(e));
}

bool sameJSON(const JsonValue& a, const JsonValue& b) { return canonical(a) == canonical(b); }

CodexSplit splitCodexMCP(std::string_view text) {
  static const re2::RE2 kTable(R"re(^\s*\[\s*mcp_servers\.(?:"([^"]+)"|([A-Za-z0-9_-]+))\s*\])re");
  std::vector<std::string> lines;
  for (std::string_view line : textLines(text)) lines.emplace_back(line);
  // Where each opening marker's block ends; an opening marker with no closing
  // marker after it opens nothing.
  std::size_t lastEnd = std::string::npos;
  for (std::size_t k = lines.size(); k-- > 0;) {
    if (isMarker(lines[k], kMCPEnd)) {
      lastEnd = k;
      break;
    }
  }
  CodexSplit split;
  bool inside = false;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (isMarker(line, kMCPStart)) {
      if (lastEnd != std::string::npos && k < lastEnd) inside = true;
      continue;
    }
    if (isMarker(line, kMCPEnd)) {
      inside = false;
      continue;
    }
    std::string quoted, bare;
    const bool table = re2::RE2::PartialMatch(line, kTable, &quoted, &bare);
    const std::string name = quoted.empty() ? bare : quoted;
    if (inside) {
      if (table) split.inside.insert(name);
    } else {
      if (table) split.outside.insert(name);
      split.user.push_back(line);
    }
  }
  while (!split.user.empty() && trimSpace(split.user.back()).empty()) split.user.pop_back();
  std::string userText;
  for (const auto& line : split.user) userText += line + "\n";
  split.outside.merge(tomlServerNames(userText));
  return split;
}

std::string renderCodexMCP(const std::vector<std::string>& user, std::vector<MCPServer> servers) {
  std::string out;
  for (const auto& line : user) out += line + "\n";
  if (servers.empty()) return out;
  std::sort(servers.begin(), servers.end(),
            [](const MCPServer& a, const MCPServer& b) { return a.name < b.name; });
  if (!out.empty()) out += '\n';
  out += kMCPStart;
  out += '\n';
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += '\n';
    out += codexTable(servers[i]);
  }
  out += kMCPEnd;
  out += '\n';
  return out;
}

std::string codexTable(const MCPServer& s) {
  const std::string header = "[mcp_servers." + s.name;
  std::string out = header + "]\n";
  if (isRemote(s)) {
    out += "url = " + core::tomlQuote(s.url) + "\n";
    writeTOMLTable(out, header + ".http_headers]", s.headers);
    return out;
  }
  out += "command = " + core::tomlQuote(s.command) + "\n";
  out += "args = [";
  for (std::size_t i = 0; i < s.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::tomlQuote(s.args[i]);
  }
  out += "]\n";
  if (!s.cwd.empty()) out += "cwd = " + core::tomlQuote(s.cwd) + "\n";
  writeTOMLTable(out, header + ".env]", s.env);
  return out;
}

Result<MCPList> decorate(const core::Paths& paths, core::Agent agent, MCPList list) {
  std::set<std::string> names;
  for (const auto& s : list) names.insert(s.name);
  auto external = [](const std::string& name) {
    MCPServer e;
    e.id = "external-" + name;
    e.name = name;
    e.external = true;
    e.enabled = true;
    return e;
  };
  switch (agent) {
    case core::Agent::Codex: {
      QV_ASSIGN_OR_RETURN(std::string text, core::readText(paths.CodexConfig()));
      const CodexSplit split = splitCodexMCP(text);
      for (auto& s : list) {
        s.conflict = split.outside.contains(s.name);
        s.enabled = split.inside.contains(s.name) && !s.conflict;
      }
      for (const auto& name : split.outside)
        if (!names.contains(name)) list.push_back(external(name));
      return list;
    }
    case core::Agent::Claude: {
      QV_ASSIGN_OR_RETURN(ClaudeJSON doc, readClaudeJSON(paths));
      for (auto& s : list) {
        const JsonValue* entry = doc.servers.get(s.name);
        s.enabled = entry && sameJSON(*entry, claudeEntry(s));
        s.conflict = entry && !s.enabled;
      }
      std::vector<std::string> own = doc.servers.keys();
      std::sort(own.begin(), own.end());
      for (const auto& name : own)
        if (!names.contains(name)) list.push_back(external(name));
      return list;
    }
  }
  return list;
}

Status project(const core::Paths& paths, core::Agent agent, const MCPList& list,
               const MCPServer* old, const MCPServer* added, bool removeIfEmpty) {
  switch (agent) {
    case core::Agent::Codex:
      return projectCodex(paths, list, old, added, removeIfEmpty);
    case core::Agent::Claude:
      return projectClaude(paths, old, added, removeIfEmpty);
  }
  return ok();
}

}  // namespace qv::extensions
