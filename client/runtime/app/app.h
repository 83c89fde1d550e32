// App: the engine's one application state. It composes the parts that each
// hold their own lock and fields (the install tasks, the connection, the
// account with its catalogs) and keeps the fields set once and the
// operations that cross parts; every state line publishes a freshly built
// DesktopState of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "core/core.h"
#include "runtime/install/install_tasks.h"
#include "runtime/platform/env.h"
#include "runtime/platform/machine.h"
#include "runtime/service/desktop_data.h"
#include "runtime/service/model_prefs.h"
#include "runtime/service/relay.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"
#include "runtime/state/request.h"
#include "runtime/state/state.h"

namespace qv::runtime {

// The first group of state values, taken under one hold of the account's
// lock.
struct AppSnapshot {
  View view;
  std::vector<AgentStatus> statuses;
  std::shared_ptr<const Balance> balance;
  std::string version;
  std::string os;
  bool authorized = false;
  bool support = false;
};

struct App : std::enable_shared_from_this<App> {
  // Set once before serving starts, read-only afterwards.
  std::string appVersion;
  // Set once by newApp.
  std::string origin;
  Env env;
  // The machine facts the platform layer read when the engine started, and
  // the agents' files under its home. Every operation of App and of the
  // dispatcher takes the home from here, never from the environment.
  std::shared_ptr<const Machine> machine;
  core::Paths paths;

  // The parts, each with its own lock and fields. Where two are held at
  // once: connection.connectionMu, then account.mu, then connection.mu;
  // the install tasks' locks are never held with another.
  InstallTasks installs;
  Connection connection;
  Account account;

  // The first group of state values under one hold of account.mu.
  AppSnapshot snapshot();
  // Builds the state object: two holds of account.mu, then the other parts'
  // own locks one after another.
  DesktopState desktopState();
  // Probes the tools again (when the table can) and rebuilds the status rows
  // and the wallet.
  void desktopRefresh();
  // Overlays the last connection check and the official-login test on a
  // freshly built "ok" row; key is what Env.Configured returned for its agent.
  void applyDesktopCheck(AgentStatus& row, const std::string& key);

  // Status rows and wallet: the full refresh of the home screen's rows.
  void refreshStatus();
  // Guarded reads. A read captures the wallet epoch, a sequence number and,
  // once it begins, the key it uses; its result is applied only while all
  // three are still current.
  // Reads are reserved in the account (Account::reserveRead).
  //
  // Reserves the guarded read of a usage-load or catalog-load request that
  // carries none yet; other requests come back unchanged.
  DesktopRequest reserveDesktopRequest(DesktopRequest request);
  // Under connectionMu: fills in the key the read uses (for a usage read
  // without an agent, the first agent with a key). A read whose epoch is no
  // longer current, or whose key differs from a non-empty wantedKey, comes
  // back with an empty secret, so nothing will be fetched.
  DesktopRead beginDesktopRead(DesktopRead read, const std::string& wantedKey);
  // Applies a result unless the read is stale (its key is no longer the
  // agent's key, the epoch moved, or, unless force, a newer read of the same
  // kind was reserved). apply runs under account.mu with latest = the read
  // is the newest of its kind, and must not take it. The caller holds
  // connectionMu.
  bool applyDesktopRead(const DesktopRead& read, bool force,
                        const std::function<void(bool latest)>& apply);
  // Under connectionMu: invalidates the account data (Account::invalidate),
  // then writes the
  // agent's connection through Env.Write. The data are invalidated even when
  // the write fails.
  Status writeConnection(const std::string& agent, const std::string& key);

  // Account reads routed from the dispatcher (the catalog loader and the
  // usage history).
  // Reserves a catalog read for the agent now and loads it (guarded).
  Status loadDesktopCatalog(const std::string& agent, const std::string& key, bool force);
  // The guarded catalog load; returns the notice text of a changed model.
  Result<std::string> loadReservedDesktopCatalogWithNotice(const DesktopRead& read, bool force,
                                                           const std::string& wantedKey);
  // The guarded usage load for the reserved read.
  Status fetchReservedUsage(const std::string& range, const DesktopRead& read);

  // The connection flow. Every outcome ends on a view; nothing is returned.
  // connect claims a ticket and finishes the attempt; connectFromAuth first
  // asks for a fresh ticket with the stored client credential; finish
  // continues the attempt held in current (tool, write, check, stamp).
  void connect(const std::string& agent, const std::string& ticket);
  void connectFromAuth(const std::string& agent);
  void finish(const std::string& agent);
  // Reports a failed attempt (to the website when there is a ticket), counts
  // it and shows the error view of its kind; a second network failure since
  // the last client-credential ticket shows "network-again".
  void failConnection(const std::string& agent, const Error& err, const std::string& code,
                      const std::string& ticket);
  // After a connection attempt: when it ended on the success view, applies
  // the agent's catalog and replaces the view by the home view with a
  // notice; then refreshes the rows in every case.
  void finishDesktopConnection(const std::string& agent);
  void desktopSuccess(const std::string& agent);

