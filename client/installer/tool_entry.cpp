#include "installer/tool_entry.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace qv::installer {
namespace {

// The four numbers of a version text.
std::array<std::uint64_t, 4> versionNumbers(std::string_view v) {
  v = trimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::size_t end = 0;
  while (end < v.size() && !std::isspace(static_cast<unsigned char>(v[end]))) ++end;
  v = v.substr(0, end);
  std::array<std::uint64_t, 4> out{};
  for (std::size_t part = 0; part < 4 && !v.empty(); ++part) {
    std::size_t dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    std::uint64_t n = 0;
    bool plain = !piece.empty() && piece.size() <= 19;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out[part] = plain ? n : 0;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// The names of a cleaned path; "." has none, so every path relative to it
// lies inside it.
std::vector<std::string_view> cleanNames(const std::string& cleaned) {
  if (cleaned == ".") return {};
  return pathNames(cleaned);
}

}  // namespace

bool knownAgent(const std::string& agent) { return agent == "claude" || agent == "codex"; }

const char* cliProbeWord(CliProbe probe) {
  switch (probe) {
    case CliProbe::found:
      return "found";
    case CliProbe::unknown:
      return "unknown";
    case CliProbe::missing:
      break;
  }
  return "missing";
}

std::string encodeToolEntry(const ToolEntry& entry) {
  JsonWriter w;
  w.beginObject().field("program", entry.program);
  if (!entry.args.empty()) w.key("args").stringList(entry.args);
  w.field("version", entry.version).endObject();
  return w.take();
}

std::optional<ToolEntry> decodeToolEntry(std::string_view text) {
  auto json = parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  ToolEntry entry;
  if (!readStringMember(*json, "program", entry.program) ||
      !readStringMember(*json, "version", entry.version))
    return std::nullopt;
  if (auto it = json->find("args"); it != json->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& arg : *it) {
      if (!arg.is_string()) return std::nullopt;
      entry.args.push_back(arg.get<std::string>());
    }
  }
  return entry;
}

bool newerVersion(std::string_view candidate, std::string_view current) {
  if (candidate.empty()) return false;
  if (current.empty()) return true;
  auto a = versionNumbers(candidate);
  auto b = versionNumbers(current);
  for (std::size_t i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

bool pathInside(std::string_view base, std::string_view path) {
  const std::string b = cleanPath(base);
  const std::string p = cleanPath(path);
  const bool bRooted = b.front() == '/';
  if (bRooted != (p.front() == '/')) return false;
  auto bp = cleanNames(b);
  auto pp = cleanNames(p);
  if (pp.size() < bp.size()) return false;
  for (std::size_t i = 0; i < bp.size(); ++i)
    if (bp[i] != pp[i]) return false;
  // A cleaned path climbs only at its start: what is left of it must not.
  return pp.size() == bp.size() || pp[bp.size()] != "..";
}

std::string toolRoot(const std::string& home) { return home + "/.quorvantix/tools"; }

}  // namespace qv::installer
