/*
 * Turns an agent's command-line tool into records and launcher scripts and reads them back, with
 * the text rules that decide which versions, paths and checksums count. npmEntry finds the
 * executable of an installed package and returns an entry without a version, which the caller
 * fills in before encodeToolEntry makes a complete record. launcherScript and launcherNames both
 * build on execLine, so a script can later be matched against an entry. The code keeps no state
 * between calls.
 */
#include "installer/tool_entry.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>

#include "base/archive.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "installer/agent_vendor.h"
#include "installer/tool_archive.h"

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
  // Parts not given stay 0 and parts after the fourth are ignored, so "1.2" and "1.2.0.0.7" give
  // the same numbers. "v1.2.3-beta x" is cut at the space and reads as 1, 2, 0, 0, because
  // "3-beta" is not all digits.
  for (std::size_t part = 0; part < 4 && !v.empty(); ++part) {
    std::size_t dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    std::uint64_t n = 0;
    // Nineteen digits fit in 64 bits. A longer piece may wrap n below, but its value is then
    // dropped and counts as 0.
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
  // The views point into cleaned, so the caller must keep that string alive while using them.
  if (cleaned == ".") return {};
  return pathNames(cleaned);
}

// x in single quotes for sh; a quote inside becomes '"'"'.
std::string launcherQuoted(std::string_view x) {
  // Inside single quotes sh expands nothing, so "$" and backquotes stay literal. A quote cannot be
  // escaped there, so it's becomes 'it'"'"'s': close, add a quoted quote, open again.
  std::string out = "'";
  for (char c : x) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The line of a launcher that runs the entry with the caller's arguments.
std::string execLine(const ToolEntry& entry) {
  // exec replaces the shell, so signals and the exit status belong to the tool itself. "$@" keeps
  // each caller argument one word, even with spaces in it.
  std::string line = std::string("exec ").append(launcherQuoted(entry.program));
  for (const auto& arg : entry.args) line.append(" ").append(launcherQuoted(arg));
  line += " \"$@\"\n";
  return line;
}

}  // namespace

const char* cliProbeWord(CliProbe probe) {
  switch (probe) {
    case CliProbe::found:
      return "found";
    case CliProbe::unknown:
      return "unknown";
    case CliProbe::missing:
      break;
  }
  // Also the answer for a value outside the enum, which no case above takes.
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
  // An absent or null args means no arguments, which matches encodeToolEntry leaving the key out.
  // One element that is not a string rejects the whole entry.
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
  // The first differing part decides, by number and not by text: "1.10.0" is newer than "1.9.9"
  // because 10 > 9. Equal numbers are not newer.
  for (std::size_t i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

bool pathInside(std::string_view base, std::string_view path) {
  const std::string b = cleanPath(base);
  const std::string p = cleanPath(path);
  const bool bRooted = b.front() == '/';
  // A rooted and a relative path cannot be compared by their texts, so they never count as inside
  // one another.
  if (bRooted != (p.front() == '/')) return false;
  auto bp = cleanNames(b);
  auto pp = cleanNames(p);
  if (pp.size() < bp.size()) return false;
  // Comparing whole names keeps "/a/bc" out of "/a/b", which a plain prefix test would let in.
  for (std::size_t i = 0; i < bp.size(); ++i)
    if (bp[i] != pp[i]) return false;
  // A cleaned path climbs only at its start: what is left of it must not.
  return pp.size() == bp.size() || pp[bp.size()] != "..";
}

std::string toolRoot(const std::string& home) { return home + "/.quorvantix/tools"; }

std::optional<std::string> nodePlatform(const std::string& goos, const std::string& arch) {
  // Node.js archives say "x64" where the profile says "amd64"; "arm64" is the same in both.
  if (goos != "darwin" && goos != "linux") return std::nullopt;
  if (arch == "amd64") return goos + "-x64";
  if (arch == "arm64") return goos + "-arm64";
  return std::nullopt;
}

std::string packageName(core::Agent agent) { return std::string(agentVendor(agent).npmPackage); }

bool safeVersion(std::string_view v) {
  // The leading digit rules out "-x", which a command could read as an option, and "..", which
  // would climb in a path.
  if (v.empty() || v.size() > 64 || v.front() < '0' || v.front() > '9') return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Result<ToolEntry> npmEntry(const std::string& prefix, const std::string& node, core::Agent agent,
                           const std::string& /*platform*/) {
  const std::string folder = prefix + "/lib/node_modules/" + packageName(agent);
  const std::string manifest = folder + "/package.json";
  auto text = readFileText(manifest);
  // errno may still be 0 after a failed read, and ENOENT then stands in so the message names a
  // cause.
  if (!text) return fail(errnoText("open", manifest, errno ? errno : ENOENT));
  auto json = parseJson(*text);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail("package.json: not an object");
  auto bin = json->find("bin");
  std::string target;
  if (bin == json->end() || !(bin->is_string() || bin->is_object()))
    return fail("package.json: bin is neither a text nor an object");
  if (bin->is_string()) {
    target = bin->get<std::string>();
  } else if (auto member = bin->find(agentWord(agent)); member != bin->end()) {
    if (!member->is_string())
      return fail("package.json: bin." + agentWord(agent) + " is not a text");
    target = member->get<std::string>();
  }
  // Reached with an empty target also when bin is an object without a member for this agent.
  if (target.empty()) return fail("无效的命令行入口");
  auto path = confinedArchivePath(folder, target);
  // A bin that resolves to the package folder itself names no file to run, so it is refused like
  // one that leaves the folder.
  if (!path || *path == folder) return fail("无效的命令行入口");
  ToolEntry entry;
  if (path->ends_with(".js")) {
    entry.program = node;
    entry.args = {*path};
  } else {
    entry.program = *path;
  }
  return entry;
}

std::string launcherScript(const std::string& node, const ToolEntry& entry) {
  std::string script = "#!/bin/sh\n";
  // Lets child processes find the same node first. For /r/bin/node the line is export
  // PATH='/r/bin':"$PATH", where the old PATH is expanded when the launcher runs.
  if (!node.empty())
    script.append("export PATH=").append(launcherQuoted(parentFolder(node))).append(":\"$PATH\"\n");
  script += execLine(entry);
  return script;
}

bool launcherNames(std::string_view script, const ToolEntry& entry) {
  const std::string line = execLine(entry);
  // The newline before the line makes it match as a whole line; without a PATH line, the one
  // ending "#!/bin/sh" serves. The PATH line is not compared, so a different node folder still
  // matches.
  return script.starts_with("#!/bin/sh\n") && script.ends_with("\n" + line);
}

std::string checksumFor(std::string_view sums, std::string_view archive) {
  std::string digest;
  for (std::string_view line : textLines(sums)) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Blank lines and lines with more than two fields are skipped, so a name containing spaces
    // cannot match.
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == archive) digest = std::string(fields[0]);
  }
  return digest;
}

}  // namespace qv::installer
