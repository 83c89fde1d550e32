// The managed command-line tool of an agent as the tools tree records it,
// and the small rules every part of the installer judges tools by: the
// package names, safe versions, launcher scripts, version order and paths
// inside the tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/agent.h"

namespace qv::installer {

// The managed command-line tool of an agent, as <root>/<agent>/active.json
// holds it (compact, keys in this order, args left out when empty).
struct ToolEntry {
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;  // put before the caller's arguments
  std::string version;
  bool operator==(const ToolEntry&) const = default;
};

// The compact JSON text of an entry.
std::string encodeToolEntry(const ToolEntry& entry);
// The entry of a JSON text; nothing when it does not decode as one.
std::optional<ToolEntry> decodeToolEntry(std::string_view text);

// Versions longer than this in a state file discard the whole file, and a
// probe keeps no more of the version it reads.
inline constexpr std::size_t kMaxVersion = 100;

// The agent's word as a string, for the folder and file names of the tools
// tree and the records on disk, which have always used it.
inline std::string agentWord(core::Agent agent) { return std::string(core::agentId(agent)); }

// The npm package of an agent's command-line tool.
std::string packageName(core::Agent agent);

// 1 to 64 bytes, a digit first, then only ASCII letters, digits, ".", "-"
// and "+": a version that may become part of a path and a command line.
bool safeVersion(std::string_view version);

// The entry of an agent's tool as npm laid it out under prefix: the bin of
// <prefix>/lib/node_modules/<package>/package.json (a text, or the member
// named like the agent), kept inside the package folder. A script ending in
// .js runs with node. Fails with "无效的命令行入口" for a bin that leaves
// the folder or is empty. platform is the profile's system name.
Result<ToolEntry> npmEntry(const std::string& prefix, const std::string& node, core::Agent agent,
                           const std::string& platform);

// The launcher script of an entry: sh, the private runtime's folder put in
// front of the PATH when node is known, then exec of the entry with the
// caller's arguments. Every value is single-quoted.
std::string launcherScript(const std::string& node, const ToolEntry& entry);
// Whether a launcher script's last line runs exactly the entry.
bool launcherNames(std::string_view script, const ToolEntry& entry);

// The expected SHA-256 of archive in a SHASUMS256.txt text: the first field
// of the last line whose two fields name it (a leading "*" dropped), or
// empty when there is none.
std::string checksumFor(std::string_view sums, std::string_view archive);

// What the registry says of a package's newest version; only version is
// used once it has been checked.
struct NpmRelease {
  std::string name;
  std::string version;
  std::string tarball;
};

// The Node.js archive platform of a profile: "darwin-x64", "linux-arm64";
// nothing for a system or processor Node.js is not fetched for.
std::optional<std::string> nodePlatform(const std::string& goos, const std::string& arch);

// The result of one command-line probe; the words are its text form.
enum class CliProbe { missing = 0, found = 1, unknown = 2 };
const char* cliProbeWord(CliProbe probe);

// Whether the version candidate is newer than current: both read as four
// decimal numbers (a leading "v" dropped, the first word split at ".", a part
// that is no plain number counts as 0). An empty candidate is never newer;
// any candidate is newer than an empty current.
bool newerVersion(std::string_view candidate, std::string_view current);

// Whether path lies in base or is base itself, judged on the cleaned texts.
bool pathInside(std::string_view base, std::string_view path);

// <home>/.quorvantix/tools.
std::string toolRoot(const std::string& home);

}  // namespace qv::installer
