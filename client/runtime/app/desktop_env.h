// The engine's real platform table, DesktopEnv, and the pieces it is built
// from, open to tests: the choice of the service origin, the guarded write,
// the edit test and the restore sequence.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/agent.h"
#include "core/core.h"
#include "runtime/platform/env.h"

namespace qv::installer {
class DesktopGateway;
}

namespace qv::runtime {

struct Machine;
class Platform;

// Builds the one table the engine uses, on the machine facts the engine
// read when it started. Fails only with "invalid test build origin".
Result<Env> DesktopEnv(std::shared_ptr<const Machine> machine);

// The service origin: builtIn when testBuildOrigin is empty; otherwise
// testBuildOrigin, which must be an http or https URL with a host, without
// user information, query or fragment, and with an empty path or "/" (one
// trailing "/" is removed), written as a browser writes it (base/url.h: in
// lower case, without a default port). Anything else fails with
// "invalid test build origin".
Result<std::string> chooseServiceOrigin(std::string_view testBuildOrigin, std::string_view builtIn);

using WriteFn =
    std::function<Status(core::Agent agent, const std::string& origin, const std::string& key)>;

// write(agent, origin, key) when origin equals tableOrigin byte for byte;
// otherwise "connection rejected" and nothing is written.
Status guardedWrite(const WriteFn& write, const std::string& tableOrigin, core::Agent agent,
                    const std::string& origin, const std::string& key);

// managed() || desktopApp(); the second is not asked when the first is true.
// An unbound test counts as "not edited".
bool editedTest(const std::function<bool()>& managed, const std::function<bool()>& desktopApp);

// The steps of the restore sequence. An unbound step has nothing to undo
// (the feature that would have written it is not in this build) and is
// skipped.
struct RestoreSteps {
  std::function<Status()> readGUIBackups;
  std::function<Result<bool>(bool force)> engineRestore;
  std::function<Status()> removePersistentToolPath;
  std::function<Status()> restoreDesktopGUI;
  std::function<Status()> restoreClaudeOnboarding;
  // Claude Code's own logins set aside while connected (the Console key of
  // its state file, the login file "一键修好" moved away).
  std::function<Status()> restoreClaudeLogins;
};

// Nothing is restored when the desktop app's backups cannot be read. The
// managed files are restored, then the PATH block is removed (only when that
// worked); the desktop app's files and the onboarding flag are put back in
// every case, and their failures take precedence; Claude Code's own logins
// come back after the onboarding flag.
Result<bool> restoreSequence(const RestoreSteps& steps, bool force);

// Puts back Claude Code's own logins the connection set aside: the Console
// key of its state file and the login file, where the platform's paths put
// them. Each is tried; the first failure is returned.
Status restoreClaudeLogins(const Platform& platform);

// Fills the table's catalog writers with the real ones: the agents' writers
// of core on paths and the desktop app's gateway, which is of the same home.
void setCatalogWriters(Env& env, const core::Paths& paths,
                       std::shared_ptr<installer::DesktopGateway> gateway);

}  // namespace qv::runtime
