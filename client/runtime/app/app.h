// App: the engine's one application state, and the one place that builds
// and wires its parts and the flows between them. Every state line publishes
// a freshly built DesktopState of it.
//
// The parts own their fields and locks: Screen (the view), Account (rows,
// wallet, usage, catalogs), Connection (the attempt, checks, tickets, client
// credential) and InstallTasks (tasks, update check, their threads). The
// flows hold references to the parts they use and to the one FlowContext
// (the platform table with its origin, the machine, the platform layer, the
// paths) and keep no state of their own: the guarded reads, the model
// catalogs, the status refresh, the remote skills and the test message
// (account/), the support report (state/), the install flow (install/),
// the relay calls and the connection flow (connection/). Each is built after
// the flows it uses. Parts and flows are private: the dispatcher's handlers
// reach them through App's operations below.
//
// Lock order, wherever two are held at once: Connection's connectionMu (the
// step lock, which only Connection::runStep takes, around the step it runs),
// then the Account's lock, then Connection's own mu.
// The Screen's lock is a leaf: nothing is taken while it is held. The
// InstallTasks' locks are never held with another. No lock is held across a
// call to the relay service; the step lock is held across the local writes
// of a step (the agents' files, the catalogs).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
#include "runtime/account/test_chat.h"
#include "runtime/connection/flow.h"
#include "runtime/connection/relay_calls.h"
#include "runtime/install/install_flow.h"
#include "runtime/install/install_tasks.h"
#include "runtime/platform/flow_context.h"
#include "runtime/platform/machine.h"
#include "runtime/service/settings.h"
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

class App : public std::enable_shared_from_this<App> {
 public:
  // Built only by newApp.
  App(Env env, std::shared_ptr<const Machine> machine);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set once before serving starts: the version the state object and the
  // support report name.
  void setAppVersion(std::string version);

  // The platform table, its origin, the machine facts the platform layer
  // read when the engine started, that layer (its work-folder store among
  // it) and the agents' paths under the machine's home. Every operation of
  // the flows and of the dispatcher takes the home from here, never from
  // the environment.
  const FlowContext& context() const { return context_; }

  // Builds the state object: the view, then every account value (the
  // support report's among them), whether a client credential is stored and
  // the last check from one hold of the account's lock, then the other
  // parts' own locks one after another.
  DesktopState desktopState();

  // The view shown, and a new one.
  View view();
  void show(View v);

  // The connection actions, each run to its end by the connection flow
  // (ConnectionFlow's operations of the same names): a reconnect from the
  // client credential; a well-formed ticket of a link; the answer to a
  // link's move to another account (refused unless its confirmation shows);
  // a repair, logoutConfirmed when the request is a confirmed logout-confirm
  // (a failed logout returns its error); the stored key checked again.
  void reconnect(core::Agent agent);
  void connectTicket(core::Agent agent, const std::string& ticket);
  Status answerAccountMove(core::Agent agent, bool confirm);
  Status repair(core::Agent agent, bool logoutConfirmed);
  void recheck(core::Agent agent);

  // What the protocol server does beside the dispatcher: the guarded read a
  // usage-load or catalog-load request reserves (others come back as they
  // were); the rows shown before the first refresh; an install cancelled
  // (every one without an agent); at the end, every install cancelled and
  // the running ones given one shared wait to finish.
  DesktopRequest reserveRead(DesktopRequest request);
  void addRows(std::vector<AgentStatus> rows);
  void cancelInstalls(std::optional<core::Agent> agent);
  void stopInstalls(std::chrono::milliseconds wait);

  // Home: a link's held move to another account is declined, its key
  // forgotten, and the home view shown.
  void goHome();
  // Each connected agent's connection checked and its catalog loaded where
  // none is stored (outcomes land in the state object), then the rows.
  void refresh();
  // The support view with the contact and the report; refused without a
  // contact, nothing while a busy view shows.
  Status showSupport();
  // Whether the account's workspace is a team's.
  bool inTeamWorkspace();
  // The account data and the connection checks forgotten in one hold of
  // both, the account's lock first, so no state line shows the old account
  // beside the cleared connection.
  void forgetAccount();

  // The rows refreshed: all of them, or only the local probes after an
  // install.
  void refreshStatus();
  void refreshLocalStatus();

  // The guarded reads of a reserved request: usage, an agent's catalog, the
  // remote skill catalog (the asked agent's key first, then the other's).
  Status loadUsage(const std::string& range, const DesktopRead& read);
  Status loadCatalog(const DesktopRead& read);
  Status loadSkillCatalog(core::Agent agent);

  // The agent's catalog fetched and applied now, expecting key; the second
  // returns the notice of a changed model. Failures change nothing.
  void syncCatalog(core::Agent agent, const std::string& key);
  std::string syncCatalogWithNotice(core::Agent agent, const std::string& key);
  // The catalogs of the connected agents other than except that have none.
  void reloadOtherCatalogs(core::Agent except);
  // The tier switch; the label of the line now in force.
  Result<std::string> switchTier(core::Agent agent, const std::string& tier);
  // The user's default model: the catalog applied under prefs, prefs and the
  // catalog stored, as one connection step (ModelCatalogs::storeChosenCatalog).
  Status chooseModel(core::Agent agent, const std::string& key, DesktopCatalogPayload catalog,
                     const ModelPrefs& prefs);

