#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "base/files.h"
#include "base/machine_env.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/core.h"
#include "runtime/platform/login_shell.h"
#include "runtime/platform/mac_tools.h"
#include "runtime/platform/platform.h"

namespace qv::runtime {

namespace {

const char kClaudeKeychainService[] = "Claude Code-credentials";

std::string homeJoin(std::string home, std::string_view rel) {
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty()) return std::string(rel);
  return home + (home == "/" ? "" : "/") + std::string(rel);
}

// The agents' folders of the machine. Only a question to the login shell
// takes time, so only that runs on a thread of its own.
std::shared_ptr<const core::AgentFolders> agentFolders(std::shared_ptr<const Machine> machine,
                                                       std::vector<std::string> env) {
  const bool ask = (machine->codexHome.empty() || machine->claudeConfigDir.empty()) &&
                   machine->shell.starts_with('/') && !machine->home.empty();
  if (!ask)
    return std::make_shared<const core::AgentFolders>(
        agentDirsFor(*machine, [] { return std::map<std::string, std::string>{}; }));
  return std::make_shared<const core::AgentFolders>(
      [machine, env = std::move(env)] { return findAgentDirs(*machine, env); });
}

}  // namespace

Platform::Platform(std::shared_ptr<const Machine> machine, std::shared_ptr<MacTools> tools)
    : machine_(std::move(machine)),
      tools_(std::move(tools)),
      paths_{machine_->home, agentFolders(machine_, cmdEnv())},
      workFolders_(machine_->home) {}

const std::string& Platform::homeDir() const { return machine_->home; }

// A bare name is looked up through the engine's own PATH, as the machine's
// facts hold it.
int Platform::runQuiet(const std::string& path, const std::vector<std::string>& args) const {
  RunOptions run;
  run.spawn.argv.push_back(path);
  run.spawn.argv.insert(run.spawn.argv.end(), args.begin(), args.end());
  run.spawn.searchPath = machine_->path;
  run.spawn.newProcessGroup = false;
  auto result = runProcess(std::move(run));
  if (!result || result->exitCode < 0) return -1;
  return result->exitCode;
}

Machine readMachine() {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  const MachineEnv base = processMachineEnv();
  Machine m;
  m.userHome = get("HOME");
  m.home = get("RELAY_HOME");
  if (m.home.empty()) m.home = m.userHome;
  m.userProfile = get("USERPROFILE");
  m.xdgConfigHome = get("XDG_CONFIG_HOME");
  m.path = base.path;
  m.shell = get("SHELL");
  m.codexHome = get("CODEX_HOME");
  m.claudeConfigDir = get("CLAUDE_CONFIG_DIR");
  m.terminal = get("TERMINAL");
  m.tempFolder = base.tempDir;
  m.proxy = base.proxy;
  m.testCaFile = base.testCaFile;
  // A test switch: a build without a test origin has no name for it and
  // always opens what it is asked to.
  if constexpr (build::kTestNoOpenEnv[0] != '\0') m.noOpen = get(build::kTestNoOpenEnv) == "1";
  return m;
}

std::pair<std::string, bool> Platform::configuredSecret(core::Agent agent,
                                                        const std::string& origin) const {
  switch (agent) {
    case core::Agent::Claude:
      return claudeSecret(paths_, origin);
    case core::Agent::Codex:
      return codexSecret(paths_, origin);
  }
  return {"", false};
}

bool Platform::provisionalConfigured(core::Agent agent, const std::string& origin) const {
  if (paths_.Agents && !paths_.Agents->ready()) {
    const core::Paths known{machine_->home,
                            std::make_shared<const core::AgentFolders>(agentDirsFor(
                                *machine_, [] { return std::map<std::string, std::string>{}; }))};
    return agent == core::Agent::Claude ? claudeSecret(known, origin).second
                                        : codexSecret(known, origin).second;
  }
  return configuredSecret(agent, origin).second;
}

std::pair<std::string, bool> Platform::claudeSecret(const core::Paths& paths,
                                                    const std::string& origin) const {
  const std::pair<std::string, bool> no{"", false};
  auto text = readFileText(paths.ClaudeSettings(), core::kAgentFileLimit);
  if (!text) return no;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return no;
  auto env = doc.find("env");
  if (env == doc.end() || !env->is_object()) return no;
  std::string base;
  if (auto b = env->find("ANTHROPIC_BASE_URL"); b != env->end() && b->is_string())
    base = b->get<std::string>();
  if (base.ends_with('/')) base.pop_back();
  std::string key;
  auto token = env->find("ANTHROPIC_AUTH_TOKEN");
  if (token != env->end() && token->is_string() && !token->get<std::string>().empty()) {
    key = token->get<std::string>();
  } else if (auto api = env->find("ANTHROPIC_API_KEY"); api != env->end() && api->is_string()) {
    key = api->get<std::string>();
  }
  if (base == origin && !key.empty()) return {key, true};
  return no;
}

std::pair<std::string, bool> Platform::codexSecret(const core::Paths& paths,
                                                   const std::string& origin) const {
  const std::pair<std::string, bool> no{"", false};
  auto config = readFileText(paths.CodexConfig(), core::kAgentFileLimit);
  auto env = readFileText(homeJoin(machine_->home, ".quorvantix/codex.env"), core::kAgentFileLimit);
  if (!config || !env) return no;
  if (config->find("# quorvantix-provider-start") == std::string::npos) return no;
  if (config->find(origin + "/v1") == std::string::npos) return no;
  static constexpr std::string_view prefix = "export QUORVANTIX_CODEX_KEY='";
  std::istringstream lines(*env);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(prefix)) continue;
    auto close = line.find('\'', prefix.size());
    if (close == std::string::npos) continue;
    std::string key = line.substr(prefix.size(), close - prefix.size());
    if (key.empty()) return no;
    return {key, true};
  }
  return no;
}

