#include "runtime/platform/launch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtime/platform/open_target.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/workdir.h"

namespace qv::runtime {
namespace {

// Opens the script in the user's terminal. Only the start is waited for:
// the terminal window lives on after the action has finished.
Status openInTerminal(const Machine& machine, const std::string& script) {
  SpawnOptions spawn;
  spawn.argv = {"x-terminal-emulator", "-e", script};
  spawn.searchPath = machine.path;
  if (spawnDetached(spawn)) return ok();
  if (const std::string& term = machine.terminal; !term.empty()) {
    spawn.argv = {term, "-e", script};
    if (spawnDetached(spawn)) return ok();
  }
  return fail("没有找到可以打开的终端程序，请先安装一个终端（例如 xterm）后再试");
}

}  // namespace

std::string launchScript(core::Agent agent, const std::string& path, const std::string& workDir,
                         const std::string& folder) {
  std::string s = "#!/bin/sh\n";
  s += "export PATH=" + shellQuote(path) + "\n";
  switch (agent) {
    case core::Agent::Claude:
      break;
    case core::Agent::Codex:
      // Codex finds its relay key only through the key file.
      s += "[ -f \"$HOME/.quorvantix/codex.env\" ] && . \"$HOME/.quorvantix/codex.env\"\n";
      break;
  }
  s += "cd " + shellQuote(workDir) + " || cd \"$HOME\"\n";
  s += "rm -f -- \"$0\"\n";
  s += "rmdir -- " + shellQuote(folder) + "\n";
  s += "exec " + std::string(core::agentId(agent)) + "\n";
  return s;
}

Result<std::string> Platform::writeLaunchScript(core::Agent agent) const {
  std::string tmpl = machine_->tempFolder + "/quorvantix-launch-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(std::string("create launch folder: ") + std::strerror(errno));
  const std::string folder = tmpl;
  const std::string script = folder + "/" + std::string(core::agentId(agent)) + ".command";
  const std::string text =
      launchScript(agent, augmentedPath(), workFolders_.resolveLaunchWorkDir(), folder);
  QV_TRY(writeFileAtomic(script, text, 0700));
  return script;
}

Status Platform::launch(core::Agent agent, const std::string& /*key*/) const {
  QV_ASSIGN_OR_RETURN(std::string script, writeLaunchScript(agent));
  if (machine_->noOpen) return openTarget(script);
  return openInTerminal(*machine_, script);
}

}  // namespace qv::runtime
