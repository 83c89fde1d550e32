// Connection: the connection attempt in progress and what the engine keeps
// of past ones (the last check, the failures counted, each agent's last
// connection check, the tickets already taken, the client credential).
//
// Lock order (App's contract): connectionMu, the step lock, is held only by
// runStep, across the whole step it runs (a write of the agents' connection,
// a guarded read's key, a catalog applied to the agents' files), and is
// taken before any other part's lock. mu, the connection's own lock, guards
// the fields for short reads and writes only; it is the innermost lock:
// taken after the account's where both are held, and no other lock is taken
// under it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "core/agent.h"
#include "runtime/platform/machine.h"

namespace qv::runtime {

// The connection attempt in progress.
struct Session {
  std::optional<core::Agent> agent;  // none: no attempt
  std::string ticket;
  std::string secret;
};

// The last connection check of an agent with the key it used.
struct DesktopConnectionCheck {
  std::string secret;
  std::optional<Error> err;  // none on success
};

// A claimed key held back, unwritten, until the user agrees to move the
// agent to the key's account; the credential that came with it waits too.
struct HeldClaim {
  core::Agent agent = core::Agent::Claude;
  std::string ticket;
  std::string key;
  std::string clientAuth;
};

// Words of the last check result, for the support report.
struct LastCheck {
  std::string check;
  std::string reason;
};

class Connection {
 public:
  // The client credential is the one stored for origin in the machine's
  // client folder; knownSecret (never empty) is told every credential the
  // connection reads or stores, so install diagnostics never carry it.
  Connection(std::string origin, const Machine& machine,
             std::function<void(const std::string&)> knownSecret);

  // Runs one connection step under the step lock and returns what the step
  // returns: one step at a time (a write of the agents' connection, the key
  // of a guarded read, a catalog applied to the agents' files). The step may
  // take the account's lock and this connection's own operations; it never
  // calls the relay service and never runs another step.
  template <class Step>
  std::invoke_result_t<Step&> runStep(Step&& step) {
    std::lock_guard lock(connectionMu_);
    return step();
  }

  // A copy of the attempt in progress.
  Session session();
  // Replaces the attempt in progress.
  void setSession(Session s);
  // Whether the attempt in progress is the ticket's and its claim gave a key.
  bool claimed(const std::string& ticket);
  // A fresh start from the client credential: no attempt, no failures
  // counted.
  void startOver();

  // Holds a claim until the user answers; it replaces any held before.
  void holdClaim(HeldClaim claim);
  // The held claim, which is no longer held; none when there is none.
  std::optional<HeldClaim> takeHeldClaim();
  // Forgets the held claim, its key and its credential.
  void dropHeldClaim();
  // Whether the held claim is the ticket's.
  bool holdsClaimOf(const std::string& ticket);

  // Marks a ticket as taken; false when it was taken already.
  bool markTicketSeen(const std::string& ticket);
  // Forgets a ticket whose claim failed, so it may be sent again.
  void forgetTicket(const std::string& ticket);

  // The agent's last connection check; an empty one when there is none.
  DesktopConnectionCheck lastCheckOf(core::Agent agent);
  // Whether a connection check of the agent is recorded.
  bool hasCheck(core::Agent agent);
  // Records the agent's connection check.
  void recordCheck(core::Agent agent, DesktopConnectionCheck check);
  // After a full restore: no attempt, no connection check.
  void forgetChecks();

  // The words of the last check.
  LastCheck last();
  // The last check passed.
  void recordSuccess();
  // Counts a failure of its kind and records words and code as the last
  // check; returns how many failures of the kind there were.
  int recordFailure(const std::string& kind, const std::string& words, const std::string& code);

  // The client credential of origin, read from its file once (under the
  // connection's lock) and cached from then on.
  std::string clientAuth();
  bool hasClientAuth();
  // Stores a new credential (trimmed); a failed write changes nothing.
  void saveClientAuth(const std::string& credential);
  // Deletes the stored credential; it counts as absent from now on.
  void clearClientAuth();

  // Replaces the words of the last check, for tests that start from them.
  void setLastForTesting(LastCheck last);
  // Forgets the cached credential, so the next use reads its file again, for
  // tests that change the file behind the engine's back.
  void forgetCachedClientAuthForTesting();

 private:
  const std::string origin_;
  const Machine& machine_;
  const std::function<void(const std::string&)> knownSecret_;
  std::mutex connectionMu_;
  std::mutex mu_;
  Session current_;
  std::map<core::Agent, DesktopConnectionCheck> desktopChecks_;
  LastCheck last_;
  std::map<std::string, int> retries_;
  std::string clientAuth_;
  bool clientAuthCached_ = false;
  std::set<std::string> seenTickets_;
  std::optional<HeldClaim> held_;
};

}  // namespace qv::runtime
