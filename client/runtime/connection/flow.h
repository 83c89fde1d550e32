// The connection flow: the operations of the connection actions (a
// reconnect, a link's ticket and the answer to its move to another account,
// a repair, a check of the stored key), and their steps: claiming a ticket
// (or asking for one with the client credential), making sure the
// command-line tool is there, writing the agent's connection, checking the
// key, and the screens of every step and outcome. Every operation ends on a
// view; the two that can be refused also return the text of their error.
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

// What a link's connection and the answer to its confirmation say when the
// link cannot be used (a malformed ticket, a confirmation no longer shown).
inline constexpr char kLinkInvalid[] = "连接无效，请回网页重新接上";

struct ClaimedKey;

// The operations the connection actions run, each to its end: each ends on
// a view for the user, and those that can fail return the text the error
// view shows. Each attempt shows the first "connecting" screen once, as it
// starts, before anything is asked of the service; the steps it goes on
// with do not show it again.
class ConnectionFlow {
 public:
  ConnectionFlow(const FlowContext& context, Screen& screen, Account& account,
                 Connection& connection, RelayCalls& relay, InstallFlow& install,
                 ModelCatalogs& catalogs, StatusRefresh& status);

  // Connects the agent again from the stored client credential, or, without
  // one, asks for the website (the reauth view); then finishDesktopConnection.
  void reconnect(core::Agent agent);
  // A well-formed one-time ticket from a deep link. A ticket already taken
  // does nothing; one whose claim succeeded is never tried again, one whose
  // claim failed may be sent again. A new link replaces the question of an
  // earlier one; a claim that would move a connected agent to another
  // account is held for answerAccountMove. Then finishDesktopConnection.
  void connectTicket(core::Agent agent, const std::string& ticket);
  // The answer to the confirmation of a link that moves the agent to another
  // account. It counts only while that confirmation for this very agent is
  // shown and its claim is held: otherwise the claim is forgotten, the home
  // view shown and kLinkInvalid returned, so the user goes back to the
  // website for a new link. Declined, the claim stays held and nothing
  // changes; confirmed, the held key is connected (finishDesktopConnection).
  Status answerAccountMove(core::Agent agent, bool confirm);
  // Repairs the agent's connection behind the working view. A vendor login
  // is logged out first, and only once confirmed: logoutConfirmed (the
  // request is a confirmed logout-confirm) counts only while the logout
  // confirmation for this very agent was the view shown, else that
  // confirmation is shown and nothing else happens. A failed logout shows
  // the home view and returns its error. Then the stored key is checked: a
  // network failure shows its error view; a refused key reconnects as
  // reconnect does; an accepted one finishes the attempt with it. Then
  // finishDesktopConnection.
  Status repair(core::Agent agent, bool logoutConfirmed);
  // Checks the agent's stored key behind the working view and shows the
  // outcome: its error view, the conflict screen while a vendor login
  // stays, or the check-passed view; then refreshes the rows.
  void recheck(core::Agent agent);

  // Claims a ticket and finishes the attempt.
  void connect(core::Agent agent, const std::string& ticket);
  // First asks for a fresh ticket with the stored client credential; an
  // expired credential is forgotten and the website is asked for.
  void connectFromAuth(core::Agent agent);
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
  // Claims a link's ticket. A key of an agent connected with another key is
  // held, not written, and the confirmation names both accounts; otherwise
  // the attempt finishes as connect's.
  void connectLink(core::Agent agent, const std::string& ticket);
  // Goes on with a claimed key: stores the credential that came with it,
  // makes it the attempt in progress and finishes it.
  void connectClaimed(core::Agent agent, const std::string& ticket, const ClaimedKey& claimed);
  // Continues the attempt in progress: the tool (waiting for or running its
  // install), the write, the check, the stamp.
  void finish(core::Agent agent);
  // Reports a failed attempt (to the website when there is a ticket), counts
  // it and shows the error view of its kind; a second network failure since
  // the last client-credential ticket shows "network-again".
  void failConnection(core::Agent agent, const Error& err, const std::string& code,
                      const std::string& ticket);
  // connect without its first screen: claims the ticket and goes on with
  // the key.
  void claim(core::Agent agent, const std::string& ticket);
  // connectClaimed without its first screen.
  void useClaim(core::Agent agent, const std::string& ticket, const ClaimedKey& claimed);
  // finish without its first screen.
  void finishAttempt(core::Agent agent);
  // The agent's stored relay key; empty when there is none.
  std::string storedKey(core::Agent agent) const;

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