std::string Platform::claudeCredFile() const {
  return core::joinPath(paths_.ClaudeDir(), ".credentials.json");
}

bool Platform::claudeFileLogin() const {
  struct stat st {};
  return lstat(claudeCredFile().c_str(), &st) == 0;
}

std::string Platform::claudeLoginRecord() const {
  return homeJoin(machine_->home, ".quorvantix/claude-credentials.json");
}

Status Platform::setAsideClaudeLogin() const {
  const std::string file = claudeCredFile();
  QV_ASSIGN_OR_RETURN(auto login, readFile(file));
  if (!login) return ok();
  QV_TRY(makeDirs(homeJoin(machine_->home, ".quorvantix"), 0700));
  // A record of an earlier logout gives way to the login the user made
  // since: that is the one they would want back.
  QV_TRY(writeFileAtomic(claudeLoginRecord(), *login, 0600));
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("unlink", file, errno));
  return ok();
}

Status Platform::putBackClaudeLogin() const {
  const std::string record = claudeLoginRecord();
  QV_ASSIGN_OR_RETURN(auto login, readFile(record, Links::kRefuse));
  if (!login) return ok();
  if (!claudeFileLogin()) {
    QV_TRY(makeDirs(paths_.ClaudeDir(), 0700));
    // Claude Code keeps its login owner-only, as it is written back here.
    QV_TRY(writeFileAtomic(claudeCredFile(), *login, 0600));
  }
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("unlink", record, errno));
  return ok();
}

bool Platform::officialLogin(core::Agent agent) const {
  switch (agent) {
    case core::Agent::Claude:
      break;
    case core::Agent::Codex:
      return false;
  }
  if (claudeFileLogin()) return true;
  return tools_->security({"find-generic-password", "-s", kClaudeKeychainService}) == 0;
}

Status Platform::logout(core::Agent agent) const {
  switch (agent) {
    case core::Agent::Claude:
      break;
    case core::Agent::Codex:
      return ok();
  }
  if (!setAsideClaudeLogin()) {
    // Deleting the file without its copy would lose the user's login for
    // good, so it stays and the logout fails.
    return fail("没能退出 Claude Code 的官方账号，请在 Claude Code 里手动退出后再修复");
  }
  bool keychainFailed = false;
  bool allDeleted = false;
  for (int i = 0; i < 5; ++i) {
    int rc = tools_->security({"delete-generic-password", "-s", kClaudeKeychainService});
    if (rc == 0) continue;
    keychainFailed = rc != kSecurityItemNotFound;
    allDeleted = !keychainFailed;
    break;
  }
  // Five copies were deleted and the loop ran out: make sure none is left.
  if (!keychainFailed && !allDeleted &&
      tools_->security({"find-generic-password", "-s", kClaudeKeychainService}) !=
          kSecurityItemNotFound)
    keychainFailed = true;
  if (claudeFileLogin() || keychainFailed)
    return fail("没能退出 Claude Code 的官方账号，请在 Claude Code 里手动退出后再修复");
  return ok();
}

bool Platform::running(core::Agent agent) const {
  // Only the agents' own names ever reach pgrep, so nothing from outside can
  // become one of its options. Only this user's processes count: another
  // user's agent on the same machine does not hold this user's launch or
  // edits back.
  return runQuiet("pgrep",
                  {"-u", std::to_string(::getuid()), "-x", std::string(core::agentId(agent))}) == 0;
}

std::string osLabelFrom(std::string_view name, std::string_view version) {
  std::string v(trimSpace(version));
  if (v.empty()) return std::string(name);
  return std::string(name) + " " + v;
}

std::string buildGOOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "";
#endif
}

std::string deviceOSLabel(std::string_view goos) {
  if (goos == "darwin") return "mac";
  if (goos == "linux") return "linux";
  if (goos == "windows") return "windows";
  return "";
}

std::string platformOSLabelFrom(const std::vector<std::string>& releaseFiles) {
  // The distribution names itself and its release in os-release; the first
  // file that can be read is the one that counts.
  std::optional<std::string> text;
  for (const auto& file : releaseFiles) {
    if (auto t = readFileText(file)) {
      text = std::move(*t);
      break;
    }
  }
  if (!text) return "macOS";
  std::string name, version;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string k(trimSpace(line.substr(0, eq))), v(trimSpace(line.substr(eq + 1)));
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      v = v.substr(1, v.size() - 2);
    } else if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      // Inside double quotes a backslash escapes the next character.
      std::string plain;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        plain.push_back(v[i]);
      }
      v = plain;
    }
    if (k == "NAME") name = v;
    if (k == "VERSION_ID") version = v;
  }
  // os-release itself defines "Linux" as the name when the file gives none.
  if (name.empty()) name = "Linux";
  return osLabelFrom(name, version);
}

std::string platformOSLabel() {
  return platformOSLabelFrom({"/etc/os-release", "/usr/lib/os-release"});
}

}  // namespace qv::runtime
