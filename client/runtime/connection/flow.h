// The connection flow: claiming a ticket (or asking for one with the client
// credential), making sure the command-line tool is there, writing the
// agent's connection, checking the key, and the screens of every step and
// outcome. It ends on a view every time; nothing is returned.
#pragma once

#include <string>

#include "base/result.h"
#include "core/core.h"
#include "runtime/platform/flow_context.h"
#include "runtime/state/state.h"

namespace qv::runtime {

class Screen;
class Account;
class Connection;
class RelayCalls;
class InstallFlow;
class ModelCatalogs;
class StatusRefresh;

// Failure codes the flow reports to the website and keeps as the reason of
// the connection's last check.
inline constexpr char kClaimFailed[] = "claim-failed";
inline constexpr char kConfigWriteFailed[] = "config-write-failed";
inline constexpr char kCLIInstallFailed[] = "cli-install-failed";
inline constexpr char kConnectionTestFailed[] = "connection-test-failed";

// The failure kind of an error: "disk", "expired", "network", "cli" or
// "other".
std::string failureKind(const Error& err);

// The "connecting" screen of a step: 1 claiming and making sure the tool is
// there, 2 writing the connection, 3 checking the key.
View connecting(core::Agent agent, int step);

// What the connected notice adds while the user's apiKeyHelper of Claude
// Code is set aside.
inline constexpr char kKeyHelperSetAside[] =
    "你设置的 apiKeyHelper 会另外发出密钥，接上期间已先收起，恢复设置时会放回。";

// What the connected notice adds while the key of the user's Console login
// of Claude Code is set aside.
inline constexpr char kConsoleKeySetAside[] =
    "你在 Claude Code 里登录的 Console 账号密钥会另外发出，接上期间已先收起，恢复设置时会放回。";

// The screen after a successful connection; running: the agent's process runs.
View successView(core::Agent agent, bool running);

// The error screen of a kind: cli, reauth, expired, network, network-again,
// conflict, disk, locked, or other (anything else counts as other). line is
// the sentence of a locked file, which names it.
View errorView(const std::string& kind, core::Agent agent, const std::string& line = "");

// The confirmation before a link moves a connected agent to another
// account; an empty label is said in general words.
View accountMoveConfirm(core::Agent agent, const std::string& fromLabel,
                        const std::string& toLabel);

struct ClaimedKey;

// Each public step of an attempt shows the first "connecting" screen once,
// as it starts, before anything is asked of the service; the steps it goes
// on with do not show it again.
class ConnectionFlow {
 public:
  ConnectionFlow(const FlowContext& context, Screen& screen, Account& account,
                 Connection& connection, RelayCalls& relay, InstallFlow& install,
                 ModelCatalogs& catalogs, StatusRefresh& status);

  // Claims a ticket and finishes the attempt.
  void connect(core::Agent agent, const std::string& ticket);
  // Claims a link's ticket. A key of an agent connected with another key is
  // held, not written, and the confirmation names both accounts; otherwise
  // the attempt finishes as connect's.
  void connectLink(core::Agent agent, const std::string& ticket);
  // Goes on with a claimed key: stores the credential that came with it,
  // makes it the attempt in progress and finishes it.
  void connectClaimed(core::Agent agent, const std::string& ticket, const ClaimedKey& claimed);
  // First asks for a fresh ticket with the stored client credential; an
  // expired credential is forgotten and the website is asked for.
  void connectFromAuth(core::Agent agent);
  // Continues the attempt in progress: the tool (waiting for or running its
  // install), the write, the check, the stamp.
  void finish(core::Agent agent);
  // Reports a failed attempt (to the website when there is a ticket), counts
  // it and shows the error view of its kind; a second network failure since
  // the last client-credential ticket shows "network-again".
  void failConnection(core::Agent agent, const Error& err, const std::string& code,
                      const std::string& ticket);
  // After a connection attempt: when it ended on the success view, applies
  // the agent's catalog and replaces the view by the home view with a
  // notice; then refreshes the rows in every case.
  void finishDesktopConnection(core::Agent agent);
  // The home view with the connected notice, while the success view shows.
  void desktopSuccess(core::Agent agent);
  // Under the step lock: invalidates the account data, then writes the
  // agent's connection through Env.Write. The data are invalidated even when
  // the write fails.
  Status writeConnection(core::Agent agent, const std::string& key);
  // Puts back every managed configuration file and confirms that neither
  // agent stays connected.
  Status restoreConnections();

 private:
  // connect without its first screen: claims the ticket and goes on with
  // the key.
  void claim(core::Agent agent, const std::string& ticket);
  // connectClaimed without its first screen.
  void useClaim(core::Agent agent, const std::string& ticket, const ClaimedKey& claimed);
  // finish without its first screen.
  void finishAttempt(core::Agent agent);

  const Env& env_;
  const std::string& origin_;
  const core::Paths& paths_;
  Screen& screen_;
  Account& account_;
  Connection& connection_;
  RelayCalls& relay_;
  InstallFlow& install_;
  ModelCatalogs& catalogs_;
  StatusRefresh& status_;
};

}  // namespace qv::runtime