  // Model catalogs. writeDesktopCatalogWithPrefs applies a catalog to the
  // agent's files under the given choice (the caller holds connectionMu) and
  // sets the catalog's active_model / claude_mode; it returns the fallback
  // notice when the choice is not offered (and then, with savePrefs, clears
  // the stale choice). writeDesktopCatalog uses the stored choice.
  Result<std::string> writeDesktopCatalogWithPrefs(const std::string& agent, const std::string& key,
                                                   DesktopCatalogPayload& catalog, bool savePrefs,
                                                   const ModelPrefs& prefs);
  Result<std::string> writeDesktopCatalog(const std::string& agent, const std::string& key,
                                          DesktopCatalogPayload& catalog);
  // Fetch and apply the agent's catalog now (a forced guarded load expecting
  // key); failures leave files and the stored catalog as they were.
  void syncDesktopCatalog(const std::string& agent, const std::string& key);
  std::string syncDesktopCatalogWithNotice(const std::string& agent, const std::string& key);
  // Loads (not forced, writing nothing) the catalog of every connected agent
  // other than except that has none stored. A connection write or a tier
  // switch drops every agent's catalog with the account data, while the
  // other agent keeps its key and line; without this its card would lose its
  // model settings until the next refresh. Failures are left to that refresh.
  void reloadOtherCatalogs(const std::string& except);

  // The tier switch: the label of the line now in force; the wallet epoch
  // moves on. (The balance and site-status reads are the plain functions of
  // desktop_data.h.)
  Result<std::string> switchTier(const std::string& agent, const std::string& tier);

  // Install tasks (owned by the tool installer; their records are in
  // installs).
  //
  // Ends the task once through installs.finish, with whether a desktop app
  // was put in place by an install of both parts.
  void finishInstall(DesktopInstallation& task, const std::string& component, const Status& result);
  // Env.InstallDesktop, else Env.InstallCLI for the command-line tool.
  Status callDesktopInstaller(std::stop_token ctx, const std::string& agent,
                              const std::string& component, const ProgressFn& progress);
  void startUpdateCheck();
  Status startDesktopInstall(const std::string& agent, const std::string& component);
  Status installDesktopComponent(const std::string& agent, const std::string& component);
  Status waitForCLIInstall(const std::string& agent);
  void desktopLocalRefresh();
  bool shouldAutoInstallGUI(const std::string& agent);

  // The service's skill catalog (owned by the agent extensions).
  // The relay key for the catalog and downloads: the asked agent's, else
  // the other's; empty when neither agent is connected.
  std::string desktopSkillSecret(const std::string& agent);
  Result<RemoteSkillsCatalog> fetchRemoteSkillsCatalog(const std::string& key);
  Result<std::vector<Skill>> installRemoteSkill(const std::string& agent, const std::string& slug);
  Status loadReservedRemoteSkillsCatalog(std::uint64_t epoch, std::uint64_t request,
                                         const std::string& agent);

  // Restores the agents' configuration and removes the engine's extensions
  // from them, stopping at the first error.
  Status restoreAll();
  // Puts back every managed configuration file and confirms that neither
  // agent stays connected.
  Status restoreConnections();

  // Relay service connection calls through env.HTTP and origin; they hold no
  // lock while the request is in flight (relay.h has the rules).
  // The agent's relay key for a one-time ticket; a client credential in the
  // reply is stored with saveClientAuth.
  Result<std::string> claim(const std::string& ticket);
  // A fresh ticket for the agent with the stored client credential.
  Result<std::string> issueClientTicket(const std::string& agent);
  // Reports a step of a connection attempt to the website; best effort.
  void progress(const std::string& ticket, int beat, const std::string& status,
                const std::string& errorText);
  // Tests a relay key against the model list.
  Status check(const std::string& key);
  // check, recorded in the connection's desktopChecks for the agent; an
  // empty key is errExpired and records nothing.
  Status checkConnection(const std::string& agent, const std::string& key);

  // The client credential of origin, read from its file once and cached
  // under connection.mu (client_auth.h).
  std::string clientAuth();
  bool hasClientAuth();
  // Stores a new credential (trimmed); a failed write changes nothing.
  void saveClientAuth(const std::string& credential);
  // Deletes the stored credential; it counts as absent from now on.
  void clearClientAuth();
  // clientAuth with connection.mu already held by the caller.
  std::string clientAuthLocked();
  // What a claim tells the service about this computer; none without an id.
  std::optional<DeviceDescription> thisDevice();
};

// The only constructor: env and origin from the table, the machine facts
// and the paths under their home, the home view, empty maps. The caller sets
// appVersion.
std::shared_ptr<App> newApp(Env env, std::shared_ptr<const Machine> machine);

// n bytes of the cryptographic random source as 2n lower-case hex digits.
Result<std::string> randHex(std::size_t n);

// The uninstall restore: builds the platform table and an App on the
// machine facts, then restoreAll.
Status RestoreForUninstall(std::shared_ptr<const Machine> machine);

}  // namespace qv::runtime