  // Installs: the background check for newer tool versions, an install run
  // now, an install started as a background task.
  void startUpdateCheck();
  Status installNow(core::Agent agent, installer::Component component);
  Status startInstall(core::Agent agent, installer::Component component);

  // The real test message through the agent's key.
  Result<ChatProbe> testChat(core::Agent agent);

  // The agent's MCP servers, prompts and skills: each operation changes the
  // home's store and, when it succeeds, publishes the agent's list it
  // returns in the state object; a failure publishes nothing.
  Status listMCP(core::Agent agent);
  Status saveMCP(core::Agent agent, extensions::MCPServer server);
  Status setMCPEnabled(core::Agent agent, const std::string& id, bool on);
  Status deleteMCP(core::Agent agent, const std::string& id);
  Status listPrompts(core::Agent agent);
  Status savePrompt(core::Agent agent, const std::string& id, const std::string& name,
                    const std::string& content);
  Status enablePrompt(core::Agent agent, const std::string& id);
  Status deletePrompt(core::Agent agent, const std::string& id);
  Status listSkills(core::Agent agent);
  Status importSkill(core::Agent agent, const std::string& dir);
  Status importSkillZip(core::Agent agent, const std::string& zip);
  Status installRemoteSkill(core::Agent agent, const std::string& slug);
  Status setSkillEnabled(core::Agent agent, const std::string& dir, bool on);
  Status deleteSkill(core::Agent agent, const std::string& dir);

  // Restores the agents' configuration, then removes the engine's MCP
  // servers and turns off its skills in the agents' files. Every step runs
  // whatever failed before it, so one file that cannot be restored leaves no
  // key and no extension entry behind elsewhere; each step's outcome is
  // returned.
  RestoreOutcome restoreAll();
  // Publishes every agent's MCP servers and skills as the files hold them
  // now (after a restore, whatever its outcome); a list that cannot be read
  // stays as it was.
  void republishExtensions();

  // The parts and flows themselves, for tests that set them up or look
  // inside; the table may be changed before the first request.
  struct Parts {
    Env& env;
    std::string& appVersion;
    extensions::ExtensionCaches& extensionCaches;
    extensions::MCPServerStore& mcp;
    extensions::PromptLibrary& prompts;
    extensions::SkillLibrary& skillLibrary;
    SupportContact& supportContact;
    Screen& screen;
    InstallTasks& installs;
    Connection& connection;
    Account& account;
    GuardedReads& reads;
    ModelCatalogs& catalogs;
    StatusRefresh& status;
    RemoteSkills& skills;
    SupportReport& report;
    TestMessage& chat;
    RelayCalls& relay;
    InstallFlow& install;
    ConnectionFlow& flow;
  };
  Parts partsForTesting();

 private:
  // The list an extension operation returned, published as the agent's;
  // its error, publishing nothing.
  Status publishMCP(core::Agent agent, Result<extensions::MCPList> list);
  Status publishPrompts(core::Agent agent, Result<extensions::PromptList> list);
  Status publishSkills(core::Agent agent, Result<extensions::SkillList> list);

  FlowContext context_;
  std::string appVersion_;
  // The MCP, prompt and skill lists the state object publishes.
  extensions::ExtensionCaches extensionCaches_;
  // The home's MCP store, prompt libraries and skill library, each with its
  // own lock, built once on the paths.
  extensions::MCPServerStore mcp_;
  extensions::PromptLibrary prompts_;
  extensions::SkillLibrary skillLibrary_;
  // The support contact, its e-mail as the service last reported it.
  SupportContact supportContact_;

  // The parts.
  Screen screen_;
  InstallTasks installs_;
  Connection connection_;
  Account account_;

  // The flows, each after the ones it uses.
  GuardedReads reads_;
  ModelCatalogs catalogs_;
  StatusRefresh status_;
  RemoteSkills skills_;
  SupportReport report_;
  TestMessage chat_;
  RelayCalls relay_;
  InstallFlow install_;
  ConnectionFlow flow_;
};

// The only constructor: the context from the table, the machine facts, the
// table's platform layer (else one built on the machine) and the paths
// under its home; the home view, empty parts. The caller sets the version.
std::shared_ptr<App> newApp(Env env, std::shared_ptr<const Machine> machine);

// n bytes of the cryptographic random source as 2n lower-case hex digits.
Result<std::string> randHex(std::size_t n);

// The uninstall restore: builds the platform table and an App on the
// machine facts, then restoreAll; the first failure is returned.
Status RestoreForUninstall(std::shared_ptr<const Machine> machine);

}  // namespace qv::runtime
