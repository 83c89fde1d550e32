#include "runtime/platform/login_shell.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/process.h"

namespace qv::runtime {
namespace {

constexpr char kCodexHome[] = "CODEX_HOME";
constexpr char kClaudeConfigDir[] = "CLAUDE_CONFIG_DIR";

// Only an absolute value names a folder the agents agree on.
std::string absoluteOrEmpty(const std::string& value) {
  return value.starts_with('/') ? value : std::string();
}

}  // namespace

Result<std::map<std::string, std::string>> askLoginShell(const LoginShellQuestion& question) {
  // Start-up files may print anything (greetings, motd); the answer is what
  // stands between two marks that no file can know beforehand.
  QV_ASSIGN_OR_RETURN(std::string nonce, randomHex(8));
  const std::string mark = "qv-env-" + nonce;
  // Plain commands that POSIX shells and fish read alike; `env -0` keeps
  // values with line breaks whole.
  const std::string command =
      fmt::format("command printf '%s' '{0}'; command env -0; command printf '%s' '{0}'", mark);
  RunOptions run;
  run.spawn.argv = {question.shell, "-i", "-l", "-c", command};
  run.spawn.env = question.env;
  run.spawn.cwd = question.cwd;
  run.spawn.pipeStdout = true;
  // No terminal: an interactive shell would otherwise take the terminal's
  // foreground from whoever started the engine.
  run.spawn.newSession = true;
  run.pipeInput = false;
  run.timeout = question.timeout;
  run.killGrace = std::chrono::milliseconds(0);
  run.drain = std::chrono::milliseconds(200);
  QV_ASSIGN_OR_RETURN(RunResult result, runProcess(std::move(run)));
  if (result.timedOut) return fail("login shell " + question.shell + " gave no answer in time");
  const std::size_t start = result.out.find(mark);
  const std::size_t end = result.out.rfind(mark);
  if (start == std::string::npos || end == start)
    return fail("login shell " + question.shell + " printed no environment");
  std::map<std::string, std::string> vars;
  std::string_view rest(result.out);
  rest = rest.substr(start + mark.size(), end - start - mark.size());
  while (!rest.empty()) {
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    std::string_view entry = rest.substr(0, nul);
    if (auto eq = entry.find('='); eq != std::string_view::npos && eq > 0)
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  return vars;
}

core::AgentDirs agentDirsFor(const Machine& machine,
                             const std::function<std::map<std::string, std::string>()>& exported) {
  core::AgentDirs dirs{absoluteOrEmpty(machine.codexHome),
                       absoluteOrEmpty(machine.claudeConfigDir)};
  // A variable the engine's environment has, even one that is not usable,
  // is the one the agent started beside the engine sees.
  if (!machine.codexHome.empty() && !machine.claudeConfigDir.empty()) return dirs;
  const auto vars = exported();
  auto from = [&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : absoluteOrEmpty(it->second);
  };
  if (machine.codexHome.empty()) dirs.CodexHome = from(kCodexHome);
  if (machine.claudeConfigDir.empty()) dirs.ClaudeConfigDir = from(kClaudeConfigDir);
  return dirs;
}

core::AgentDirs findAgentDirs(const Machine& machine, const std::vector<std::string>& engineEnv,
                              std::chrono::milliseconds timeout) {
  return agentDirsFor(machine, [&]() -> std::map<std::string, std::string> {
    if (!machine.shell.starts_with('/') || machine.home.empty()) return {};
    LoginShellQuestion q{
        .shell = machine.shell, .env = {}, .cwd = machine.home, .timeout = timeout};
    // The shell of the home the engine writes in, so its start-up files are
    // the ones read.
    for (const auto& e : engineEnv)
      if (!e.starts_with("HOME=")) q.env.push_back(e);
    q.env.push_back("HOME=" + machine.home);
    auto vars = askLoginShell(q);
    // Without an answer the agents' default folders stand, as they do for
    // an agent whose shell names none.
    return vars ? *vars : std::map<std::string, std::string>{};
  });
}

}  // namespace qv::runtime
