// Connection: the connection attempt in progress and what the engine keeps
// of past ones (the last check, the failures counted, each agent's last
// connection check, the client credential).
//
// Lock order: connectionMu is held across a whole connection step (the
// write, a guarded read's key) and is taken before any other part's lock.
// mu guards the fields below for short reads and writes only; it is the
// innermost lock: taken after Account's mu where both are held, and no
// other lock of App is taken while it is held.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace qv::runtime {

// The connection attempt in progress.
struct Session {
  std::string agent;
  std::string ticket;
  std::string secret;
};

// The last connection check of an agent with the key it used.
struct DesktopConnectionCheck {
  std::string secret;
  std::optional<Error> err;  // none on success
};

// Words of the last check result, for the support report.
struct LastCheck {
  std::string check;
  std::string reason;
};

struct Connection {
  std::mutex connectionMu;
  std::mutex mu;

  // Fields under mu.
  Session current;
  std::map<std::string, DesktopConnectionCheck> desktopChecks;
  LastCheck last;
  std::map<std::string, int> retries;
  std::string clientAuthVal;
  bool clientAuthCached = false;

  // Touched only by the worker task.
  std::map<std::string, bool> seenTickets;

  // A copy of the attempt in progress.
  Session session();
  // Replaces the attempt in progress.
  void setSession(Session s);
  // The agent's last connection check; an empty one when there is none.
  DesktopConnectionCheck lastCheckOf(const std::string& agent);
  // Records the agent's connection check.
  void recordCheck(const std::string& agent, DesktopConnectionCheck check);
};

}  // namespace qv::runtime
