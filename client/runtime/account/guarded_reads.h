// GuardedReads: a late usage or catalog result never overwrites newer data
// and never shows one account's data under another. A read captures the
// wallet epoch, a sequence number and, once it begins, the key it uses; its
// result is applied only while all three are still current. The
// reservations and the check are the Account's; the keys come from the
// platform table under the connection's step lock.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "runtime/platform/flow_context.h"
#include "runtime/state/account.h"
#include "runtime/state/connection.h"
#include "runtime/state/request.h"

namespace qv::runtime {

class GuardedReads {
 public:
  GuardedReads(const FlowContext& context, Account& account, Connection& connection);

  // Reserves the guarded read of a usage-load or catalog-load request that
  // carries none yet; other requests come back unchanged.
  DesktopRequest reserveDesktopRequest(DesktopRequest request);
  // As one connection step: fills in the key the read uses (for a usage read
  // without an agent, the first agent with a key). A read whose epoch is no
  // longer current, or whose key differs from a non-empty wantedKey, comes
  // back with an empty secret, so nothing will be fetched.
  DesktopRead beginDesktopRead(DesktopRead read, const std::string& wantedKey);
  // Applies a result unless the read is stale (Account::applyRead against
  // the agent's key now). apply runs under the account's lock and must not
  // call into the account. Meant to run inside a connection step
  // (Connection::runStep), as the loads apply theirs.
  bool applyDesktopRead(const DesktopRead& read, bool force,
                        const std::function<void(bool latest)>& apply);
  // The agent's key now, as a read is checked against it; empty without one.
  std::string currentKey(std::optional<core::Agent> agent);
  // The guarded usage load for the reserved read.
  Status fetchReservedUsage(const std::string& range, const DesktopRead& read);

 private:
  const Env& env_;
  const std::string& origin_;
  Account& account_;
  Connection& connection_;
};

}  // namespace qv::runtime
