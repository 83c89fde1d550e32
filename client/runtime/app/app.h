// App: the engine's one application state, and the one place that builds
// and wires its parts and the flows between them. Every state line publishes
// a freshly built DesktopState of it.
//
// The parts own their fields and locks: Screen (the view), Account (rows,
// wallet, usage, catalogs), Connection (the attempt, checks, tickets, client
// credential) and InstallTasks (tasks, update check, their threads). The
// flows hold references to the parts they use and keep no state of their
// own: the guarded reads, the model catalogs, the status refresh and the
// remote skills (account/), the support report (state/), the test message
// (service/), the install flow (install/), the relay calls and the connection
// flow (connection/). Each is built after the flows it uses.
//
// Lock order, wherever two are held at once: Connection's connectionMu (the
// step lock, which only Connection::runStep takes, around the step it runs),
// then the Account's lock, then Connection's own mu.
// The Screen's lock is a leaf: nothing is taken while it is held. The
// InstallTasks' locks are never held with another. No lock is held across a
// call to the relay service; the step lock is held across the local writes
// of a step (the agents' files, the catalogs).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "core/core.h"
#include "extensions/caches.h"
#include "extensions/mcp.h"
#include "extensions/prompts.h"
#include "extensions/skills.h"
#include "runtime/account/guarded_reads.h"
#include "runtime/account/model_catalogs.h"
#include "runtime/account/remote_skills.h"
#include "runtime/account/status_refresh.h"
#include "runtime/connection/flow.h"
#include "runtime/connection/relay_calls.h"
#include "runtime/install/install_flow.h"
#include "runtime/install/install_tasks.h"
#include "runtime/platform/env.h"
#include "runtime/platform/machine.h"
#include "runtime/service/settings.h"
#include "runtime/service/test_chat.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"
#include "runtime/state/screen.h"
#include "runtime/state/state.h"
#include "runtime/state/support_report.h"

namespace qv::runtime {

class Platform;

// The outcome of each step of a full restore.
struct RestoreOutcome {
  Status connections;
  Status mcp;
  Status skills;

  // The first failure in the order the steps ran; ok when none failed.
  Status first() const;
};

struct App : std::enable_shared_from_this<App> {
  // Built only by newApp.
  App(Env env, std::shared_ptr<const Machine> machine);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set once before serving starts, read-only afterwards.
  std::string appVersion;
  // Set once by newApp.
  std::string origin;
  Env env;
  // The machine facts the platform layer read when the engine started, and
  // the agents' files under its home. Every operation of the flows and of
  // the dispatcher takes the home from here, never from the environment.
  std::shared_ptr<const Machine> machine;
  // The platform layer on that machine (its work-folder store among it):
  // the table's (Env::platform) when it has one; paths is its paths().
  std::shared_ptr<const Platform> platform;
  core::Paths paths;
  // The MCP, prompt and skill lists the state object publishes.
  extensions::ExtensionCaches extensionCaches;
  // The home's MCP store, prompt libraries and skill library, each with its
  // own lock, built once on paths.
  extensions::MCPServerStore mcp;
  extensions::PromptLibrary prompts;
  extensions::SkillLibrary skillLibrary;
  // The support contact, its e-mail as the service last reported it.
  SupportContact supportContact;

  // The parts.
  Screen screen;
  InstallTasks installs;
  Connection connection;
  Account account;

  // The flows, each after the ones it uses.
  GuardedReads reads;
  ModelCatalogs catalogs;
  StatusRefresh status;
  RemoteSkills skills;
  SupportReport report;
  TestMessage chat;
  RelayCalls relay;
  InstallFlow install;
  ConnectionFlow flow;

  // Builds the state object: the view, then every account value (the
  // support report's among them), whether a client credential is stored and
  // the last check from one hold of the account's lock, then the other
  // parts' own locks one after another.
  DesktopState desktopState();

  // Restores the agents' configuration, then removes the engine's MCP
  // servers and turns off its skills in the agents' files. Every step runs
  // whatever failed before it, so one file that cannot be restored leaves no
  // key and no extension entry behind elsewhere; each step's outcome is
  // returned.
  RestoreOutcome restoreAll();
};

// The only constructor: env and origin from the table, the machine facts,
// the table's platform layer (else one built on the machine) and the paths
// under its home, the home view, empty parts. The caller sets appVersion.
std::shared_ptr<App> newApp(Env env, std::shared_ptr<const Machine> machine);

// n bytes of the cryptographic random source as 2n lower-case hex digits.
Result<std::string> randHex(std::size_t n);

// The uninstall restore: builds the platform table and an App on the
// machine facts, then restoreAll; the first failure is returned.
Status RestoreForUninstall(std::shared_ptr<const Machine> machine);

}  // namespace qv::runtime
